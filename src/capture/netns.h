// Network namespaces of containers: naming a process's container, finding the one process that
// listens on the wanted bindings, joining its network namespace per thread, and watching that
// the process stays alive. Also the two small process-statistics readers.
//
// A network namespace belongs to a thread, and a thread inherits the namespace of the thread that
// made it. So the namespace is entered only by a thread that does capture work and spawns no
// other thread meanwhile, and that thread returns to its own namespace when its pin is released.
// Everything else (API, aggregator, resolver, logging) stays in the agent's own namespace.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "capture/bindings.h"
#include "core/kit/clock.h"
#include "core/kit/error.h"
#include "core/kit/signal.h"
#include "core/kit/task.h"

namespace qz::ps {

class NetNamespaces {
 public:
  struct Options {
    std::string procRoot = "/proc";
    // The kernel release text; default: the running kernel's.
    std::function<core::Result<std::string>()> osRelease;
    // The host name added to the names that never identify a container; default: the system's.
    std::optional<std::string> hostName;
    core::ExitFunc exit;  // default: core::Exit
    core::Duration pidPoll = std::chrono::seconds(5);
    core::Duration exitDelay = std::chrono::seconds(10);
  };

  explicit NetNamespaces(Options o);
  ~NetNamespaces();  // stops the PID watchdog
  NetNamespaces(const NetNamespaces&) = delete;
  NetNamespaces& operator=(const NetNamespaces&) = delete;

  // Decides namespace support once: the host's namespace inode, 0 when unsupported.
  void EnableNamespaces();
  ns_inode HostNetNamespaceInode() const { return hostInode_.load(); }
  ns_pid JoinedNetNamespacePID() const { return joinedPid_.load(); }
  bool UseDentCount() const { return useDentCount_; }
  bool IsLocalHostName(const std::string& lowerName) const { return localHostNames_.count(lowerName) > 0; }

  // The inode of <root>/<pid>/ns/net, 0 when it cannot be determined.
  ns_inode getNetNamespaceInode(ns_pid pid) const;
  // "HN=<12 hex digits>" or "LX=<name>", or the notes of every failed probe.
  core::Result<std::string> getContainerName(ns_pid pid) const;
  // The listening binds of a process in a foreign namespace, named after its container.
  OptBindings getProcessBindingsNS(ns_pid pid, bool quiet) const;
  // The processes whose bindings contain the wanted ones, in lexical order of /proc.
  std::vector<ns_pid> getBindingsPIDs(const OptBindings& wanted) const;

  // Finds the one process the bindings name and checks that its namespace can be joined (on a
  // thread of its own). Bindings without a namespace: true, nothing joined.
  bool SetupNetNamespace(const OptBindings& b);
  // The check-join of one process; pid 0 means the agent's own namespace.
  bool setupNetNamespace(ns_pid pid, bool verbose);

  // Puts the calling thread into the joined namespace and returns the function, to be called on
  // the same thread, that puts it back. Does nothing before a join. Only for a thread that does
  // capture work and makes no thread while pinned; elsewhere use RunInJoinedNamespace.
  std::function<void()> SetDefaultNetNamespace();
  // Runs fn in the joined namespace on a short-lived thread of its own (inline before a join).
  // An exception of fn is passed on to the caller.
  void RunInJoinedNamespace(const std::function<void()>& fn);

  // Descriptors of the process, counted with the directory-entry counter or by listing names.
  uint32_t FileDescriptorCount(uint32_t pid) const;

 private:
  void pidWatchdog(ns_pid pid);

  Options o_;
  std::set<std::string> localHostNames_;
  std::atomic<ns_inode> hostInode_{0};
  std::atomic<ns_pid> joinedPid_{0};
  bool useDentCount_ = false;
  std::mutex joinMu_;  // serialises the start-up join
  core::Signal stop_;
  std::thread watchdog_;
};

// The process-wide instance over the real /proc, made on first use.
NetNamespaces& Namespaces();
bool SetupNetNamespace(const OptBindings& b);
std::function<void()> SetDefaultNetNamespace();
void RunInJoinedNamespace(const std::function<void()>& fn);

// The inode of the calling thread's network namespace (0 when unknown).
ns_inode CurrentThreadNetNamespaceInode();

// Counters of /proc/<pid>/io.
struct ioStats {
  uint64_t Rchar = 0;
  uint64_t Wchar = 0;
  uint64_t Syscr = 0;
  uint64_t Syscw = 0;
  uint64_t ReadBytes = 0;
  uint64_t WriteBytes = 0;
  uint64_t CancelledWriteBytes = 0;
};
core::Result<ioStats> ReadIOStats(uint64_t pid, const std::string& procRoot = "/proc");
// Parses "key: value" lines; a last line without its newline is not parsed.
core::Result<ioStats> parseIOstats(std::string_view text);

// Open descriptors of the process: with useDentCount by getdents64 record count, else by names.
uint32_t getFileDescriptorCount(uint32_t pid, bool useDentCount, const std::string& procRoot = "/proc");
// Entries of an open directory minus "." and "..", read with getdents64 into a 256 KiB buffer;
// 0 on any error or malformed record.
uint32_t getDentCount(int fd);
namespace detail {
// getDentCount with a buffer of the caller's (tests use small ones to force many batches).
uint32_t DentCount(int fd, char* buf, size_t size);
}  // namespace detail

}  // namespace qz::ps
