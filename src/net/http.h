// HTTP/1.1 requests and responses as the transport and the clients pass them around.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/kit/error.h"
#include "net/conn.h"
#include "net/url.h"

namespace qz::xnet {

// Header fields in order; names compared without regard to case.
class Header {
 public:
  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  void Set(const std::string& name, std::string value);
  void Del(const std::string& name);
  // The first value, "" when absent.
  std::string Get(const std::string& name) const;
  bool Has(const std::string& name) const;
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;
  URL url;
  Header header;
  std::optional<std::string> body;  // none: no body
  int64_t contentLength = 0;        // declared length of the body
  // Cut by the client's time-out (CancelRequest).
  std::shared_ptr<CancelSlot> cancel = std::make_shared<CancelSlot>();
};

// A field name is a token (letters, digits and !#$%&'*+-.^_`|~).
bool ValidHeaderName(std::string_view n);
// A field value carries visible bytes, blanks, tabs and bytes above 0x7f; never CR, LF, NUL or
// another control byte, which would end the field or the head early.
bool ValidHeaderValue(std::string_view v);
// True when neither the URL text nor a %XX escape in it is a byte a field value may not carry,
// so that no part of the URL (host, credentials) can end up breaking a request head.
bool HeaderSafeURL(std::string_view raw);
// Checks a request head before any of it is written: the method, the target and the host (no
// blank or control byte), every field name and value. A bad value's error names its field only.
core::Status CheckRequestHead(const std::string& method, const std::string& target, const std::string& host,
                              const Header& fields);

// A request for method and URL; the body's length is its declared length. Errors: an
// unparsable URL, an invalid method ("net/http: invalid method \"X\"").
core::Result<Request> NewRequest(const std::string& method, const std::string& url,
                                 std::optional<std::string> body = std::nullopt);

// A response body. Read gives 0 at the end; Close releases the connection (to the idle pool
// when the body was read whole, else closed).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual core::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual void Close() = 0;
};

// What a response keeps of its request.
struct RequestInfo {
  std::string method;
  URL url;
  int64_t contentLength = 0;
};

struct Response {
  int statusCode = 0;
  std::string status;  // "200 OK"
  Header header;
  int64_t contentLength = -1;  // -1: unknown
  RequestInfo request;
  std::unique_ptr<BodyReader> body;  // never null from the transport

  ~Response() {
    if (body) body->Close();
  }
};

// "Post \"URL\": err", the URL's password shown as "***".
core::Error URLError(const std::string& method, const URL& url, const std::string& err);
core::Error URLError(const std::string& method, const std::string& url, const std::string& err);

// The standard reason phrase of a status code ("" when unknown).
std::string StatusText(int code);

}  // namespace qz::xnet
