// URLs as the HTTP layer and the proxy set-up need them: scheme (a letter, then letters,
// digits, "+-."; lowered), opaque part, user information, host[:port], path, query, fragment.
// Parse errors read "parse \"URL\": why" with a password in the URL masked.
#pragma once

#include <string>

#include "core/kit/error.h"

namespace qz::xnet {

struct URL {
  std::string scheme;
  std::string opaque;  // "mailto:x" -> "x"; "host:3128" -> scheme "host", opaque "3128"
  bool hasUser = false;
  std::string user;  // decoded
  bool hasPassword = false;
  std::string password;  // decoded
  std::string host;      // host or host:port as written, IPv6 in brackets
  std::string path;      // decoded
  std::string rawQuery;
  std::string fragment;

  // The host without port and brackets.
  std::string Hostname() const;
  // The port text, "" when none.
  std::string Port() const;
  // path?query, "/" for an empty path.
  std::string RequestURI() const;
  // The whole URL; the password shown as given by `mask` (empty: kept).
  std::string String(const std::string& mask = "") const;
  // The URL with any password replaced by "***".
  std::string Redacted() const { return String("***"); }
};

core::Result<URL> ParseURL(const std::string& raw);

// host:port with the scheme's default port (80, 443, 1080 for socks) when none is given.
std::string CanonicalAddr(const URL& u);

// The URL text with a password masked as the option display does ("user:xxxxx@").
std::string MaskURLPassword(const std::string& raw);

// Percent-encoding for a URL query component (a blank becomes "+").
std::string QueryEscape(const std::string& s);

}  // namespace qz::xnet
