/*
 * Checks container naming, the matching of bindings to processes, I/O counters and descriptor
 * counts, mostly against a fake /proc tree. A TempTree holds the per-process files, and
 * FixtureOptions points a NetNamespaces at it with a chosen kernel release and host name.
 * Container names come from a process's environ or cgroup, its listening sockets from net/tcp
 * joined with the fd links, and getBindingsPIDs and SetupNetNamespace depend on both. Where a test
 * wants a host namespace, it writes the ns/net file before it constructs the NetNamespaces. The
 * last two tests call free functions that need no such object.
 */
#include "capture/netns.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "capture/bindings/fixture.h"
#include "core/log/log.h"

namespace qz::ps {
namespace {

using qz::testing::TempTree;
using qz::testing::TcpRow;

// The default release is one that has namespace support, so a test passes its own only when the
// kernel gate is the subject.
NetNamespaces::Options FixtureOptions(const TempTree& t, const char* release = "5.10.0-28-amd64") {
  NetNamespaces::Options o;
  o.procRoot = t.Root();
  std::string rel = release;
  // The lambda holds its own std::string copy, so it stays valid whatever becomes of the release
  // pointer.
  o.osRelease = [rel]() -> core::Result<std::string> { return rel; };
  // Mixed case matters: the "lxc own host name" case uses dbhost01 and must still be refused,
  // which holds only if the comparison ignores case.
  o.hostName = "DbHost01";
  // Ending the process here would take the whole test binary down, so a call is turned into a test
  // failure instead.
  o.exit = [](int) { ADD_FAILURE() << "unexpected exit"; };
  return o;
}

// Has the length a docker id needs, so Hex64('g') fails on its digits and not on its size.
std::string Hex64(char c) { return std::string(64, c); }

TEST(NetNs, ContainerNames) {
  struct Case {
    const char* name;
    std::optional<std::string> environ;
    std::optional<std::string> cgroup;
    std::string want;       // the name, or "" for an error
    std::string errSubstr;  // part of the error text
  };
  // 16 mixed-case characters plus 48 times 'a' make 64. The name keeps the first 12 in lower case:
  // 0123456789AB becomes HN=0123456789ab.
  const std::string id = "0123456789ABcdef" + Hex64('a').substr(16);
  // Strings with embedded NULs carry an explicit length, because a plain literal would end at the
  // first NUL. When one source gives no name the next is tried, and the reasons pile up in one
  // text: "docker 63" reports environ, docker and lxc in that order. A cgroup line counts only
  // when it ends in a newline, and a docker line needs a positive hierarchy number before the
  // first colon.
  const Case cases[] = {
      {"env hostname", std::string("PATH=/bin\0HOSTNAME=0123456789AB\0", 31), std::nullopt, "HN=0123456789ab", ""},
      {"env hostname trimmed", std::string("HOSTNAME= 0123456789ab \0", 24), std::nullopt, "HN=0123456789ab", ""},
      {"env not hex, docker follows", std::string("HOSTNAME=web01\0HOSTNAME=0123456789ab\0", 37),
       "4:devices:/docker/" + id + "\n", "HN=0123456789ab", ""},
      {"env 11 digits", std::string("HOSTNAME=0123456789a\0", 21), std::string("1:cpu:/\n"), "",
       "invalid environ.HOSTNAME 0123456789a; "},
      {"docker", std::string("A=1\0", 4), "2:cpu:/\n4:devices:/docker/" + id + "\n5:x:/\n", "HN=0123456789ab",
       ""},
      {"docker 63", std::nullopt, "4:devices:/docker/" + id.substr(1) + "\n", "",
       "environ not found; docker id expected len 64: " + id.substr(1) + "; /lxc/ not found"},
      {"docker bad hex", std::string("X=1\0", 4), "4:devices:/docker/" + Hex64('g') + "\n", "",
       "environ.HOSTNAME not found ; docker id invalid hex: " + Hex64('g')},
      {"docker hierarchy 0", std::nullopt, "0:devices:/docker/" + id + "\n", "", "docker parse LN"},
      {"docker hierarchy text", std::nullopt, "x:devices:/docker/" + id + "\n", "", "docker parse LN"},
      {"docker at start", std::nullopt, ":devices:/docker/" + id + "\n", "", "/docker/ not found"},
      {"docker no newline", std::nullopt, "4:devices:/docker/" + id, "", "docker parse EOL"},
      {"no cgroup", std::string("X=1\0", 4), std::nullopt, "", "environ.HOSTNAME not found ; cgroup not found"},
      {"lxc", std::nullopt, "5:devices:/lxc/web1/system.slice/x\n", "LX=web1", ""},
      {"lxc later line", std::nullopt, "1:cpu:/\n12:devices:/lxc/ Web-2 /system.slice/a.service\n", "LX=Web-2", ""},
      {"lxc localhost", std::nullopt, "5:devices:/lxc/localhost/system.slice/x\n", "",
       "lxc invalid id: localhost suffix: localhost/system.slice/x"},
      {"lxc own host name", std::nullopt, "5:devices:/lxc/dbhost01/system.slice/x\n", "", "lxc invalid id: dbhost01"},
      {"lxc colon", std::nullopt, "5:devices:/lxc/we:b/system.slice/x\n", "", "lxc invalid id: we:b"},
      {"lxc init scope", std::nullopt, "5:devices:/lxc/web1/init.scope\n", "", "lxc invalid suffix: web1/init.scope"},
      {"lxc no slash", std::nullopt, "5:devices:/lxc/web1\n", "", "lxc parse no '/' suffix: web1"},
      {"lxc empty name", std::nullopt, "5:devices:/lxc//system.slice/x\n", "", "lxc parse no '/' suffix: "},
      {"lxc no newline", std::nullopt, "5:devices:/lxc/web1/system.slice/x", "", "lxc parse EOL"},
  };
  int pid = 100;
  TempTree t;
  t.Write("1/ns/net", "");
  NetNamespaces ns(FixtureOptions(t));
  for (const auto& c : cases) {
    // Each case gets a pid of its own, from 101 up, so files written for one case can't be read by
    // another.
    pid++;
    std::string dir = std::to_string(pid) + "/";
    t.Mkdir(dir);
    // An unset optional leaves the file out altogether, which gives "not found" errors; that
    // differs from a file that is there but holds no HOSTNAME.
    if (c.environ) t.Write(dir + "environ", *c.environ);
    if (c.cgroup) t.Write(dir + "cgroup", *c.cgroup);
    auto r = ns.getContainerName(pid);
    if (!c.want.empty()) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a good result, nor value() on an error below.
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
      EXPECT_EQ(r.value(), c.want) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name << ": " << r.value();
      EXPECT_NE(r.error().Text().find(c.errSubstr), std::string::npos) << c.name << ": " << r.error().Text();
    }
  }
}

TEST(NetNs, SupportDependsOnKernelAndHostNamespace) {
  TempTree t;
  t.Write("1/ns/net", "");
  // The name itself is valid, so a failure for this process can only come from the support check.
  t.Write("7/environ", std::string("HOSTNAME=0123456789ab\0", 22));
  struct Case {
    const char* release;
    bool enabled;
  };
  // 3.0.0 is the lowest release here that is accepted and 2.6.32 is refused. A release that isn't
  // a version, such as "x", counts as unsupported.
  for (auto c : {Case{"2.6.32-754.el6.x86_64", false}, Case{"3.0.0", true}, Case{"3.10.0-957.el7", true},
                 Case{"6.1.0-13-amd64", true}, Case{"x", false}}) {
    NetNamespaces ns(FixtureOptions(t, c.release));
    // A zero inode doubles as the mark for "no namespace support", so callers need no separate
    // flag.
    EXPECT_EQ(ns.HostNetNamespaceInode() != 0, c.enabled) << c.release;
    auto r = ns.getContainerName(7);
    if (c.enabled) {
      EXPECT_TRUE(r.ok()) << c.release;
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), "no NS support");
    }
  }
  auto o = FixtureOptions(t);
  // A release that can't be read acts like an old kernel: inode 0 and no bindings, without an
  // error reaching the caller.
  o.osRelease = []() -> core::Result<std::string> { return core::Error("open: denied"); };
  NetNamespaces off(o);
  EXPECT_EQ(off.HostNetNamespaceInode(), 0u);
  EXPECT_FALSE(off.getProcessBindingsNS(7, true));
}

TEST(NetNs, OwnNamespaceStandsInForUnreadableHost) {
  TempTree t;
  t.Write("self/ns/net", "");
  struct stat st;
  // A namespace is identified by the inode that stat gives for its ns/net file, so plain files
  // with different inodes can play different namespaces.
  ASSERT_EQ(::stat(t.Path("self/ns/net").c_str(), &st), 0);
  NetNamespaces ns(FixtureOptions(t));
  EXPECT_EQ(ns.HostNetNamespaceInode(), st.st_ino);
  // With neither 1/ns/net nor self/ns/net there is nothing to fall back on, and the inode stays 0.
  TempTree empty;
  NetNamespaces none(FixtureOptions(empty));
  EXPECT_EQ(none.HostNetNamespaceInode(), 0u);
}

// Processes of a fake /proc: 100 and 101 in one container, 200 in the host's namespace, 300 in
// another container, all listening on 127.0.0.1:9042 and 10.0.0.5:9042 (descriptor order: 127 first).
void MakeContainers(const TempTree& t, bool twoInFirst) {
  t.Write("1/ns/net", "");
  auto listener = [&](const std::string& pid, const std::string& env) {
    t.Write(pid + "/environ", env);
    t.Write(pid + "/net/tcp", std::string(qz::testing::kTcpHeader) + TcpRow(0, "0500000A:2352", "0A", 11) +
                                  TcpRow(1, "0100007F:2352", "0A", 12) + TcpRow(2, "0100007F:0050", "01", 13));
    t.Write(pid + "/net/tcp6", qz::testing::kTcp6Header);
    t.Link(pid + "/fd/3", "socket:[12]");
    t.Link(pid + "/fd/4", "socket:[11]");
    t.Link(pid + "/fd/5", "socket:[13]");
  };
  listener("100", std::string("HOSTNAME=0123456789ab\0", 22));
  t.Write("100/ns/net", "a");
  if (twoInFirst) {
    // The capitals are lowered when the name is built, so 100 and 101 both answer to
    // HN=0123456789ab even though their ns/net files have different inodes.
    listener("101", std::string("HOSTNAME=0123456789AB\0", 22));
    t.Write("101/ns/net", "b");
  }
  listener("200", std::string("HOSTNAME=0123456789ab\0", 22));
  t.Link("200/ns/net", "../1/ns/net");
  listener("300", std::string("HOSTNAME=fedcba987654\0", 22));
  t.Write("300/ns/net", "c");
  // An empty environ and no cgroup leave this process without a container name.
  t.Write("1000/environ", "");  // lexical order puts it before 200
  t.Write("1000/ns/net", "d");
  // The scan of the root has to pass over entries that are no process: a name that is not a
  // number, and pid 0.
  t.Write("self", "not a process");
  t.Write("0", "");
}

TEST(NetNs, ProcessBindingsAndMatching) {
  TempTree t;
  MakeContainers(t, false);
  NetNamespaces ns(FixtureOptions(t));
  // Without a host inode the namespace functions give no bindings, and the negative checks below
  // would pass for the wrong reason.
  ASSERT_NE(ns.HostNetNamespaceInode(), 0u);
  EXPECT_EQ(String(ns.getProcessBindingsNS(100, true)), "HN=0123456789ab@(127.0.0.1:9042,10.0.0.5:9042)");
  EXPECT_FALSE(ns.getProcessBindingsNS(200, true));  // the host's namespace
  EXPECT_FALSE(ns.getProcessBindingsNS(999, true));  // no such process
  {
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(ns.getProcessBindingsNS(1000, false));  // container name unknown
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[WARN]"), std::string::npos);
    EXPECT_NE(err.find("Cannot retrieve container name: environ.HOSTNAME not found ; cgroup not found"),
              std::string::npos)
        << err;
    ::testing::internal::CaptureStderr();
    // The second argument silences the warning and leaves the result as it is.
    EXPECT_FALSE(ns.getProcessBindingsNS(1000, true));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  // The wanted list is sorted (10.0.0.5 first), the process lists 127.0.0.1 first: still a match.
  auto wanted = ParseBindings("HN=0123456789ab@(127.0.0.1:9042,10.0.0.5:9042)", true);
  EXPECT_EQ(ns.getBindingsPIDs(wanted), (std::vector<ns_pid>{100}));
  // The wanted addresses may be a subset of what the process listens on; one of its two is enough.
  EXPECT_EQ(ns.getBindingsPIDs(ParseBindings("HN=0123456789ab@(127.0.0.1:9042)", true)), (std::vector<ns_pid>{100}));
  // All the listeners have the same sockets, so it is the container name that picks 300 here.
  EXPECT_EQ(ns.getBindingsPIDs(ParseBindings("HN=fedcba987654@(10.0.0.5:9042)", true)), (std::vector<ns_pid>{300}));
  EXPECT_TRUE(ns.getBindingsPIDs(ParseBindings("HN=0123456789ab@(127.0.0.1:7000)", true)).empty());
  // Host bindings never match a container's process.
  EXPECT_TRUE(ns.getBindingsPIDs(ParseBindings("127.0.0.1:9042", true)).empty());

  // The one match is tried; a fake namespace file cannot be joined, and nothing is joined.
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(ns.SetupNetNamespace(wanted));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Cannot join net namespace of PID 100"), std::string::npos) << err;
  EXPECT_EQ(ns.JoinedNetNamespacePID(), 0u);

  ::testing::internal::CaptureStderr();
  // No process has an LX name, so the search comes back empty and setup reports false with the
  // bindings in the log.
  EXPECT_FALSE(ns.SetupNetNamespace(ParseBindings("LX=web@(127.0.0.1:9042)", true)));
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("SetupNetNamespace cannot match bindings LX=web@(127.0.0.1:9042)"), std::string::npos) << err;

  ::testing::internal::CaptureStderr();
  // Host bindings and absent bindings both succeed quietly with nothing to join. A true result
  // therefore doesn't mean a namespace was joined; JoinedNetNamespacePID tells that.
  EXPECT_TRUE(ns.SetupNetNamespace(ParseBindings("127.0.0.1:9042", true)));
  EXPECT_TRUE(ns.SetupNetNamespace(std::nullopt));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ns.JoinedNetNamespacePID(), 0u);

  // Before any join a pin does nothing.
  ns_inode before = CurrentThreadNetNamespaceInode();
  auto release = ns.SetDefaultNetNamespace();
  EXPECT_EQ(CurrentThreadNetNamespaceInode(), before);
  release();
  EXPECT_EQ(CurrentThreadNetNamespaceInode(), before);
  bool ran = false;
  // The function must run even when nothing was joined, since callers use this wrapper without
  // asking first.
  ns.RunInJoinedNamespace([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(NetNs, TwoMatchingProcessesAreRefused) {
  TempTree t;
  MakeContainers(t, true);
  NetNamespaces ns(FixtureOptions(t));
  auto wanted = ParseBindings("HN=0123456789ab@(10.0.0.5:9042)", true);
  EXPECT_EQ(ns.getBindingsPIDs(wanted), (std::vector<ns_pid>{100, 101}));
  ::testing::internal::CaptureStderr();
  // With two candidates no first one is picked: setup fails, lists both pids and leaves the joined
  // pid at 0.
  EXPECT_FALSE(ns.SetupNetNamespace(wanted));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Bindings HN=0123456789ab@(10.0.0.5:9042) match 2>1 PIDs: [100 101]"), std::string::npos)
      << err;
  EXPECT_EQ(ns.JoinedNetNamespacePID(), 0u);
}

TEST(NetNs, IOStats) {
  struct Case {
    std::string text;
    bool ok;
    // Compared in full, unlike the error part in ContainerNames.
    std::string err;
    ioStats want;
  };
  // One parsed counter is enough for success, and counters not named stay 0. Unknown keys and
  // lines without a key or a value are skipped, but a bad number for a known key fails the whole
  // text, even after a good rchar. 18446744073709551615 is the largest uint64_t; one more is out
  // of range.
  const Case cases[] = {
      {"rchar: 1\nwchar: 2\nsyscr: 3\nsyscw: 4\nread_bytes: 5\nwrite_bytes: 6\ncancelled_write_bytes: 7\n", true, "",
       {1, 2, 3, 4, 5, 6, 7}},
      {"  rchar: 18446744073709551615  \nother: 9\n\nnoise\n: 5\nwchar:\n", true, "", {18446744073709551615ull, 0, 0, 0, 0, 0, 0}},
      {"rchar: 1\nwchar: 2", true, "", {1, 0, 0, 0, 0, 0, 0}},  // the unterminated last line is not read
      {"", false, "failed to parse any IO counters", {}},
      {"nothing here\n", false, "failed to parse any IO counters", {}},
      {"rchar: 1", false, "failed to parse any IO counters", {}},
      {"rchar: x\n", false, "strconv.ParseUint: parsing \"x\": invalid syntax", {}},
      {"rchar: 1\nwchar: -2\n", false, "strconv.ParseUint: parsing \"-2\": invalid syntax", {}},
      {"rchar: 18446744073709551616\n", false, "strconv.ParseUint: parsing \"18446744073709551616\": value out of range", {}},
  };
  for (const auto& c : cases) {
    auto r = parseIOstats(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(r.error().Text(), c.err) << c.text;
      continue;
    }
    const ioStats& s = r.value();
    // Laid out as vectors, a mismatch prints all seven counters at once.
    EXPECT_EQ(std::vector<uint64_t>({s.Rchar, s.Wchar, s.Syscr, s.Syscw, s.ReadBytes, s.WriteBytes, s.CancelledWriteBytes}),
              std::vector<uint64_t>({c.want.Rchar, c.want.Wchar, c.want.Syscr, c.want.Syscw, c.want.ReadBytes,
                                     c.want.WriteBytes, c.want.CancelledWriteBytes}))
        << c.text;
  }
  TempTree t;
  // A missing io file is an error, not a set of zeros.
  EXPECT_FALSE(ReadIOStats(5, t.Root()).ok());
  t.Write("5/io", "syscr: 12\n");
  auto r = ReadIOStats(5, t.Root());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Syscr, 12u);
}

TEST(NetNs, DentCountMatchesListing) {
  TempTree t;
  const int files = 3000;
  t.Mkdir("many");
  for (int i = 0; i < files; i++) {
    // The temporary stream creates an empty file and closes it at the end of the statement, so
    // 3000 descriptors don't pile up.
    std::ofstream(t.Path("many/entry-with-a-longish-name-" + std::to_string(i)));
  }
  int fd = ::open(t.Path("many").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // The expected number is exactly the files made, so the "." and ".." entries must be left out of
  // the count.
  EXPECT_EQ(getDentCount(fd), uint32_t(files));
  // A small buffer reads the same directory in hundreds of batches.
  for (size_t size : {size_t(64), size_t(200), size_t(4096)}) {
    // Each count reads the directory to its end, so the shared descriptor has to be rewound;
    // otherwise the next count would start where the last one stopped.
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    std::vector<char> buf(size);
    EXPECT_EQ(detail::DentCount(fd, buf.data(), buf.size()), uint32_t(files)) << size;
  }
  // A buffer too small for one record is an error: 0.
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  char tiny[16];
  EXPECT_EQ(detail::DentCount(fd, tiny, sizeof tiny), 0u);
  ::close(fd);
  // A bad descriptor also gives 0, so a caller can't tell an error from an empty directory.
  EXPECT_EQ(getDentCount(-1), 0u);

  // A process with 5 open descriptors: both counters agree.
  t.Mkdir("77/fdinfo");
  for (int i = 0; i < 5; i++) t.Write("77/fdinfo/" + std::to_string(i), "pos: 0\n");
  // The flag selects one of two ways to count, and the result must not depend on it, also for a
  // process that doesn't exist (78).
  EXPECT_EQ(getFileDescriptorCount(77, true, t.Root()), 5u);
  EXPECT_EQ(getFileDescriptorCount(77, false, t.Root()), 5u);
  EXPECT_EQ(getFileDescriptorCount(78, true, t.Root()), 0u);
  EXPECT_EQ(getFileDescriptorCount(78, false, t.Root()), 0u);
  // The real descriptors of this process.
  uint32_t self = uint32_t(::getpid());
  // The two counts are taken one after the other, so they agree only while no other thread opens
  // or closes a descriptor in between.
  EXPECT_EQ(getFileDescriptorCount(self, true), getFileDescriptorCount(self, false));
  EXPECT_GE(getFileDescriptorCount(self, true), 3u);
}

}  // namespace
}  // namespace qz::ps
