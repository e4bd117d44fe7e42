// Transports to the local aggregator process: a UDP client, a Unix stream client that connects
// lazily and reconnects after a failure, and an in-memory client for tests.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/kit/error.h"
#include "core/links/links.h"

namespace qz::aggregator {

using common::IoResult;

class Client {
 public:
  virtual ~Client() = default;
  // Releases the transport.
  virtual core::Status Close() = 0;
  // True: every Write is one datagram. False: the writes form one byte stream.
  virtual bool IsPacketOriented() const = 0;
  // Forgets a broken connection, so that the next Write starts afresh.
  virtual void Reset() = 0;
  virtual IoResult Write(const void* data, size_t n) = 0;
  IoResult Write(std::string_view s) { return Write(s.data(), s.size()); }
};

// The address that selects the in-memory client.
inline constexpr const char* kDummyAddress = "STA_test_dummy";
// The in-memory clients' shared buffer keeps at most this many bytes; later ones are dropped.
inline constexpr size_t kDummyBufferMax = 1 << 20;

// "STA_test_dummy" (any network): empties the shared buffer and gives an in-memory client;
// "udp", "udp4", "udp6": UDPClient; "unix": UnixClient; "auto": Unix for an address starting
// with "/", else UDP. Any other network is a programming error (a fault).
core::Result<std::unique_ptr<Client>> NewClient(const std::string& network, const std::string& address);

// A datagram socket on an ephemeral local port, sending to the address resolved once here. The
// port is decimal 0-65535 ("address 99999: invalid port" otherwise), never a service name.
core::Result<std::unique_ptr<Client>> UDPClient(const std::string& network, const std::string& address);

// Connects on the first Write; a failed write drops the connection, the next Write dials again.
// A write that makes no progress for `stall` fails.
std::unique_ptr<Client> UnixClient(const std::string& path, core::Duration stall = std::chrono::seconds(2),
                                   core::Duration dialTimeout = std::chrono::seconds(1));

// What the in-memory clients have collected.
std::string DummyBuffer();

}  // namespace qz::aggregator
