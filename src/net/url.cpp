#include "net/url.h"

#include <cctype>

#include "core/config/config.h"
#include "core/kit/gofmt.h"

namespace qz::xnet {

namespace {

struct ParseError {
  std::string why;
};

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

enum class Mode { kPath, kUserinfo, kHost };

core::Result<std::string> Unescape(const std::string& s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2]))
        return core::Error("invalid URL escape " + core::Quote(s.substr(i, 3)));
      out += static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2]));
      i += 2;
      continue;
    }
    if (mode == Mode::kHost) {
      unsigned char u = static_cast<unsigned char>(c);
      bool ok = std::isalnum(u) || std::string_view("-._~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos || u >= 0x80;
      if (!ok) return core::Error("invalid character " + core::Quote(std::string(1, c)) + " in host name");
    }
    out += c;
  }
  return out;
}

bool ValidOptionalPort(const std::string& port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (size_t i = 1; i < port.size(); ++i)
    if (port[i] < '0' || port[i] > '9') return false;
  return true;
}

bool ValidUserinfo(const std::string& s) {
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

core::Result<std::string> ParseHost(const std::string& host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string::npos) return core::Error("missing ']' in host");
    std::string colonPort = host.substr(i + 1);
    if (!ValidOptionalPort(colonPort)) return core::Error("invalid port " + core::Quote(colonPort) + " after host");
  } else if (size_t i = host.rfind(':'); i != std::string::npos) {
    std::string colonPort = host.substr(i);
    if (!ValidOptionalPort(colonPort)) return core::Error("invalid port " + core::Quote(colonPort) + " after host");
  }
  return Unescape(host, Mode::kHost);
}

core::Result<URL> ParseInner(std::string rest) {
  URL u;
  for (char c : rest) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return core::Error("net/url: invalid control character in URL");
  }
  if (rest.empty()) return u;
  // Scheme.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return core::Error("missing protocol scheme");
      u.scheme = rest.substr(0, i);
      for (auto& ch : u.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string::npos) {
    u.rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = rest;
      return u;
    }
    std::string seg = rest.substr(0, rest.find('/'));
    if (seg.find(':') != std::string::npos) return core::Error("first path segment in URL cannot contain colon");
  }
  if ((!u.scheme.empty() || rest.compare(0, 3, "///") != 0) && rest.compare(0, 2, "//") == 0) {
    std::string authority = rest.substr(2);
    rest.clear();
    if (size_t s = authority.find('/'); s != std::string::npos) {
      rest = authority.substr(s);
      authority = authority.substr(0, s);
    }
    size_t at = authority.rfind('@');
    auto host = ParseHost(at == std::string::npos ? authority : authority.substr(at + 1));
    if (!host) return host.error();
    u.host = host.value();
    if (at != std::string::npos) {
      std::string userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return core::Error("net/url: invalid userinfo");
      u.hasUser = true;
      size_t colon = userinfo.find(':');
      auto user = Unescape(userinfo.substr(0, colon), Mode::kUserinfo);
      if (!user) return user.error();
      u.user = user.value();
      if (colon != std::string::npos) {
        auto pw = Unescape(userinfo.substr(colon + 1), Mode::kUserinfo);
        if (!pw) return pw.error();
        u.hasPassword = true;
        u.password = pw.value();
      }
    }
  }
  auto path = Unescape(rest, Mode::kPath);
  if (!path) return path.error();
  u.path = path.value();
  return u;
}

std::string EscapeUserinfo(const std::string& s) {
  std::string out;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += core::Sprintf("%%%02X", static_cast<int>(u));
    }
  }
  return out;
}

std::string EscapePath(const std::string& s) {
  std::string out;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += core::Sprintf("%%%02X", static_cast<int>(u));
    }
  }
  return out;
}

}  // namespace

std::string MaskURLPassword(const std::string& raw) { return config::Config::ShownText("proxy-uri", raw); }

core::Result<URL> ParseURL(const std::string& raw) {
  std::string s = raw;
  std::string frag;
  if (size_t h = s.find('#'); h != std::string::npos) {
    frag = s.substr(h + 1);
    s = s.substr(0, h);
  }
  auto u = ParseInner(s);
  if (!u) return core::Error("parse " + core::Quote(MaskURLPassword(raw)) + ": " + u.error().Text());
  u->fragment = frag;
  return u;
}

std::string URL::Hostname() const {
  std::string h = host;
  if (!h.empty() && h[0] == '[') {
    size_t e = h.find(']');
    return e == std::string::npos ? h.substr(1) : h.substr(1, e - 1);
  }
  size_t c = h.rfind(':');
  return c == std::string::npos ? h : h.substr(0, c);
}

std::string URL::Port() const {
  size_t start = 0;
  if (!host.empty() && host[0] == '[') {
    size_t e = host.find(']');
    if (e == std::string::npos) return "";
    start = e + 1;
  }
  size_t c = host.find(':', start);
  if (c == std::string::npos) return "";
  return host.substr(c + 1);
}

std::string URL::RequestURI() const {
  std::string r = opaque.empty() ? EscapePath(path) : opaque;
  if (r.empty()) r = "/";
  if (!rawQuery.empty()) r += "?" + rawQuery;
  return r;
}

std::string URL::String(const std::string& mask) const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || hasUser) {
      out += "//";
      if (hasUser) {
        out += EscapeUserinfo(user);
        if (hasPassword) out += ":" + (mask.empty() ? EscapeUserinfo(password) : mask);
        out += "@";
      }
      out += host;
    }
    if (!path.empty() && path[0] != '/' && !host.empty()) out += "/";
    out += EscapePath(path);
  }
  if (!rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

std::string CanonicalAddr(const URL& u) {
  std::string port = u.Port();
  if (port.empty()) {
    if (u.scheme == "https") port = "443";
    else if (u.scheme == "socks5" || u.scheme == "socks5h" || u.scheme == "socks") port = "1080";
    else port = "80";
  }
  std::string h = u.Hostname();
  if (h.find(':') != std::string::npos) return "[" + h + "]:" + port;
  return h + ":" + port;
}

std::string QueryEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += core::Sprintf("%%%02X", static_cast<int>(u));
    }
  }
  return out;
}

}  // namespace qz::xnet
