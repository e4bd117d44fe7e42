/*
 * Opens a TCP connection through a SOCKS5 server and hands it back ready for the caller's own
 * traffic. The forwarding dialer connects to the server, then the exchange runs in strict order:
 * greeting, optional username/password step, connect request, reply. One deadline, counted from
 * before the dial, covers the whole exchange and is lifted at the end. Once the connection exists,
 * each failure closes it before the error is returned.
 */
#include <cstdint>
#include <cstdlib>

#include "core/kit/gofmt.h"
#include "net/proxy/proxy.h"

namespace qz::xnet::proxy {

namespace {

// Reply codes of RFC 1928; a code outside the list still yields a text.
std::string ReasonText(uint8_t code) {
  switch (code) {
    case 1: return "general failure";
    case 2: return "connection forbidden";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown error";
  }
}

// Reads exactly n bytes: "EOF" when nothing came, "unexpected EOF" when part of it did.
core::Status ReadFull(Conn& c, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    // A read may return fewer bytes than asked for, so the loop goes on from where the last one
    // stopped.
    auto r = c.Read(reinterpret_cast<char*>(buf) + got, n - got);
    if (!r) return r.error();
    if (r.value() == 0) return core::Error(got == 0 ? "EOF" : "unexpected EOF");
    got += r.value();
  }
  return core::Ok();
}

core::Status WriteAll(Conn& c, const std::string& b) {
  auto r = c.Write(b.data(), b.size());
  if (!r) return r.error();
  return core::Ok();
}

}  // namespace

core::Result<ConnPtr> socks5::DialContext(const DialCtx* ctx, const std::string& network, const std::string& address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    return core::Error("proxy: no support for SOCKS5 proxy connections of type " + network);
  // Taken before the dial, so a slow connect leaves less time for the handshake.
  auto start = std::chrono::steady_clock::now();
  // Dials the proxy server, not the target, and with the dialer's own network "tcp"; the caller's
  // network was merely checked above.
  auto fc = forward_->DialContext(ctx, network_, addr_);
  if (!fc) return fc.error();
  ConnPtr conn = std::move(fc.value());
  // Every error return below must go through this, or the open connection is not closed
  // explicitly.
  auto fail = [&](core::Error e) -> core::Result<ConnPtr> {
    (void)conn->Close();
    return e;
  };
  auto at = [&](const char* what, const core::Error& e) {
    return core::Error(std::string("proxy: ") + what + " SOCKS5 proxy at " + addr_ + ": " + e.Text());
  };

  auto hp = SplitHostPort(address);
  if (!hp) return fail(hp.error());
  auto port = core::ParseInt(hp->port, 10, 64);
  if (!port) return fail(core::Error("proxy: failed to parse port number: " + hp->port));
  // The port must fit the two bytes it gets in the connect request.
  if (port.value() < 1 || port.value() > 0xffff) return fail(core::Error("proxy: port number out of range: " + hp->port));
  const std::string& host = hp->host;

  (void)conn->SetDeadline(start + handshake_);

  // RFC 1929 gives each length one byte, so longer credentials are not offered at all; a server
  // that insists on them then answers 0xff.
  bool offerAuth = !user_.empty() && user_.size() <= 255 && password_.size() <= 255;
  // The explicit lengths matter: the strings contain a zero byte, at which a plain C string would
  // end. The bytes are the version, the number of methods and the methods, 0 for none and 2 for
  // username/password.
  std::string greet = offerAuth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto s = WriteAll(*conn, greet); !s) return fail(at("failed to write greeting to", s.error()));
  uint8_t sel[2];
  if (auto s = ReadFull(*conn, sel, 2); !s) return fail(at("failed to read greeting from", s.error()));
  if (sel[0] != 5)
    return fail(core::Error("proxy: SOCKS5 proxy at " + addr_ + " has unexpected version " + std::to_string(sel[0])));
  if (sel[1] == 0xff) return fail(core::Error("proxy: SOCKS5 proxy at " + addr_ + " requires authentication"));
  // Without this check a server could choose method 2 unasked, and the step below would run with
  // credentials that were not offered.
  if (sel[1] != 0 && !(sel[1] == 2 && offerAuth))
    return fail(core::Error("proxy: SOCKS5 proxy at " + addr_ +
                            " selected an authentication method that was not offered"));
  if (sel[1] == 2) {
    // For user "bob" and password "pw" the bytes are 01 03 "bob" 02 "pw".
    std::string req;
    req += '\x01';
    req += static_cast<char>(user_.size());
    req += user_;
    req += static_cast<char>(password_.size());
    req += password_;
    if (auto s = WriteAll(*conn, req); !s) return fail(at("failed to write authentication request to", s.error()));
    uint8_t rep[2];
    if (auto s = ReadFull(*conn, rep, 2); !s) return fail(at("failed to read authentication reply from", s.error()));
    if (rep[1] != 0) return fail(core::Error("proxy: SOCKS5 proxy at " + addr_ + " rejected username/password"));
  }

  // Version 5, command 1 (CONNECT) and a reserved zero; address type, address and port follow.
  std::string req("\x05\x01\x00", 3);
  auto ip = host.empty() || host[0] == '[' ? std::nullopt : GetIP(host);
  if (ip && ip->size() == 4) {
    req += '\x01';
    req.append(reinterpret_cast<const char*>(ip->data()), 4);
  } else if (ip) {
    req += '\x04';
    req.append(reinterpret_cast<const char*>(ip->data()), 16);
  } else {
    if (host.size() > 255) return fail(core::Error("proxy: destination hostname too long: " + host));
    // The name goes out unresolved, behind a one-byte length, so the proxy does the lookup.
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  // High byte first: port 443 is sent as 01 bb.
  req += static_cast<char>((port.value() >> 8) & 0xff);
  req += static_cast<char>(port.value() & 0xff);
  if (auto s = WriteAll(*conn, req); !s) return fail(at("failed to write connect request to", s.error()));

  uint8_t head[4];
  if (auto s = ReadFull(*conn, head, 4); !s) return fail(at("failed to read connect reply from", s.error()));
  // Checked before the address is read, so a refusal is reported with its reason even if the
  // server sends no more.
  if (head[1] != 0)
    return fail(core::Error("proxy: SOCKS5 proxy at " + addr_ + " failed to connect: " + ReasonText(head[1])));
  // The address the server bound is not used, but its bytes must be consumed, or the caller would
  // take them for the target's first data.
  size_t skip;
  switch (head[3]) {
    case 1:
      skip = 4;
      break;
    case 4:
      skip = 16;
      break;
    case 3: {
      uint8_t len;
      if (auto s = ReadFull(*conn, &len, 1); !s) return fail(at("failed to read domain length from", s.error()));
      skip = len;
      break;
    }
    default:
      return fail(core::Error("proxy: got unknown address type " + std::to_string(head[3]) + " from SOCKS5 proxy at " +
                              addr_));
  }
  // A domain length is one byte, 255 at most, so it fits.
  uint8_t buf[256];
  if (skip > 0) {
    if (auto s = ReadFull(*conn, buf, skip); !s) return fail(at("failed to read address from", s.error()));
  }
  // The bound port ends the reply. The deadline is lifted after it, as it would otherwise cut off
  // the caller's later reads and writes.
  if (auto s = ReadFull(*conn, buf, 2); !s) return fail(at("failed to read port from", s.error()));
  (void)conn->SetDeadline(kNoDeadline);
  return conn;
}

}  // namespace qz::xnet::proxy
