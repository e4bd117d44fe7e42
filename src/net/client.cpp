/*
 * Sends one request through a transport and bounds the whole exchange, body included, with one
 * timer. The timer callback and the waiting side meet in a Deadline: the callback marks it fired
 * and cancels the request, and the failing call then words its error as a time-out. A successful
 * answer carries the Deadline on in its body wrapper.
 */
#include "net/client.h"

#include <atomic>

#include "net/netsetup.h"

namespace qz::xnet {

namespace {

// The timer registration of one exchange, shared by Do and the response body.
struct Deadline {
  uint64_t id = 0;
  std::atomic<bool> fired{false};
  // Runs when the last reference goes: as Do returns an error, or once the body is closed.
  ~Deadline() { Timers::Process().Disarm(id); }
};

// Keeps the time-out armed until the body is closed.
class TimedBody : public BodyReader {
 public:
  TimedBody(std::unique_ptr<BodyReader> inner, std::shared_ptr<Deadline> d) : inner_(std::move(inner)), d_(std::move(d)) {}
  // Close runs again here after an explicit Close, so the inner reader must accept a second one.
  ~TimedBody() override { Close(); }
  core::Result<size_t> Read(char* buf, size_t n) override {
    auto r = inner_->Read(buf, n);
    if (!r && d_ && d_->fired.load()) return core::Error(r.error().Text() + " (Client.Timeout exceeded while reading body)");
    return r;
  }
  void Close() override {
    if (inner_) inner_->Close();
    d_.reset();
  }

 private:
  std::unique_ptr<BodyReader> inner_;
  std::shared_ptr<Deadline> d_;
};

bool IsRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

}  // namespace

std::shared_ptr<Transport> HttpClient::transport() const { return transport_ ? transport_ : ProcessTransport(); }

DoResult HttpClient::Do(Request& req) {
  auto t = transport();
  auto d = std::make_shared<Deadline>();
  Duration timeout = timeout_ == kTransportTimeout ? t->timeouts().client : timeout_;
  if (timeout > Duration(0)) {
    std::string uri = req.url.RequestURI();
    // Weak, because a strong reference held by the timer would keep the Deadline alive and its
    // destructor could not disarm it.
    std::weak_ptr<Deadline> wd = d;
    std::weak_ptr<Transport> wt = t;
    auto slot = req.cancel;
    d->id = Timers::Process().Arm(std::chrono::steady_clock::now() + timeout, [wd, wt, slot, uri] {
      // Marked before the cancel, so that the error the cancel provokes already finds the flag
      // set.
      if (auto dd = wd.lock()) dd->fired.store(true);
      if (auto tt = wt.lock()) tt->CancelRequest(uri, slot);
    });
  }
  auto r = t->RoundTrip(req);
  if (!r) {
    std::string why = r.error().Text();
    if (d->fired.load()) why += " (Client.Timeout exceeded while awaiting headers)";
    return DoResult{nullptr, URLError(req.method, req.url, why)};
  }
  auto resp = std::move(r.value());
  if (redirect_ && IsRedirect(resp->statusCode) && resp->header.Has("Location")) {
    // When the hook returns no error, the 3xx answer goes back to the caller like any other.
    if (auto e = redirect_(req, *resp)) {
      resp->body->Close();
      std::string loc = resp->header.Get("Location");
      // The error names the redirect target, or the raw Location text when that does not parse.
      auto target = ParseURL(loc);
      return DoResult{std::move(resp), target ? URLError(req.method, target.value(), e->Text())
                                              : URLError(req.method, loc, e->Text())};
    }
  }
  resp->body = std::make_unique<TimedBody>(std::move(resp->body), std::move(d));
  return DoResult{std::move(resp), std::nullopt};
}

}  // namespace qz::xnet
