/*
 * Turns a service's call into one HTTP exchange and keeps the traffic counts. The body is first
 * brought into memory as bytes, then sent with the base URL and default headers on a copy of the
 * HTTP client; the answer is checked, decoded or discarded, and closed before the result is
 * returned. The base URL, the client list and each client's transport, logger and counters have
 * their own mutexes, none of them held during the exchange. NewClient lists each client it makes,
 * and the process totals are summed from that list on demand.
 */
#include "api/client.h"

#include <zlib.h>

#include <cstring>
#include <vector>

#include "core/inet/bindstr.h"
#include "core/kit/jsonerror.h"
#include "core/log/log.h"

namespace qz::apiclient {

namespace {

std::mutex g_baseMu;
// Hands out a reference to the shared string, so a caller must hold g_baseMu for as long as it
// uses it.
std::string& BaseSlot() {
  static std::string s = kDefaultBaseURL;
  return s;
}

std::mutex g_clientsMu;
// Strong references that nothing here removes: a client made by NewClient lives on after its user
// drops it, and its counts stay in the totals.
std::vector<std::shared_ptr<Client>>& Clients() {
  static std::vector<std::shared_ptr<Client>> v;
  return v;
}

// A compressor kept per task (its state is large), reset for every body.
struct Deflater {
  z_stream z{};
  int level = 0;
  bool ready = false;
  ~Deflater() {
    if (ready) deflateEnd(&z);
  }
  bool Start(int lv) {
    if (ready && lv == level) return deflateReset(&z) == Z_OK;
    if (ready) deflateEnd(&z);
    z = z_stream{};
    // Window bits 15 plus 16 ask zlib for a gzip header and trailer instead of the zlib wrapper.
    ready = deflateInit2(&z, lv, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    level = lv;
    return ready;
  }
};

// Gzip of everything the reader gives.
core::Result<std::string> Gzip(Reader& r, int64_t level) {
  if (level < -1 || level > 9) return core::Error("gzip: invalid compression level: " + std::to_string(level));
  thread_local Deflater d;
  if (!d.Start(static_cast<int>(level))) return core::Error("gzip: cannot start");
  z_stream& z = d.z;
  std::string out;
  char in[16384];
  char buf[16384];
  bool end = false;
  while (!end) {
    auto n = r.Read(in, sizeof(in));
    if (!n) return n.error();
    // The zero read still goes through deflate, with Z_FINISH, to flush what it holds and write
    // the trailer; an empty body therefore gives a complete gzip stream of no content.
    end = n.value() == 0;
    z.next_in = reinterpret_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(n.value());
    // A full output buffer may mean more is waiting, so deflate runs again until it leaves room.
    // That extra call can report Z_BUF_ERROR for lack of progress, so only Z_STREAM_ERROR counts
    // as failure.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof(buf);
      int rc = deflate(&z, end ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) {
        // Cleared along with deflateEnd so that neither the destructor nor the next Start ends
        // this stream a second time.
        d.ready = false;
        deflateEnd(&z);
        return core::Error("gzip: compression failed");
      }
      out.append(buf, sizeof(buf) - z.avail_out);
    } while (z.avail_out == 0);
  }
  return out;
}

core::Result<std::string> ReadAll(Reader& r) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = r.Read(buf, sizeof(buf));
    if (!n) return n.error();
    if (n.value() == 0) return out;
    out.append(buf, n.value());
  }
}

// Reads a response body up to limit bytes; *complete when the end was reached.
core::Result<std::string> ReadBody(xnet::BodyReader& b, size_t limit, bool* complete) {
  std::string out;
  char buf[16384];
  *complete = false;
  // The end is known only from a zero read, so a body of exactly limit bytes gets one more read
  // and is complete, while one byte more stops the loop. The text can pass limit by up to one
  // buffer, 16384 bytes.
  while (out.size() <= limit) {
    auto n = b.Read(buf, sizeof(buf));
    if (!n) return n.error();
    if (n.value() == 0) {
      *complete = true;
      return out;
    }
    out.append(buf, n.value());
  }
  return out;
}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  auto ip = xnet::GetIP(host);
  if (!ip) return false;
  if (ip->size() == 4) return (*ip)[0] == 127;
  static const uint8_t loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip->data(), loop6, 16) == 0;
}

bool OnlySpace(const std::string& s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  return true;
}

// One JSON value from the text (what follows it is ignored).
std::optional<core::Error> DecodeFirst(const std::string& text, nlohmann::json* out) {
  // makeRequest compares with this exact text to accept a blank answer of unknown length, so both
  // places must change together.
  if (OnlySpace(text)) return core::Error("EOF");
  // An answer may hold a secret: the error names the place, never the bytes read.
  if (auto err = core::ReadFirstJsonValue(text, out)) return core::Error(*err);
  return std::nullopt;
}

}  // namespace

std::string BaseURL() {
  std::lock_guard<std::mutex> g(g_baseMu);
  return BaseSlot();
}

void SetBaseURL(const std::string& url) {
  std::lock_guard<std::mutex> g(g_baseMu);
  BaseSlot() = url;
}

void LogLogger::Warn(const std::string& line) { log::Warnf("%s", line); }

core::Result<size_t> StringReader::Read(char* buf, size_t n) {
  size_t k = std::min(n, s_.size() - pos_);
  std::memcpy(buf, s_.data() + pos_, k);
  pos_ += k;
  return k;
}

core::Result<std::string> DumpJSON(const nlohmann::json& v) {
  try {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return core::Error(std::string("json: ") + e.what());
  }
}

core::Result<Stream> streamJson(const nlohmann::json& v) {
  auto text = DumpJSON(v);
  if (!text) return text.error();
  Stream s;
  s.reader = std::make_unique<StringReader>(std::move(text.value()));
  s.contentType = "application/json";
  s.gzipIt = true;
  return s;
}

// "/hosts/42/agents" gives "hosts" and "/ping" gives "ping"; "/", "//x" and "hosts" give "_".
std::string PathSegment(const std::string& path) {
  if (path.size() < 2 || path[0] != '/' || path[1] == '/') return "_";
  size_t e = path.find('/', 1);
  return path.substr(1, e == std::string::npos ? std::string::npos : e - 1);
}

Client::Client(const std::string& token) : token_(token), http_(nullptr) {
  http_.SetRedirectHook([](const xnet::Request&, const xnet::Response&) -> std::optional<core::Error> {
    return core::Error(kNoRedirects);
  });
  Headers["Accept"] = "application/json";
  Headers["Cache-Control"] = "no-cache, no-store";
  Headers["Pragma"] = "no-cache";
  Headers["Authorization"] = core::Sprintf("Bearer %s", token);
  Headers["User-Agent"] = kUserAgent;
  Agents.client = this;
  Asserts.client = this;
  Events.client = this;
  Hosts.client = this;
  Metrics.client = this;
  Ping.client = this;
  Queries.client = this;
  Tokens.client = this;
}

void Client::SetLog(std::shared_ptr<Logger> l) {
  std::lock_guard<std::mutex> g(logMu_);
  log_ = std::move(l);
}

std::shared_ptr<Logger> Client::Log() const {
  std::lock_guard<std::mutex> g(logMu_);
  return log_;
}

void Client::SetTransport(std::shared_ptr<xnet::Transport> t) {
  std::lock_guard<std::mutex> g(httpMu_);
  http_.SetTransport(std::move(t));
}

std::string Client::buildQueryString(const QueryMap& query) const {
  if (query.empty()) return "";
  std::string out = "?";
  bool first = true;
  for (const auto& [k, v] : query) {
    if (!first) out += "&";
    first = false;
    out += xnet::QueryEscape(k) + "=" + xnet::QueryEscape(v);
  }
  return out;
}

void Client::Count(const std::string& path, uint64_t bytes) {
  std::lock_guard<std::mutex> g(statsMux_);
  ++requestCount_;
  if (bytes > 0) bytesSent_[PathSegment(path)] += bytes;
}

ClientStats Client::GetStats() const {
  std::lock_guard<std::mutex> g(statsMux_);
  ClientStats s;
  s.requestCount = requestCount_;
  s.bytesSent = bytesSent_;
  for (const auto& [k, v] : bytesSent_) s.totalBytes += v;
  return s;
}

// Response and Err can both be set: a 404 gives the response and a status error, and its body is
// still decoded into result. The first error is kept, in the order exchange, status, body. Returns
// before the send, for a dry run or a body that cannot be encoded, are not counted.
ApiResult Client::makeRequest(const std::string& method, const std::string& path, const QueryMap& query, Body body,
                              nlohmann::json* result) {
  ApiResult out;
  // 1. Dry run.
  if (readOnly_.load() && method != "GET" && method != "HEAD") {
    ApiResponse r;
    r.StatusCode = 200;
    r.Status = "200 OK";
    r.Method = method;
    out.Response = std::move(r);
    return out;
  }
  // 2. Body.
  std::optional<std::string> payload;
  std::string contentType = "application/json";
  bool gzipped = false;
  uint64_t bytes = 0;
  if (const nlohmann::json* v = body.json()) {
    if (gzipEnabled_.load()) {
      auto s = streamJson(*v);
      if (!s) {
        out.Err = s.error();
        return out;
      }
      // Replacing body destroys the JSON value v points to, so v must not be used from here on;
      // the next block picks up the stream.
      body = Body(std::move(s.value()));
    } else {
      auto text = DumpJSON(*v);
      if (!text) {
        out.Err = text.error();
        return out;
      }
      payload = text.value() + "\n";
      bytes = payload->size();
    }
  }
  if (Stream* st = body.stream()) {
    // Closes the reader on each way out of this block, error returns included, and before the
    // request is sent, since the payload is by then in memory.
    struct Closer {
      Reader* r;
      ~Closer() {
        if (r) (void)r->Close();
      }
    } closer{st->reader.get()};
    contentType = st->contentType;
    if (!st->reader) {
      payload = std::string();
    } else if (gzipEnabled_.load() && st->gzipIt) {
      auto z = Gzip(*st->reader, compressionLevel_.load());
      if (!z) {
        out.Err = z.error();
        return out;
      }
      payload = std::move(z.value());
      gzipped = true;
      bytes = payload->size();
    } else {
      // bytes stays 0 on this route and is later taken from the request's content length, which
      // needs a response: 500 bytes count as 500 with one and as 0 without.
      auto all = ReadAll(*st->reader);
      if (!all) {
        out.Err = all.error();
        return out;
      }
      payload = std::move(all.value());
    }
  }
  // 3-4. URL and request.
  std::string url = BaseURL() + "/" + APIVersion + path + buildQueryString(query);
  auto req = xnet::NewRequest(method, url, payload);
  if (!req) {
    out.Err = req.error();
    return out;
  }
  // 5. Headers.
  for (const auto& [k, v] : Headers) req->header.Add(k, v);
  req->header.Add("Content-Type", contentType);
  if (gzipped) req->header.Add("Content-Encoding", "gzip");
  // 6-7. Send (the client's time-out cancels the exchange through the transport).
  xnet::DoResult res;
  {
    // The lock covers the copy alone, so requests can run side by side and SetTransport affects
    // only later ones.
    xnet::HttpClient http = [&] {
      std::lock_guard<std::mutex> g(httpMu_);
      return http_;
    }();
    res = http.Do(req.value());
  }
  // From here there is a response, an error or both, so ok() cannot hold without a response.
  if (!res.resp && !res.err) res.err = core::Error("HTTP nil response");
  // 8. Bytes.
  if (bytes == 0 && res.resp && res.resp->request.contentLength > 0)
    bytes = static_cast<uint64_t>(res.resp->request.contentLength);
  // 11. Counted whatever the outcome.
  Count(path, bytes);
  std::optional<core::Error> err = res.err;
  if (!res.resp) {
    out.Err = err;
    return out;
  }
  xnet::Response& resp = *res.resp;
  // 9. Status.
  if (!err && resp.statusCode > 299)
    err = core::Error(core::Sprintf("HTTP Status Code: %s [sending %d bytes]", resp.status, bytes));
  // 10. Decoding.
  bool consumed = false;
  if (result && resp.contentLength != 0 && method != "HEAD") {
    consumed = true;
    bool complete = false;
    auto text = ReadBody(*resp.body, kMaxDecodeBytes, &complete);
    std::optional<core::Error> derr;
    if (!text) {
      derr = text.error();
    } else if (!complete) {
      derr = core::Error(core::Sprintf("api-client: answer above %d bytes not decoded", kMaxDecodeBytes));
    } else {
      derr = DecodeFirst(text.value(), result);
      // A blank answer passes only when its length was not announced (below 0), and result then
      // stays as it was; three spaces with a content length of 3 remain an error.
      if (derr && derr->Text() == "EOF" && resp.contentLength < 0) derr.reset();
    }
    if (!err && derr) err = derr;
  }
  // 12. Disposal.
  auto logger = Log();
  if (!consumed) {
    bool complete = false;
    auto text = ReadBody(*resp.body, kMaxDiscardBytes, &complete);
    // An answer cut short is no answer, whatever its status said.
    if (!err && !text) err = text.error();
    if (!err && logger && text && !text->empty()) {
      // Reports the announced length when reading stopped early: a 5 MiB answer is logged as
      // 5242880 although little more than 1 MiB was read. Without a length, the bytes read are
      // logged.
      uint64_t full = text->size();
      if (!complete && resp.contentLength > 0) full = static_cast<uint64_t>(resp.contentLength);
      std::string cut = text->substr(0, 50);
      for (auto& c : cut)
        if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) c = '.';
      logger->Warnf("%s %s unexpected payload[%d] %q", method, path, full, cut);
    }
  }
  resp.body->Close();
  // 13.
  ApiResponse a;
  a.StatusCode = resp.statusCode;
  a.Status = resp.status;
  a.Header = resp.header;
  a.ContentLength = resp.contentLength;
  a.Method = resp.request.method;
  a.URL = resp.request.url.Redacted();
  a.RequestContentLength = resp.request.contentLength;
  out.Response = std::move(a);
  out.Err = err;
  return out;
}

std::shared_ptr<Client> NewClient(const std::string& token) {
  auto c = std::make_shared<Client>(token);
  auto u = xnet::ParseURL(BaseURL());
  if (u && u->scheme == "http" && !IsLoopbackHost(u->Hostname()))
    log::Warnf("API base URL %s is plain http to a remote host: the API token travels unencrypted", u->Redacted());
  std::lock_guard<std::mutex> g(g_clientsMu);
  Clients().push_back(c);
  return c;
}

// Takes each client's stats lock while holding g_clientsMu, so code that holds a stats lock must
// not ask for the list. Segments of the same name add up: 100 and 50 bytes under "hosts" give 150.
ClientStats GetStats() {
  std::lock_guard<std::mutex> g(g_clientsMu);
  ClientStats total;
  for (const auto& c : Clients()) {
    auto s = c->GetStats();
    total.requestCount += s.requestCount;
    total.totalBytes += s.totalBytes;
    for (const auto& [k, v] : s.bytesSent) total.bytesSent[k] += v;
  }
  return total;
}

}  // namespace qz::apiclient
