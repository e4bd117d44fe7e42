/*
 * Checks and assembles the parts of an HTTP request, keeps header fields as an ordered list, and
 * words the errors that name a method and URL. Two byte filters, ValidToken for methods and field
 * names and ValidHeaderValue for values, carry the other checks. NewRequest checks only the method
 * and the URL, so whatever is put into the header afterwards is first checked by CheckRequestHead,
 * which has to run before the head is written. Header itself accepts any name or value.
 */
#include "net/http.h"

#include <strings.h>

#include <cctype>

#include "core/kit/gofmt.h"

namespace qz::xnet {

namespace {
// The size test comes first because strncasecmp stops after a.size() bytes: without it "Host"
// would match "Hostname".
bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// An RFC 9110 token: a method or a field name.
bool ValidToken(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) return false;
  }
  return true;
}

// "POST" gives "Post". An empty method gives "Get", matching NewRequest, which turns it into GET.
std::string OpName(const std::string& method) {
  if (method.empty()) return "Get";
  std::string op(1, method[0]);
  for (size_t i = 1; i < method.size(); ++i) op += static_cast<char>(std::tolower(static_cast<unsigned char>(method[i])));
  return op;
}
}  // namespace

bool ValidHeaderName(std::string_view n) { return ValidToken(n); }

bool ValidHeaderValue(std::string_view v) {
  for (char c : v) {
    // Without the cast, a byte above 0x7f would be negative where char is signed, fall under 0x20
    // and be refused.
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7f) return false;
  }
  return true;
}

bool HeaderSafeURL(std::string_view raw) {
  if (!ValidHeaderValue(raw)) return false;
  // Written as i + 2 < size because size() - 2 would wrap around for texts under two bytes. "%0d"
  // gives hi 0 and lo 13, so 13 (CR), and is refused; a cut-off "%0" is no escape and passes.
  // Escapes are decoded once: "%250d" yields only "%".
  for (size_t i = 0; i + 2 < raw.size(); ++i) {
    const int hi = core::HexDigitValue(raw[i + 1]), lo = core::HexDigitValue(raw[i + 2]);
    if (raw[i] != '%' || hi < 0 || lo < 0) continue;
    const char decoded = static_cast<char>(hi * 16 + lo);
    if (!ValidHeaderValue(std::string_view(&decoded, 1))) return false;
  }
  return true;
}

core::Status CheckRequestHead(const std::string& method, const std::string& target, const std::string& host,
                              const Header& fields) {
  if (!ValidToken(method)) return core::Error("net/http: invalid method " + core::Quote(method));
  // Neither may hold a blank or a control byte: each is one word of the request line or a value.
  auto oneWord = [](const std::string& s) {
    // Looser than ValidToken: separators such as "/" and ":" and bytes above 0x7f pass, but an
    // empty string fails.
    for (char c : s) {
      unsigned char u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u == 0x7f) return false;
    }
    return !s.empty();
  };
  if (!oneWord(target)) return core::Error("net/http: invalid request target");
  if (!oneWord(host)) return core::Error("http: invalid Host header");
  for (const auto& [name, value] : fields.Fields()) {
    if (!ValidHeaderName(name)) return core::Error("net/http: invalid header field name " + core::Quote(name));
    // The value may be a secret (a token, credentials): only the field is named.
    if (!ValidHeaderValue(value)) return core::Error("net/http: invalid header field value for " + core::Quote(name));
  }
  return core::Ok();
}

// Replaces every field of that name with a single one at the end: A:1, B:2, a:3 after Set("A",
// "4") is B:2, A:4.
void Header::Set(const std::string& name, std::string value) {
  Del(name);
  fields_.emplace_back(name, std::move(value));
}

void Header::Del(const std::string& name) {
  std::erase_if(fields_, [&](const auto& f) { return SameName(f.first, name); });
}

// An absent field and one with an empty value both give ""; Has tells them apart.
std::string Header::Get(const std::string& name) const {
  for (const auto& f : fields_)
    if (SameName(f.first, name)) return f.second;
  return "";
}

bool Header::Has(const std::string& name) const {
  for (const auto& f : fields_)
    if (SameName(f.first, name)) return true;
  return false;
}

core::Result<Request> NewRequest(const std::string& method, const std::string& url, std::optional<std::string> body) {
  std::string m = method.empty() ? "GET" : method;
  if (!ValidToken(m)) return core::Error("net/http: invalid method " + core::Quote(m));
  auto u = ParseURL(url);
  if (!u) return u.error();
  Request r;
  r.method = m;
  r.url = std::move(u.value());
  if (body) {
    // The length is read before the move, which leaves the string's content unspecified. An empty
    // body is still a body: length 0, but r.body is set.
    r.contentLength = static_cast<int64_t>(body->size());
    r.body = std::move(body);
  }
  return r;
}

core::Error URLError(const std::string& method, const URL& url, const std::string& err) {
  return core::Error(OpName(method) + " " + core::Quote(url.Redacted()) + ": " + err);
}

// Parses the text so that the password is masked by Redacted; a URL that does not parse, as when
// NewRequest refused it, is masked as plain text instead.
core::Error URLError(const std::string& method, const std::string& url, const std::string& err) {
  auto u = ParseURL(url);
  if (u) return URLError(method, u.value(), err);
  return core::Error(OpName(method) + " " + core::Quote(MaskURLPassword(url)) + ": " + err);
}

std::string StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace qz::xnet
