// Live capture open with the agent's settings, and the capture filter of a device's binds.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/generator.h"
#include "capture/pcap.h"
#include "capture/tcpaddr.h"
#include "core/kit/error.h"

namespace qz::sniffer {

// Places the calling thread in the joined network namespace and returns the function that
// releases it; empty when no namespace handling is wired.
using NetNamespacePin = std::function<std::function<void()>()>;

// What the live open and the filter can honour: buffer bytes 1..kMaxBufferSize, snapshot
// length 1..kMaxCaptureLength, read time-out 0..kMaxTimeoutMs, VLAN tags 0..kMaxVlanTags and a
// VLAN id 0..kMaxVlanId (0: any).
inline constexpr int32_t kMaxBufferSize = INT32_MAX;
inline constexpr int32_t kMaxTimeoutMs = INT32_MAX;
inline constexpr int32_t kMaxVlanId = 4095;

// Create, set buffer size, snapshot length, (promiscuous mode), time-out (at least 10 ms) and
// activate. A failing step is logged at WARN and closes the handle.
core::Result<std::shared_ptr<pcap::Pcap>> customPcapOpenLive(const std::string& device,
                                                             int32_t bufferSize, int32_t snaplen,
                                                             bool promisc, int32_t timeoutMs,
                                                             const NetNamespacePin& pin = {});

// The filter text for a device's binds (non-empty) with client-port subsampling n.
std::string BuildFilter(const std::vector<TcpAddr>& binds, uint8_t subsampling);

// Adds the VLAN clauses for vlanLevel stacked tags to filter f; only on Ethernet (link type 1),
// otherwise nothing (std::nullopt).
std::optional<std::string> AddVlanClauses(const std::string& f, int vlanLevel, int vlanId,
                                          int32_t datalink);

// The whole filter of a device: BuildFilter plus the VLAN clauses for the source's link type
// (the DEBUG line when the link type cannot carry them).
std::string DeviceFilter(TcpPacketGenerator& source, const std::string& device,
                         const std::vector<TcpAddr>& binds, uint8_t subsampling, int vlanLevel,
                         int vlanId);

// Installs the filter (retrying with "tcp" where libpcap cannot resolve "ip proto \tcp"), logs
// "[%s] Applying filter [%d]: %s". On failure closes the source and returns
// "Error: setting filter [%s] on %s failed: %s".
core::Status InstallFilter(TcpPacketGenerator& source, const std::string& device,
                           const std::string& filter);

}  // namespace qz::sniffer
