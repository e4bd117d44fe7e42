// Capture devices: the canonical bind list expanded, per device, into the concrete local TCP
// addresses to watch there; interface listings for the log and for interface-chosen bindings.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capture/pcap.h"
#include "capture/tcpaddr.h"
#include "core/inet/bindstr.h"
#include "core/kit/error.h"

namespace qz::sniffer {

// The virtual device of capture-file runs, with the addresses 127.0.0.1 and ::1.
inline constexpr const char* kTestDevice = "QZtestDEV";

// Interface flags of the operating system's list.
inline constexpr uint32_t kIfUp = 0x1;
inline constexpr uint32_t kIfBroadcast = 0x2;
inline constexpr uint32_t kIfLoopback = 0x4;
inline constexpr uint32_t kIfPointToPoint = 0x8;
inline constexpr uint32_t kIfMulticast = 0x10;
inline constexpr uint32_t kIfRunning = 0x20;
// "up|loopback"; "0" for none.
std::string InterfaceFlagsString(uint32_t flags);

// One interface address: "10.0.0.5/24".
struct IfAddr {
  xnet::IPBytes IP;
  int PrefixLen = 0;
  std::string String() const;
};

struct OsInterface {
  int Index = 0;
  std::string Name;
  uint32_t Flags = 0;
  std::vector<IfAddr> Addrs;
  std::optional<core::Error> AddrErr;  // the addresses could not be listed
};

// Where the listings come from; tests inject their own.
struct DeviceEnv {
  // The operating system's interfaces, in index order, with their addresses.
  std::function<core::Result<std::vector<OsInterface>>()> interfaces;
  // libpcap's device list.
  std::function<core::Result<std::vector<pcap::Interface>>()> pcapDevices;
  // Runs a listing inside the joined network namespace.
  std::function<void(const std::function<void()>&)> inNamespace;
};
// getifaddrs, pcap_findalldevs and the process's namespace pin.
const DeviceEnv& SystemDeviceEnv();
core::Result<std::vector<OsInterface>> ListOsInterfaces();

struct Netdevice {
  std::string Name;
  std::vector<TcpAddr> Binds;  // unique, sorted by text
  bool IsLoopback = false;
  std::optional<core::Error> Err;

  // The port shared by all binds; -1 for none or mixed ports.
  int Port() const;
  // "lo(IsLoopback 127.0.0.1:9042 | [::1]:9042)".
  std::string String() const;
};

// The devices (the given one, else "any") with the bindings expanded on each; devices whose
// expansion failed are left out.
std::vector<Netdevice> GetCaptureDevices(const std::string& device, const std::string& bindings, bool ipv6,
                                         bool quiet, const DeviceEnv& env = SystemDeviceEnv());
// Expands the comma-separated canonical binds on one device. Quiet: logs nothing.
Netdevice DenormalizeBindings(const std::string& bindings, bool ipv6, bool quiet, const std::string& device,
                              const DeviceEnv& env = SystemDeviceEnv());
// The platform's device list: "any".
core::Result<std::vector<std::string>> NetworkDevices(const DeviceEnv& env = SystemDeviceEnv());
// Global-unicast addresses of the interfaces whose name the pattern matches (IPv6 only with ipv6),
// once each, in interface and address order.
std::vector<xnet::IPBytes> SniffableDeviceIPs(const std::string& pattern, bool ipv6,
                                              const DeviceEnv& env = SystemDeviceEnv());

// Logs libpcap's and the system's interfaces; only the first call of the process does it.
void logInterfacesInfo(const DeviceEnv& env = SystemDeviceEnv());
// Whether addresses of named devices come from libpcap's list (never: the switch is off).
bool usePcapPackage();

struct DeviceAddrs {
  std::vector<IfAddr> addrs;
  bool isLoopback = false;
};
// A named interface's addresses; level < 0 logs nothing.
DeviceAddrs sniffableAddrs_net(const std::string& device, int level, const DeviceEnv& env = SystemDeviceEnv());
DeviceAddrs sniffableAddrs_pcap(const std::string& device, int level, const DeviceEnv& env = SystemDeviceEnv());

namespace detail {
// The listing logInterfacesInfo does once.
void LogInterfaces(const DeviceEnv& env);
}  // namespace detail

}  // namespace qz::sniffer
