#include "net/http.h"

#include <strings.h>

#include <cctype>

#include "core/kit/gofmt.h"

namespace qz::xnet {

namespace {
bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool ValidMethod(const std::string& m) {
  if (m.empty()) return false;
  for (char c : m) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) return false;
  }
  return true;
}

std::string OpName(const std::string& method) {
  if (method.empty()) return "Get";
  std::string op(1, method[0]);
  for (size_t i = 1; i < method.size(); ++i) op += static_cast<char>(std::tolower(static_cast<unsigned char>(method[i])));
  return op;
}
}  // namespace

void Header::Set(const std::string& name, std::string value) {
  Del(name);
  fields_.emplace_back(name, std::move(value));
}

void Header::Del(const std::string& name) {
  std::erase_if(fields_, [&](const auto& f) { return SameName(f.first, name); });
}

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
  if (!ValidMethod(m)) return core::Error("net/http: invalid method " + core::Quote(m));
  auto u = ParseURL(url);
  if (!u) return u.error();
  Request r;
  r.method = m;
  r.url = std::move(u.value());
  if (body) {
    r.contentLength = static_cast<int64_t>(body->size());
    r.body = std::move(body);
  }
  return r;
}

core::Error URLError(const std::string& method, const URL& url, const std::string& err) {
  return core::Error(OpName(method) + " " + core::Quote(url.Redacted()) + ": " + err);
}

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
