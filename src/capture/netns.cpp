/*
 * Finds the process whose container and listening addresses match the wanted bindings, and lets
 * threads work inside its network namespace. SetupNetNamespace scans the process list, compares
 * each process's bindings and, on exactly one match, records the PID in joinedPid_. From then on
 * SetDefaultNetNamespace and RunInJoinedNamespace switch single threads into that namespace, while
 * a watchdog ends the agent once the process is gone. hostInode_ is the reference for telling a
 * container from the host, and 0 there turns the matching off. The rest reads I/O counters and
 * counts open descriptors of a process from procfs.
 */
#include "capture/netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "capture/ps_procfs.h"
#include "core/kit/fault.h"
#include "core/kit/gofmt.h"
#include "core/log/log.h"

namespace qz::ps {

namespace {

// Written in lower case, like the machine's own name, which the constructor lowers before adding
// it to the same set.
constexpr const char* kFixedLocalNames[] = {
    "",           "localhost",    "localhost.localdomain", "127.0.0.1",       "localhost6",  "localhost6.localdomain6",
    "ip6-localhost", "ip6-loopback", "ip6-localnet",       "ip6-mcastprefix", "ip6-allnodes", "ip6-allrouters",
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An empty text passes, so callers check the expected length first.
bool IsHex(std::string_view s) {
  if (s.size() % 2 != 0) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return core::HexDigitValue(c) >= 0; });
}

// The release cut at its first character that is neither digit nor dot, at least 3.0.0.
// A part that is not a number of at most 9999 fails.
core::Result<bool> ReleaseAtLeast3(const std::string& release) {
  size_t cut = 0;
  while (cut < release.size() && ((release[cut] >= '0' && release[cut] <= '9') || release[cut] == '.')) cut++;
  std::string_view v(release.data(), cut);
  int parts[3] = {0, 0, 0};
  size_t pos = 0;
  for (int i = 0; i < 3 && pos <= v.size(); i++) {
    size_t dot = v.find('.', pos);
    std::string_view p = v.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    // Four digits at most keep std::stoi in range. An empty part fails too, so a release cut to
    // "6." is an error and not 6.0.
    if (p.empty() || p.size() > 4 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return core::Error("invalid version string '" + std::string(v) + "'");
    }
    parts[i] = std::stoi(std::string(p));
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  // "5.15.0-91-generic" is cut to "5.15.0" and passes; "2.6.32" does not. The minimum is 3.0.0, so
  // the first part alone decides.
  return parts[0] >= 3;
}

core::Result<std::string> KernelRelease() {
  auto r = procfs::ReadFile("/proc/sys/kernel/osrelease");
  if (!r.ok()) return r.error();
  std::string s = r.value();
  size_t nl = s.find('\n');
  if (nl != std::string::npos) s.resize(nl);
  return s;
}

// stat follows the ns/net link to the namespace itself, so two processes in the same namespace
// give the same number. 0 stands for failure, and callers test for it.
ns_inode StatInode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return 0;
  return static_cast<ns_inode>(st.st_ino);
}

// Probes a cgroup text for ":devices:/<kind>/": the rest of its line, or the note of the failure.
struct CgroupHit {
  std::string rest;
  std::string note;
};
// In "4:devices:/docker/<id>" the marker starts at the first colon, and the text before it on that
// line must be a positive number, here 4. A marker at position 0 has no number and is refused
// before pos - 1 could wrap. The line must end in a newline, or the entry counts as cut off.
CgroupHit FindCgroupEntry(const std::string& cg, const std::string& marker, const std::string& kind) {
  size_t pos = cg.find(marker);
  if (pos == std::string::npos || pos == 0) return {"", "/" + kind + "/ not found"};
  size_t lineStart = cg.rfind('\n', pos - 1);
  lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
  auto ln = core::ParseInt(std::string_view(cg).substr(lineStart, pos - lineStart), 10, 64);
  if (!ln.ok() || ln.value() <= 0) return {"", kind + " parse LN"};
  size_t end = cg.find('\n', pos);
  if (end == std::string::npos) return {"", kind + " parse EOL"};
  size_t from = pos + marker.size();
  return {cg.substr(from, end - from), ""};
}

}  // namespace

NetNamespaces::NetNamespaces(Options o) : o_(std::move(o)) {
  if (!o_.osRelease) o_.osRelease = KernelRelease;
  if (!o_.exit) o_.exit = [](int status) { core::Exit(status); };
  for (const char* n : kFixedLocalNames) localHostNames_.insert(n);
  std::string host;
  if (o_.hostName) {
    host = *o_.hostName;
  } else {
    // The buffer is zeroed and its last byte is not offered, so even a cut name stays terminated.
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) == 0) host = buf;
  }
  if (!host.empty()) localHostNames_.insert(Lower(procfs::Trim(host)));
  EnableNamespaces();
  // Probe the statistics readers on the agent's own process.
  uint32_t self = static_cast<uint32_t>(::getpid());
  (void)ReadIOStats(self, o_.procRoot);
  useDentCount_ = true;
  // The agent has at least the listing's own descriptor open, so a count of 0 means the raw
  // directory read does not work here. Later counts then go through readdir.
  useDentCount_ = getFileDescriptorCount(self, true, o_.procRoot) != 0;
}

NetNamespaces::~NetNamespaces() {
  // Closing stop_ first wakes the watchdog from its wait; without that the join would last as long
  // as the watched process.
  stop_.Close();
  if (watchdog_.joinable()) watchdog_.join();
}

void NetNamespaces::EnableNamespaces() {
  // Runs again only while no host inode is known. Each early return leaves 0, which
  // getContainerName and getProcessBindingsNS take as no namespace support.
  if (hostInode_.load() != 0) return;
  auto rel = o_.osRelease();
  if (!rel.ok()) return;
  auto atLeast = ReleaseAtLeast3(rel.value());
  if (!atLeast.ok() || !atLeast.value()) return;
  ns_inode host = getNetNamespaceInode(1);
  if (host == 0) {
    // Inside a container or sandbox process 1's namespace may be out of reach: our own is the host's.
    host = StatInode(o_.procRoot + "/self/ns/net");
    if (host != 0) log::Debugln("Cannot read the network namespace of PID 1; taking the agent's own as the host's");
  }
  hostInode_.store(host);
}

ns_inode NetNamespaces::getNetNamespaceInode(ns_pid pid) const {
  return StatInode(o_.procRoot + "/" + std::to_string(pid) + "/ns/net");
}

// Tries the sources from the environment to the cgroup file and returns the first valid name, with
// "HN=" for a host name or Docker id and "LX=" for LXC. Each failed attempt adds to notes, so the
// final error tells why all of them failed.
core::Result<std::string> NetNamespaces::getContainerName(ns_pid pid) const {
  if (hostInode_.load() == 0) return core::Error("no NS support");
  std::string base = o_.procRoot + "/" + std::to_string(pid) + "/";
  std::string notes;
  // 1. HOSTNAME in the environment.
  auto env = procfs::ReadFile(base + "environ");
  if (!env.ok()) {
    notes += "environ not found; ";
  } else {
    const std::string& e = env.value();
    bool found = false;
    size_t start = 0;
    // Entries end in a zero byte; the last one is also read when that byte is absent.
    while (start <= e.size()) {
      size_t z = e.find('\0', start);
      std::string_view entry = std::string_view(e).substr(start, z == std::string::npos ? std::string::npos : z - start);
      if (entry.substr(0, 9) == "HOSTNAME=") {
        found = true;
        std::string_view v = procfs::Trim(entry.substr(9));
        // Docker's default host name is the first 12 hex digits of the container id, so this
        // yields the same name as the cgroup branch below, which cuts the 64-digit id to 12. Any
        // other host name is only noted and the search goes on.
        if (v.size() == 12 && IsHex(v)) return "HN=" + Lower(v);
        notes += "invalid environ.HOSTNAME " + std::string(v) + "; ";
        break;
      }
      if (z == std::string::npos) break;
      start = z + 1;
    }
    if (!found) notes += "environ.HOSTNAME not found ; ";
  }
  // 2. The cgroup file.
  auto cgr = procfs::ReadFile(base + "cgroup");
  if (!cgr.ok()) return core::Error(notes + "cgroup not found");
  const std::string& cg = cgr.value();
  // 3. Docker.
  auto d = FindCgroupEntry(cg, ":devices:/docker/", "docker");
  if (d.note.empty()) {
    if (d.rest.size() != 64) {
      d.note = "docker id expected len 64: " + d.rest;
    } else if (!IsHex(d.rest)) {
      d.note = "docker id invalid hex: " + d.rest;
    } else {
      return "HN=" + Lower(d.rest.substr(0, 12));
    }
  }
  notes += d.note + "; ";
  // 4. LXC.
  auto l = FindCgroupEntry(cg, ":devices:/lxc/", "lxc");
  if (!l.note.empty()) return core::Error(notes + l.note);
  const std::string& rest = l.rest;
  size_t slash = rest.find('/');
  if (slash == std::string::npos || slash == 0) return core::Error(notes + "lxc parse no '/' suffix: " + rest);
  // "web1/system.slice/x.service" has its slash at 4, and the 14 characters from there must be
  // "/system.slice/"; the result is "LX=web1".
  if (rest.compare(slash, 14, "/system.slice/") != 0) return core::Error(notes + "lxc invalid suffix: " + rest);
  std::string name(procfs::Trim(std::string_view(rest).substr(0, slash)));
  // The local-name test uses the lower-case form, while the returned name keeps its case.
  if (name.find_first_of("@=:,") != std::string::npos || IsLocalHostName(Lower(name))) {
    return core::Error(notes + "lxc invalid id: " + name + " suffix: " + rest);
  }
  return "LX=" + name;
}

// Gives no value when the process shares the host's namespace, its namespace cannot be read or its
// container has no usable name. A socket row that does not parse is skipped and the others still
// count.
OptBindings NetNamespaces::getProcessBindingsNS(ns_pid pid, bool quiet) const {
  ns_inode host = hostInode_.load();
  if (host == 0) return std::nullopt;
  ns_inode inode = getNetNamespaceInode(pid);
  if (inode == 0 || inode == host) return std::nullopt;
  auto name = getContainerName(pid);
  if (!name.ok()) {
    if (!quiet) log::Warnln("Cannot retrieve container name:", name.error().Text());
    return std::nullopt;
  }
  std::vector<std::string> addrs;
  for (const auto& row : getListenSockets(pid, o_.procRoot)) {
    auto a = parseAddrFromProc(row[1]);
    if (a) {
      if (!quiet) log::Debugf("pid %d inode %d(!=%d) binding %s", pid, inode, host, a->String());
      addrs.push_back(a->String());
    } else if (!quiet) {
      log::Warnf("pid %d error parsing TCP address: %v", pid, row[1]);
    }
  }
  return NewBindings(addrs, name.value());
}

std::vector<ns_pid> NetNamespaces::getBindingsPIDs(const OptBindings& wanted) const {
  std::vector<ns_pid> out;
  auto names = procfs::ListDir(o_.procRoot);
  if (!names.ok()) return out;
  for (const auto& n : names.value()) {
    // 19 digits stay below 2^64, so std::stoull cannot overflow.
    if (n.empty() || n.size() > 19 || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    ns_pid pid = std::stoull(n);
    if (pid <= 1) continue;
    struct stat st;
    // The process may have ended since the directory was listed.
    if (::stat((o_.procRoot + "/" + n).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Quiet, because this runs for each process on the machine and most failures here are of no
    // interest.
    if (Contains(getProcessBindingsNS(pid, true), wanted)) out.push_back(pid);
  }
  return out;
}

bool NetNamespaces::SetupNetNamespace(const OptBindings& b) {
  // Without a wanted namespace, PID 0 asks to stay in the default one, which succeeds only while
  // nothing has been joined.
  if (!b || b->GetNamespace().empty()) return setupNetNamespace(0, true);
  auto pids = getBindingsPIDs(b);
  if (pids.size() == 1) return setupNetNamespace(pids[0], true);
  // Several matches are refused like none: nothing tells which process is meant.
  if (pids.size() > 1) {
    log::Warnf("Bindings %s match %d>1 PIDs: %v", b->String(), pids.size(), pids);
  } else {
    log::Warnln("SetupNetNamespace cannot match bindings", b->String());
  }
  return false;
}

namespace {
enum class JoinOutcome { kJoined, kOpenFailed, kSetnsFailed };

// Enters the namespace of <root>/<pid>/ns/net on the calling thread.
JoinOutcome JoinOnThisThread(const std::string& procRoot, ns_pid pid) {
  std::string path = procRoot + "/" + std::to_string(pid) + "/ns/net";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return JoinOutcome::kOpenFailed;
  // setns moves the calling thread alone, and CLONE_NEWNET makes the kernel refuse a descriptor of
  // another namespace type. Membership does not depend on the descriptor, so it can be closed
  // right after.
  long rc = ::syscall(SYS_setns, fd, CLONE_NEWNET);
  ::close(fd);
  return rc == 0 ? JoinOutcome::kJoined : JoinOutcome::kSetnsFailed;
}

void LogJoinFailure(JoinOutcome out, ns_pid pid) {
  if (out == JoinOutcome::kOpenFailed) log::Warnln("Cannot find net namespace of PID", pid);
  if (out == JoinOutcome::kSetnsFailed) log::Warnln("Cannot join net namespace of PID", pid);
}
}  // namespace

// joinedPid_ changes once, from 0 to the first PID that could be joined, and stays. A repeated
// call with that PID tries the join again but starts no second watchdog; another PID panics. The
// mutex keeps two callers from both seeing 0.
bool NetNamespaces::setupNetNamespace(ns_pid pid, bool verbose) {
  std::lock_guard<std::mutex> g(joinMu_);
  ns_pid joined = joinedPid_.load();
  if (pid == 0) {
    if (joined != 0) log::Warnln("Cannot change non-default namespace", joined, "to", 0);
    return joined == 0;
  }
  if (joined != 0 && pid != joined) core::Panic("setupNetNamespace: tried to join a 2nd namespace");
  // The join is tried on a thread of its own, which ends with it: no thread of the agent is left
  // in the namespace, and no thread is made from inside it.
  JoinOutcome out = JoinOutcome::kOpenFailed;
  std::thread t([&] { out = JoinOnThisThread(o_.procRoot, pid); });
  t.join();
  // The join of the thread above makes its write to out visible here, so no lock is needed for it.
  if (out != JoinOutcome::kJoined) {
    LogJoinFailure(out, pid);
    return false;
  }
  if (verbose) log::Println("Joined net namespace of PID", pid);
  if (joined == 0) {
    joinedPid_.store(pid);
    watchdog_ = core::Spawn("pidWatchdog", [this, pid] { pidWatchdog(pid); });
  }
  return true;
}

// Moves the calling thread into the joined namespace and returns the function that moves it back.
// The result can be called in each case; after a failure it does nothing and the thread stays
// where it was. It must run on the same thread, as setns acts on its caller, and only once,
// because it closes the descriptor it holds.
std::function<void()> NetNamespaces::SetDefaultNetNamespace() {
  ns_pid pid = joinedPid_.load();
  if (pid == 0) return [] {};
  // Must be opened before the switch: afterwards this path would name the joined namespace. It is
  // thread-self because /proc/self shows the main thread, which may be in another one.
  int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (own < 0) {
    log::Warnln("Cannot open own net namespace:", std::strerror(errno));
    return [] {};
  }
  JoinOutcome out = JoinOnThisThread(o_.procRoot, pid);
  if (out != JoinOutcome::kJoined) {
    LogJoinFailure(out, pid);
    ::close(own);
    return [] {};
  }
  return [own] {
    if (::syscall(SYS_setns, own, CLONE_NEWNET) != 0) {
      log::Warnln("Cannot return to own net namespace:", std::strerror(errno));
    }
    ::close(own);
  };
}

// Runs fn on a short-lived thread and waits for it, so the caller's thread does not change
// namespace and fn may refer to the caller's locals. If the join fails, fn still runs, in the
// agent's own namespace.
void NetNamespaces::RunInJoinedNamespace(const std::function<void()>& fn) {
  if (joinedPid_.load() == 0) {
    fn();
    return;
  }
  std::exception_ptr ex;
  std::thread t([&] {
    core::SetThreadName("netns-work");
    auto release = SetDefaultNetNamespace();
    try {
      fn();
    } catch (...) {
      // An exception leaving a std::thread would terminate the process, so it is carried over and
      // thrown again in the caller after the release.
      ex = std::current_exception();
    }
    release();
  });
  t.join();
  if (ex) std::rethrow_exception(ex);
}

void NetNamespaces::pidWatchdog(ns_pid pid) {
  log::Debugln("pidWatchdog(", pid, ")");
  for (;;) {
    // Both waits end early when the destructor closes stop_, and then the exit is not called.
    if (stop_.WaitFor(o_.pidPoll)) return;
    if (getNetNamespaceInode(pid) != 0) continue;
    log::Warnln("PID", pid, "disappeared, exiting in 10 seconds");
    if (stop_.WaitFor(o_.exitDelay)) return;
    o_.exit(0);
    return;
  }
}

uint32_t NetNamespaces::FileDescriptorCount(uint32_t pid) const {
  return getFileDescriptorCount(pid, useDentCount_, o_.procRoot);
}

NetNamespaces& Namespaces() {
  // Made on first use and not deleted, so threads still running at process exit can go on using
  // it.
  static NetNamespaces* inst = new NetNamespaces(NetNamespaces::Options{});
  return *inst;
}

bool SetupNetNamespace(const OptBindings& b) { return Namespaces().SetupNetNamespace(b); }
std::function<void()> SetDefaultNetNamespace() { return Namespaces().SetDefaultNetNamespace(); }
void RunInJoinedNamespace(const std::function<void()>& fn) { Namespaces().RunInJoinedNamespace(fn); }

ns_inode CurrentThreadNetNamespaceInode() { return StatInode("/proc/thread-self/ns/net"); }

core::Result<ioStats> parseIOstats(std::string_view text) {
  ioStats st;
  int keys = 0;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) break;  // a last line without newline is not parsed
    std::string_view line = procfs::Trim(text.substr(start, nl - start));
    start = nl + 1;
    size_t sep = line.find(": ");
    // Lines without a key, a ": " and a value are skipped. In "rchar: 42" the separator is at 5
    // and the number starts at 7.
    if (sep == std::string_view::npos || sep < 1 || sep + 2 >= line.size()) continue;
    std::string_view key = line.substr(0, sep);
    auto v = core::ParseUint(line.substr(sep + 2), 10, 64);
    if (!v.ok()) return v.error();
    // Unknown keys count as well, so the error below means that no line had the expected form. A
    // value that is not a number fails the whole text.
    keys++;
    uint64_t n = v.value();
    if (key == "rchar") st.Rchar = n;
    else if (key == "wchar") st.Wchar = n;
    else if (key == "syscr") st.Syscr = n;
    else if (key == "syscw") st.Syscw = n;
    else if (key == "read_bytes") st.ReadBytes = n;
    else if (key == "write_bytes") st.WriteBytes = n;
    else if (key == "cancelled_write_bytes") st.CancelledWriteBytes = n;
  }
  if (keys == 0) return core::Error("failed to parse any IO counters");
  return st;
}

core::Result<ioStats> ReadIOStats(uint64_t pid, const std::string& procRoot) {
  auto text = procfs::ReadFile(procRoot + "/" + std::to_string(pid) + "/io");
  if (!text.ok()) return text.error();
  return parseIOstats(text.value());
}

// Counts the entries of the fdinfo directory; 0 also stands for any failure. For the agent's own
// PID the descriptor opened here is part of the count.
uint32_t getFileDescriptorCount(uint32_t pid, bool useDentCount, const std::string& procRoot) {
  std::string dir = procRoot + "/" + std::to_string(pid) + "/fdinfo/";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  if (useDentCount) {
    uint32_t n = getDentCount(fd);
    ::close(fd);
    return n;
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return 0;
  }
  uint32_t n = 0;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it is
  // cleared first and checked before closedir can change it.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") n++;
  }
  if (errno != 0) n = 0;
  ::closedir(d);
  return n;
}

namespace detail {
// Walks the raw records of getdents64 and counts them without looking at names. Three records of
// 24 bytes give n = 72 and offsets 0, 24 and 48; less "." and "..", the result is 1. A record that
// does not fit the bytes read makes the result 0.
uint32_t DentCount(int fd, char* buf, size_t size) {
  uint64_t records = 0;
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buf, size);
    if (n == 0) break;
    // Also catches the -1 of a failed call. 21 bytes is the smallest record: 19 of header, one
    // character of name and its zero byte.
    if (n < 21 || size_t(n) > size) return 0;
    size_t off = 0;
    while (off < size_t(n)) {
      if (size_t(n) - off < 21) return 0;
      uint16_t reclen;
      // The record length lies at offset 16, after two 8-byte fields.
      std::memcpy(&reclen, buf + off + 16, sizeof reclen);
      if (reclen <= 20 || reclen > size_t(n) - off) return 0;
      off += reclen;
      records++;
    }
  }
  if (records < 2) return 0;
  return static_cast<uint32_t>(records - 2);
}
}  // namespace detail

// The 256 KiB buffer is static to keep it off the thread's stack, so the lock must be held for the
// whole count.
uint32_t getDentCount(int fd) {
  static std::mutex mu;
  alignas(8) static char buf[262144];
  std::lock_guard<std::mutex> g(mu);
  return detail::DentCount(fd, buf, sizeof buf);
}

}  // namespace qz::ps
