// Bindings: the TCP endpoints the monitored database listens on, optionally qualified by the
// container whose network namespace holds them; and the listening sockets of a process, read
// from its socket tables and descriptor links under /proc.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/tcpaddr.h"
#include "core/inet/bindstr.h"

namespace qz::ps {

using ns_pid = uint64_t;
using ns_inode = uint64_t;

class Bindings {
 public:
  // Never empty: the constructors below give no value instead.
  Bindings(std::vector<std::string> bind, std::string ns) : bind_(std::move(bind)), namespace_(std::move(ns)) {}

  std::string GetBinds() const;  // joined with ","
  const std::string& GetNamespace() const { return namespace_; }
  const std::vector<std::string>& GetRawBinds() const { return bind_; }
  std::string String() const;  // "ns@(b1,b2)" or "b1,b2"
  bool RequiresIPv6() const;   // any bind in brackets

 private:
  std::vector<std::string> bind_;
  std::string namespace_;
};

using OptBindings = std::optional<Bindings>;

// Parses "b1,b2" or "ns@(b1,b2)". With resolve, host names are looked up and the binds sorted.
// One invalid or unresolvable bind makes the whole text invalid (no value).
OptBindings ParseBindings(std::string_view text, bool resolve);
OptBindings ParseBindings(std::string_view text, bool resolve, const xnet::HostResolver& resolver);

// Canonicalises binds given apart (no look-up, order kept).
OptBindings NewBindings(const std::vector<std::string>& binds, const std::string& ns);

// The null-accepting forms.
std::string GetBinds(const OptBindings& b);
std::string String(const OptBindings& b);
bool Equal(const OptBindings& a, const OptBindings& b);
// Whether a holds every bind b asks for, in the same namespace (binds compared as sets).
bool Contains(const OptBindings& a, const OptBindings& b);

// One line of a kernel TCP socket table split at white space (at least 10 fields).
using SocketRow = std::vector<std::string>;

// Rows of <root>/<pid>/net/tcp followed by those of tcp6.
std::vector<SocketRow> GetProcessSocketData(ns_pid pid, const std::string& procRoot = "/proc");
// Rows whose field at every index equals the given text.
std::vector<SocketRow> SelectSockets(const std::vector<SocketRow>& rows, const std::map<size_t, std::string>& criteria);
// Reads one socket table.
std::vector<SocketRow> getSocketsData(const std::string& path);
// Link targets of the process's open descriptors, in lexical order of the descriptor names.
std::vector<std::string> getOpenFiles(ns_pid pid, const std::string& procRoot = "/proc");
// The listening sockets held by the process, in descriptor order.
std::vector<SocketRow> getListenSockets(ns_pid pid, const std::string& procRoot = "/proc");
// "0100007F:2352" -> 127.0.0.1:9042.
std::optional<sniffer::TcpAddr> parseAddrFromProc(std::string_view text);
std::optional<std::vector<uint8_t>> parseIPFromProc(std::string_view hex);
void reverseBytes(std::vector<uint8_t>& b);

}  // namespace qz::ps
