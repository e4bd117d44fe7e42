// Requests per second of makeRequest posting a 300-byte event (JSON encoding and gzip
// included) on one keep-alive HTTPS connection to a loopback Beast/OpenSSL server, against
// curl posting the same gzip'd body on one connection (one invocation, URL glob). Reported
// as a ratio measured in the same run.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "net/tls.h"
#include "net/transport.h"

namespace {

namespace http = boost::beast::http;
namespace asio = boost::asio;

// A synchronous Beast stream over an accepted SSL connection.
struct SslStream {
  // Borrowed: Serve creates it and frees it after the stream's last use.
  SSL* ssl;
  // Makes one SSL_read into the first non-empty buffer and returns what came, since a short read
  // is allowed and Beast calls again for more. An orderly close and an error both become eof,
  // which ends the loop in Serve.
  template <class B>
  size_t read_some(const B& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b = *it;
      // A zero-length read would return 0 and be mistaken for a closed connection.
      if (b.size() == 0) continue;
      int r = SSL_read(ssl, b.data(), static_cast<int>(b.size()));
      if (r <= 0) {
        ec = asio::error::eof;
        return 0;
      }
      return static_cast<size_t>(r);
    }
    return 0;
  }
  // Beast's stream requirements ask for this form too. It drops the error; Serve uses the calls
  // that report one.
  template <class B>
  size_t read_some(const B& b) {
    boost::system::error_code ec;
    return read_some(b, ec);
  }
  // Joins the buffers into one string so that header pieces go out in a single SSL_write instead
  // of one small TLS record each. On a blocking socket with the default mode, SSL_write succeeds
  // only once everything is written, so the full size can be returned.
  template <class B>
  size_t write_some(const B& buffers, boost::system::error_code& ec) {
    ec = {};
    std::string out;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b = *it;
      out.append(static_cast<const char*>(b.data()), b.size());
    }
    if (!out.empty() && SSL_write(ssl, out.data(), static_cast<int>(out.size())) <= 0) {
      ec = asio::error::connection_aborted;
      return 0;
    }
    return out.size();
  }
  template <class B>
  size_t write_some(const B& b) {
    boost::system::error_code ec;
    return write_some(b, ec);
  }
};

// A loopback HTTPS server that answers each request with an empty 200. One thread accepts and each
// connection gets a thread of its own, which lives until the client closes or an error occurs.
class Server {
 public:
  explicit Server(const std::string& certDir) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, (certDir + "/leaf.pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, (certDir + "/leaf.key").c_str(), SSL_FILETYPE_PEM);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0, so the kernel picks a free one; getsockname then tells
    // which.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd_, 16);
    socklen_t l = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  // The order matters. Shutting the socket down wakes the blocked accept, and once the acceptor is
  // joined, conns_ can no longer grow and may be walked without a lock. The context is freed last
  // because connection threads use it. Clients must have closed their connections, or the joins
  // wait for them.
  ~Server() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : conns_) t.join();
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  uint64_t served() const { return served_.load(); }

 private:
  void Accept() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    int one = 1;
    // Sends the small responses at once instead of letting Nagle's algorithm hold them back, which
    // would distort a request rate.
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      SslStream s{ssl};
      // Lives outside the loop because a read may take in bytes of the next request, which must be
      // there for the next turn.
      boost::beast::flat_buffer buf;
      for (;;) {
        http::request<http::string_body> req;
        boost::system::error_code ec;
        http::read(s, buf, req, ec);
        if (ec) break;
        served_.fetch_add(1);
        http::response<http::empty_body> res{http::status::ok, 11};
        // The explicit zero length tells the client that the response ends with its headers, so it
        // can reuse the connection without waiting for a body.
        res.content_length(0);
        res.keep_alive(true);
        http::write(s, res, ec);
        if (ec) break;
      }
    }
    SSL_free(ssl);
    close(c);
  }
  SSL_CTX* ctx_;
  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> served_{0};
  std::thread acceptor_;
  std::vector<std::thread> conns_;
};

// Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
// own. The output is sized for the worst case, with 64 bytes to spare for the larger wrapper, so
// one deflate call with Z_FINISH completes; the string is then cut to the bytes produced.
std::string Gzip(const std::string& s) {
  z_stream z{};
  deflateInit2(&z, -1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(s.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  z.avail_in = static_cast<uInt>(s.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

nlohmann::json Event() {
  // About 300 bytes of JSON, like an agent event.
  return {{"start", 1700000000},
          {"uuid", "4f2c9a1be0d34c7a9e8f6b5a4c3d2e1f"},
          {"host", 1234567890123ULL},
          {"type", "Agent Startup"},
          {"group", "system"},
          {"metric", ""},
          {"duration", 0},
          {"level", "info"},
          {"score", 0},
          {"digest", "0"},
          {"message", "qz-cstar-query 1.7.913 started on host 1234567890123, binding to 10.0.0.1:9042 (IPv6 auto)"},
          {"meta", "pid=4242 sha=abcdef0 build=release"}};
}

void BM_MakeRequestVsCurl(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::string dir = std::filesystem::temp_directory_path() / ("qz_api_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string mk = std::string("python3 ") + QZ_SOURCE_DIR + "/tools/api/fake_api.py --make-certs " + dir;
  if (std::system(mk.c_str()) != 0) {
    state.SkipWithError("cannot make certificates");
    return;
  }
  Server server(dir);
  std::string origin = "https://127.0.0.1:" + std::to_string(server.port());
  qz::apiclient::SetBaseURL(origin + "/api");
  auto client = qz::apiclient::NewClient("bench-token");
  qz::xnet::TransportOptions o;
  // The generated CA signs the server's certificate, so it must be given as a root here, and to
  // curl by --cacert, for the handshakes to pass.
  o.tls.roots = qz::xnet::LoadCertFile(dir + "/ca.pem").value();
  auto transport = std::make_shared<qz::xnet::Transport>(o);
  client->SetTransport(transport);
  nlohmann::json ev = Event();
  std::string text = qz::apiclient::DumpJSON(ev).value();
  std::string gz = Gzip(text);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before curl reads it.
  std::ofstream(dir + "/body.gz", std::ios::binary) << gz;
  double apiRps = 0, curlRps = 0;
  for (auto _ : state) {
    // Warm: one connection made and pooled.
    (void)client->makeRequest("POST", "/events", {}, ev, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      auto r = client->makeRequest("POST", "/events", {}, ev, nullptr);
      if (!r.ok()) {
        state.SkipWithError(r.Err->Text().c_str());
        return;
      }
    }
    double apiSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // curl expands [1-2000] itself into 2000 URLs ending in ?1 to ?2000, so one process sends them
    // all and can keep its connection. The single quotes keep the shell from treating the brackets
    // as a pattern.
    std::string cmd = "curl -s -o /dev/null --cacert " + dir + "/ca.pem -H 'Content-Type: application/json' " +
                      "-H 'Content-Encoding: gzip' -H 'Authorization: Bearer bench-token' --data-binary @" + dir +
                      "/body.gz '" + origin + "/api/v2/events?[1-" + std::to_string(n) + "]'";
    auto t1 = std::chrono::steady_clock::now();
    int rc = std::system(cmd.c_str());
    double curlSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    if (rc != 0) {
      state.SkipWithError("curl failed");
      return;
    }
    // With 2000 requests in 0.5 s against 0.8 s for curl, the rates are 4000 and 2500 and the
    // ratio is 1.6.
    apiRps = n / apiSecs;
    curlRps = n / curlSecs;
  }
  // Let the server's connection tasks end.
  client->SetTransport(nullptr);
  // A server thread leaves its read only when the peer closes, and ~Server joins every such
  // thread. The pooled connection is therefore closed before the server goes out of scope.
  transport->CloseIdle();
  state.counters["api_req_per_s"] = apiRps;
  state.counters["curl_req_per_s"] = curlRps;
  state.counters["ratio"] = apiRps / curlRps;
  state.counters["body_bytes"] = static_cast<double>(text.size());
  state.counters["gzip_bytes"] = static_cast<double>(gz.size());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_MakeRequestVsCurl)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
