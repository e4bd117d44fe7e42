/*
 * Parses, prints and compares lists of listen addresses with an optional namespace, and finds the
 * sockets a process listens on by reading its proc directory. On the parsing side a single bad
 * entry rejects the whole list. On the proc side getListenSockets joins two sources by inode: the
 * rows of the process's TCP tables and the link targets of its open descriptors. Nothing is kept
 * between calls, and the sources are read one after the other, so they can disagree when the
 * process opens or closes sockets meanwhile.
 */
#include "capture/bindings.h"

#include "core/kit/gofmt.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "capture/ps_procfs.h"
#include "core/log/log.h"

namespace qz::ps {

std::string Bindings::GetBinds() const {
  std::string s;
  for (size_t i = 0; i < bind_.size(); i++) {
    if (i > 0) s += ',';
    s += bind_[i];
  }
  return s;
}

// The form with a namespace is the one ParseBindings takes apart again: namespace "n1" with binds
// "a:1" and "b:2" gives "n1@(a:1,b:2)".
std::string Bindings::String() const {
  if (namespace_.empty()) return GetBinds();
  return namespace_ + "@(" + GetBinds() + ")";
}

// Looks only for a leading bracket, as in "[::1]:80"; a host name that resolves to an IPv6 address
// does not count.
bool Bindings::RequiresIPv6() const {
  for (const auto& b : bind_) {
    if (!b.empty() && b[0] == '[') return true;
  }
  return false;
}

namespace {


// The resolver is dereferenced only when resolve is set. One piece may then add several binds, and
// a piece that yields none makes the whole result absent.
OptBindings MakeBindings(std::string_view list, const std::string& ns, bool resolve,
                         const xnet::HostResolver* resolver) {
  std::vector<std::string> binds;
  for (auto piece : core::SplitAll(list, ",")) {
    if (resolve) {
      auto r = xnet::GetOrResolveBindStr(piece, *resolver);
      if (r.empty()) return std::nullopt;
      for (auto& b : r) binds.push_back(std::move(b));
    } else {
      std::string b = xnet::GetBindStr(piece);
      if (b.empty()) return std::nullopt;
      binds.push_back(std::move(b));
    }
  }
  // Resolved addresses can come in any order; sorting keeps String, and with it Equal, independent
  // of that. Unresolved lists keep the order they were written in.
  if (resolve) std::sort(binds.begin(), binds.end());
  if (binds.empty()) return std::nullopt;
  return Bindings(std::move(binds), ns);
}

}  // namespace

OptBindings ParseBindings(std::string_view text, bool resolve) {
  return ParseBindings(text, resolve, xnet::SystemResolve);
}

OptBindings ParseBindings(std::string_view text, bool resolve, const xnet::HostResolver& resolver) {
  std::string ns;
  std::string_view list = text;
  if (text.find('@') != std::string_view::npos) {
    // "n1@(a:1,b:2)" splits into "n1" and "a:1,b:2)". The second piece needs at least one
    // character before its closing parenthesis, and an "@" without "(" leaves one piece and is
    // rejected.
    auto pieces = core::SplitAll(text, "@(");
    if (pieces.size() != 2 || pieces[0].empty() || pieces[1].size() < 2 || pieces[1].back() != ')') {
      return std::nullopt;
    }
    ns = std::string(pieces[0]);
    list = pieces[1].substr(0, pieces[1].size() - 1);
  }
  return MakeBindings(list, ns, resolve, &resolver);
}

// Neither resolves nor sorts, so the order given is the order kept. An empty list gives no
// bindings.
OptBindings NewBindings(const std::vector<std::string>& binds, const std::string& ns) {
  std::vector<std::string> out;
  for (const auto& piece : binds) {
    std::string b = xnet::GetBindStr(piece);
    if (b.empty()) return std::nullopt;
    out.push_back(std::move(b));
  }
  if (out.empty()) return std::nullopt;
  return Bindings(std::move(out), ns);
}

std::string GetBinds(const OptBindings& b) { return b ? b->GetBinds() : std::string(); }
std::string String(const OptBindings& b) { return b ? b->String() : std::string(); }

// Compares the printed forms, so the namespace and the order of the binds both count. Two absent
// values are equal.
bool Equal(const OptBindings& a, const OptBindings& b) {
  if (!a || !b) return !a && !b;
  return a->String() == b->String();
}

// True when a has every bind of b in the same namespace; unlike in Equal, order and duplicates do
// not matter. With a = {x, y} and b = {y} it holds, the other way round it does not.
bool Contains(const OptBindings& a, const OptBindings& b) {
  if (!a || !b) return !a && !b;
  if (a->GetNamespace() != b->GetNamespace()) return false;
  std::set<std::string> have(a->GetRawBinds().begin(), a->GetRawBinds().end());
  for (const auto& want : b->GetRawBinds()) {
    if (have.count(want) == 0) return false;
  }
  return true;
}

std::vector<SocketRow> getSocketsData(const std::string& path) {
  std::vector<SocketRow> rows;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log::Debugln("Warning: unable to open", path, ":", procfs::OpenError(path, errno));
    return rows;
  }
  static constexpr size_t kBuf = 262144;
  std::vector<char> buf(kBuf);
  // A line can straddle two reads, so its first part waits here until the newline arrives.
  std::string pending;  // bytes of the line being read
  std::string header;
  bool haveHeader = false;
  int lineNo = 0;
  auto handleLine = [&](const std::string& raw) {
    if (!haveHeader) {
      header = raw;
      haveHeader = true;
      return;
    }
    lineNo++;
    SocketRow fields = procfs::Fields(raw);
    // Ten fields are the least that reach index 9, the inode column getListenSockets matches on.
    if (fields.size() >= 10) {
      rows.push_back(std::move(fields));
      return;
    }
    // Blank lines and lines of one or two "0" fields are dropped without a warning; all_of is true
    // for no fields.
    bool zeros = fields.size() <= 2 && std::all_of(fields.begin(), fields.end(), [](const std::string& f) { return f == "0"; });
    if (zeros) return;
    log::Warnf("Error parsing %s line %d [%q]->%v with header [%q]: %v", path, lineNo, raw, fields, header, core::Ok());
  };
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop, and the rows read so far are returned.
    if (n <= 0) break;
    size_t start = 0;
    for (size_t i = 0; i < size_t(n); i++) {
      if (buf[i] == '\n') {
        pending.append(buf.data() + start, i + 1 - start);
        handleLine(pending);
        pending.clear();
        start = i + 1;
      }
    }
    pending.append(buf.data() + start, size_t(n) - start);
  }
  // A last line without its newline is not used.
  ::close(fd);
  return rows;
}

std::vector<SocketRow> GetProcessSocketData(ns_pid pid, const std::string& procRoot) {
  std::string base = procRoot + "/" + std::to_string(pid) + "/net/";
  auto rows = getSocketsData(base + "tcp");
  auto rows6 = getSocketsData(base + "tcp6");
  for (auto& r : rows6) rows.push_back(std::move(r));
  return rows;
}

// Each criterion maps a column index to the exact text wanted there, and all must match. A row too
// short for an index is left out; no criteria select every row.
std::vector<SocketRow> SelectSockets(const std::vector<SocketRow>& rows, const std::map<size_t, std::string>& criteria) {
  std::vector<SocketRow> out;
  for (const auto& row : rows) {
    bool ok = true;
    for (const auto& [idx, text] : criteria) {
      if (idx >= row.size() || row[idx] != text) {
        ok = false;
        break;
      }
    }
    if (ok) out.push_back(row);
  }
  return out;
}

std::vector<std::string> getOpenFiles(ns_pid pid, const std::string& procRoot) {
  std::string dir = procRoot + "/" + std::to_string(pid) + "/fd/";
  auto names = procfs::ListDir(dir);
  if (!names.ok()) {
    log::Warnln("Error opening ", dir, ":", names.error());
    return {};
  }
  std::vector<std::string> out;
  for (const auto& name : names.value()) {
    auto target = procfs::Readlink(dir + name);
    // A descriptor may be closed between the listing and this call, so one that cannot be read is
    // simply skipped.
    if (target.ok()) out.push_back(std::move(target.value()));
  }
  return out;
}

namespace {
// The inode of a "socket:[N]" link target.
std::optional<std::string> SocketInode(const std::string& target) {
  static constexpr std::string_view kPrefix = "socket:[";
  if (target.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
  size_t i = kPrefix.size();
  size_t start = i;
  while (i < target.size() && target[i] >= '0' && target[i] <= '9') i++;
  // Needs at least one digit with the bracket right after it: "socket:[12345]" gives "12345",
  // "socket:[]" gives nothing.
  if (i == start || i >= target.size() || target[i] != ']') return std::nullopt;
  return target.substr(start, i - start);
}
}  // namespace

std::vector<SocketRow> getListenSockets(ns_pid pid, const std::string& procRoot) {
  // Column 3 is the socket state, and 0A is LISTEN. The tables cover the process's whole network
  // namespace, so the descriptors must show which rows are its own.
  auto rows = SelectSockets(GetProcessSocketData(pid, procRoot), {{3, "0A"}});
  std::vector<SocketRow> out;
  for (const auto& target : getOpenFiles(pid, procRoot)) {
    auto inode = SocketInode(target);
    if (!inode) continue;
    auto matches = SelectSockets(rows, {{9, *inode}});
    if (matches.empty()) continue;
    log::Debugf("GLS pid %d has %d sockets matching inode %s", pid, matches.size(), *inode);
    // Exactly one row has to match the inode. Two descriptors on the same socket give its row
    // twice in the result.
    if (matches.size() != 1) continue;
    auto addr = parseAddrFromProc(matches[0][1]);
    if (addr) {
      log::Debugf("GLS pid %d socket binding for inode %s: '%s'", pid, *inode, addr->String());
      out.push_back(matches[0]);
    } else {
      log::Debugf("GLS error parsing TCP address: %v", matches[0][1]);
    }
  }
  return out;
}

void reverseBytes(std::vector<uint8_t>& b) { std::reverse(b.begin(), b.end()); }

// The kernel prints an address as 32-bit words in host byte order, so on a little-endian machine
// the bytes of each word come reversed. "0100007F" is 01 00 00 7F, which turns into 127.0.0.1.
// Only 8 or 32 hex digits give an address.
std::optional<std::vector<uint8_t>> parseIPFromProc(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> b;
  b.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = core::HexDigitValue(hex[i]), lo = core::HexDigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  if (b.size() == 4) {
    reverseBytes(b);
    return b;
  }
  if (b.size() == 16) {
    // Each four-byte word is reversed by itself and the words keep their order: a last word of
    // 01000000 becomes 00 00 00 01, as in ::1.
    for (size_t g = 0; g < 16; g += 4) std::reverse(b.begin() + long(g), b.begin() + long(g) + 4);
    return b;
  }
  return std::nullopt;
}

std::optional<sniffer::TcpAddr> parseAddrFromProc(std::string_view text) {
  auto pieces = core::SplitAll(text, ":");
  if (pieces.size() != 2) return std::nullopt;
  auto ip = parseIPFromProc(pieces[0]);
  if (!ip) return std::nullopt;
  std::string_view p = pieces[1];
  if (p.empty()) return std::nullopt;
  unsigned port = 0;
  for (char c : p) {
    int d = core::HexDigitValue(c);
    if (d < 0) return std::nullopt;
    // The port is printed with its highest digit first, so unlike the address it needs no
    // reversal.
    port = port * 16 + unsigned(d);
    // Checked after each digit, so a long run of digits cannot overflow the sum; leading zeros are
    // accepted.
    if (port > 0xFFFF) return std::nullopt;
  }
  sniffer::TcpAddr a;
  a.IP = std::move(*ip);
  a.Port = static_cast<uint16_t>(port);
  return a;
}

}  // namespace qz::ps
