// The HTTP client: one request at a time per call, a whole-exchange time-out (the timer task
// cancels the request through its transport's CancelRequest), an optional redirect hook.
// Redirects are never followed: with a hook its error is returned, without one the 3xx answer
// itself.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "core/kit/error.h"
#include "net/http.h"
#include "net/transport.h"

namespace qz::xnet {

struct DoResult {
  std::unique_ptr<Response> resp;  // may come with an error (a refused redirect)
  std::optional<core::Error> err;
};

class HttpClient {
 public:
  // The whole-exchange time-out of the transport's Timeouts (60 s unless a test shortens it).
  static constexpr Duration kTransportTimeout = Duration(-1);

  // Null transport: the process-wide one (as installed by NetSetup at the time of each call).
  // A time-out of 0 is none.
  explicit HttpClient(std::shared_ptr<Transport> transport = nullptr, Duration timeout = kTransportTimeout)
      : transport_(std::move(transport)), timeout_(timeout) {}

  // Called for a 3xx answer with a Location; an error refuses the redirect.
  using RedirectHook = std::function<std::optional<core::Error>(const Request& req, const Response& resp)>;
  void SetRedirectHook(RedirectHook h) { redirect_ = std::move(h); }
  void SetTransport(std::shared_ptr<Transport> t) { transport_ = std::move(t); }
  std::shared_ptr<Transport> transport() const;
  Duration timeout() const { return timeout_; }

  // Errors read "Post \"URL\": why". The response body stays under the time-out until closed.
  DoResult Do(Request& req);

 private:
  std::shared_ptr<Transport> transport_;
  Duration timeout_;
  RedirectHook redirect_;
};

}  // namespace qz::xnet
