// Fuzzes the SOCKS5 client's reading of server replies (method selection, authentication
// status, CONNECT reply and bound address): any bytes must give a connection or an error.
#include <cstddef>
#include <cstdint>

#include "net/proxy/proxy.h"
#include "net_memconn.h"

namespace {

class MemDialer : public qz::xnet::Dialer {
 public:
  MemDialer(const uint8_t* d, size_t n, size_t slice) : d_(d), n_(n), slice_(slice) {}
  qz::core::Result<qz::xnet::ConnPtr> DialContext(const qz::xnet::DialCtx*, const std::string&,
                                                  const std::string&) override {
    return qz::xnet::ConnPtr(std::make_unique<qz::xnet::fuzzing::MemConn>(d_, n_, slice_));
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t slice_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks credentials, destination kind and read slicing.
  uint8_t ctl = data[0];
  auto fwd = std::make_shared<MemDialer>(data + 1, size - 1, (ctl >> 4) + 1);
  std::string user = (ctl & 1) ? "user" : "";
  std::string pass = (ctl & 2) ? "pass" : "";
  static const char* dests[] = {"10.0.0.1:80", "[fe80::1]:443", "db.example:9042", "h:1"};
  qz::xnet::proxy::socks5 d(user, pass, "socks:1080", fwd);
  auto r = d.Dial("tcp", dests[(ctl >> 2) & 3]);
  if (r.ok()) {
    char buf[64];
    (void)r.value()->Read(buf, sizeof(buf));
    (void)r.value()->Close();
  }
  return 0;
}
