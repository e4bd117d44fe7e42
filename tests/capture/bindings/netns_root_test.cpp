// As root: a helper process in a network namespace of its own, listening on 127.0.0.1:9042, is
// found by its container name, joined per thread, watched, and captured from.
#include <sys/file.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "capture/devices.h"
#include "capture/netns.h"
#include "capture/sniffer.h"
#include "capture/tcpreader.h"
#include "core/kit/fault.h"

namespace {

// --- The helper: this test program started again with QZ_NETNS_HELPER set. It enters a new
// network namespace, brings lo up, answers "pong:" + request on 127.0.0.1:9042 and writes one
// byte to fd 3 once it listens.
int HelperMain() {
  if (::unshare(CLONE_NEWNET) != 0) return 3;
  int u = ::socket(AF_INET, SOCK_DGRAM, 0);
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (u < 0 || ::ioctl(u, SIOCGIFFLAGS, &ifr) != 0) return 4;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (::ioctl(u, SIOCSIFFLAGS, &ifr) != 0) return 4;
  ::close(u);
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(9042);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(s, 8) != 0) return 5;
  if (::write(3, "k", 1) != 1) return 6;
  ::close(3);
  for (;;) {
    int c = ::accept(s, nullptr, nullptr);
    if (c < 0) continue;
    char buf[512];
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n > 0) {
      std::string reply = "pong:" + std::string(buf, size_t(n));
      (void)!::write(c, reply.data(), reply.size());
      (void)!::read(c, buf, sizeof buf);  // until the client closes
    }
    ::close(c);
  }
}

struct HelperHook {
  HelperHook() {
    if (std::getenv("QZ_NETNS_HELPER") != nullptr) _exit(HelperMain());
  }
} helperHook;

struct Helper {
  pid_t pid = -1;
  int status = -1;  // exit status when it ended early

  // Starts the helper; false when it could not make its namespace.
  bool Start() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(p[1], 3);
      const char* argv[] = {"netns-helper", nullptr};
      const char* envp[] = {"QZ_NETNS_HELPER=1", "HOSTNAME=0123456789AB", "PATH=/usr/bin:/bin", nullptr};
      ::execve("/proc/self/exe", const_cast<char* const*>(argv), const_cast<char* const*>(envp));
      _exit(127);
    }
    ::close(p[1]);
    struct pollfd pf = {p[0], POLLIN, 0};
    char b = 0;
    bool ready = ::poll(&pf, 1, 10000) == 1 && ::read(p[0], &b, 1) == 1;
    ::close(p[0]);
    if (!ready) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      pid = -1;
    }
    return ready;
  }
  void Kill() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      pid = -1;
    }
  }
  ~Helper() { Kill(); }
};

// Connects to 127.0.0.1:9042 of the calling thread's namespace and returns the reply, or ""
// when nothing answers within a few seconds (the host may run a server there that never does).
std::string Exchange(const std::string& msg) {
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (c < 0) return "";
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(9042);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto ready = [c](short events) {
    struct pollfd pf = {c, events, 0};
    return ::poll(&pf, 1, 3000) == 1 && (pf.revents & events) != 0;
  };
  std::string reply;
  int err = 0;
  socklen_t len = sizeof err;
  bool connected = ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ||
                   (errno == EINPROGRESS && ready(POLLOUT) &&
                    ::getsockopt(c, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0);
  if (connected && ::write(c, msg.data(), msg.size()) == ssize_t(msg.size()) && ready(POLLIN)) {
    char buf[512];
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n > 0) reply.assign(buf, size_t(n));
  }
  ::close(c);
  return reply;
}

qz::ps::ns_inode InodeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The namespace inode of every thread of this process named `name`.
std::vector<qz::ps::ns_inode> ThreadsNamed(const std::string& name) {
  std::vector<qz::ps::ns_inode> out;
  DIR* d = ::opendir("/proc/self/task");
  while (struct dirent* e = d ? ::readdir(d) : nullptr) {
    std::string tid = e->d_name;
    if (tid == "." || tid == "..") continue;
    std::ifstream f("/proc/self/task/" + tid + "/comm");
    std::string comm;
    std::getline(f, comm);
    if (comm == name) out.push_back(InodeOf("/proc/self/task/" + tid + "/ns/net"));
  }
  if (d) ::closedir(d);
  return out;
}

struct ExitRecorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> statuses;
};

class NetNsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // The helpers of these tests share one container name: CTest runs tests in parallel
    // processes, so take a machine-wide lock first.
    lock.fd = ::open("/tmp/qz-netns-root-test.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock.fd >= 0) (void)::flock(lock.fd, LOCK_EX);
    if (!helper.Start()) GTEST_SKIP() << "cannot make a network namespace (status " << helper.status << ")";
    qz::ps::NetNamespaces::Options o;
    o.pidPoll = std::chrono::milliseconds(20);
    o.exitDelay = std::chrono::milliseconds(10);
    o.exit = [rec = exits](int s) {
      std::lock_guard<std::mutex> g(rec->mu);
      rec->statuses.push_back(s);
      rec->cv.notify_all();
    };
    ns = std::make_unique<qz::ps::NetNamespaces>(o);
    if (ns->HostNetNamespaceInode() == 0) GTEST_SKIP() << "no namespace support";
  }
  // Declared before the helper, so it is released only after the helper has ended.
  struct FileLock {
    int fd = -1;
    ~FileLock() {
      if (fd >= 0) ::close(fd);
    }
  } lock;
  Helper helper;
  std::shared_ptr<ExitRecorder> exits = std::make_shared<ExitRecorder>();
  std::unique_ptr<qz::ps::NetNamespaces> ns;
};

TEST_F(NetNsRoot, MatchJoinPerThreadAndWatch) {
  using namespace qz;
  const ps::ns_inode own = ps::CurrentThreadNetNamespaceInode();
  const ps::ns_inode theirs = InodeOf("/proc/" + std::to_string(helper.pid) + "/ns/net");
  ASSERT_NE(theirs, 0u);
  ASSERT_NE(theirs, own);

  auto name = ns->getContainerName(ps::ns_pid(helper.pid));
  ASSERT_TRUE(name.ok()) << name.error().Text();
  EXPECT_EQ(name.value(), "HN=0123456789ab");
  EXPECT_EQ(ps::String(ns->getProcessBindingsNS(ps::ns_pid(helper.pid), true)), "HN=0123456789ab@(127.0.0.1:9042)");

  auto wanted = ps::ParseBindings("HN=0123456789ab@(127.0.0.1:9042)", true);
  ASSERT_TRUE(ns->SetupNetNamespace(wanted));
  EXPECT_EQ(ns->JoinedNetNamespacePID(), ps::ns_pid(helper.pid));
  // Joining again the same process is allowed; the own namespace cannot be asked back.
  EXPECT_TRUE(ns->setupNetNamespace(ps::ns_pid(helper.pid), false));
  EXPECT_FALSE(ns->setupNetNamespace(0, false));
  EXPECT_THROW(ns->setupNetNamespace(1, false), core::Fault);

  // Nothing of the start-up join stays behind: this thread, a new thread and the PID watchdog
  // are all in the agent's own namespace.
  EXPECT_EQ(ps::CurrentThreadNetNamespaceInode(), own);
  ps::ns_inode fresh = 0;
  std::thread([&] { fresh = ps::CurrentThreadNetNamespaceInode(); }).join();
  EXPECT_EQ(fresh, own);
  EXPECT_EQ(ThreadsNamed("pidWatchdog"), std::vector<ps::ns_inode>{own});

  // A capture thread pins itself: it sees the helper's namespace, only its lo, and reaches the
  // helper's listener; on release it is back home. Other threads never move.
  ps::ns_inode pinned = 0, after = 0, spawnedAfter = 0;
  std::vector<std::string> names;
  std::string reply;
  // Unique to this run, so the helper's answer cannot be mistaken for another server's.
  const std::string ping = "ping-" + std::to_string(::getpid()) + "-" + std::to_string(own);
  std::thread capture([&] {
    auto release = ns->SetDefaultNetNamespace();
    pinned = ps::CurrentThreadNetNamespaceInode();
    auto ifs = sniffer::ListOsInterfaces();
    if (ifs.ok()) {
      for (const auto& i : ifs.value()) names.push_back(i.Name);
    }
    reply = Exchange(ping);
    release();
    after = ps::CurrentThreadNetNamespaceInode();
    std::thread([&] { spawnedAfter = ps::CurrentThreadNetNamespaceInode(); }).join();
  });
  capture.join();
  EXPECT_EQ(pinned, theirs);
  EXPECT_EQ(names, std::vector<std::string>{"lo"});
  EXPECT_EQ(reply, "pong:" + ping);
  EXPECT_EQ(after, own);
  EXPECT_EQ(spawnedAfter, own);
  EXPECT_EQ(ps::CurrentThreadNetNamespaceInode(), own);
  // The helper's listener is out of reach here (whatever the host runs on 9042).
  EXPECT_NE(Exchange(ping), "pong:" + ping);

  // Listings through the pin run on a thread of their own.
  ps::ns_inode inRun = 0;
  ns->RunInJoinedNamespace([&] { inRun = ps::CurrentThreadNetNamespaceInode(); });
  EXPECT_EQ(inRun, theirs);
  EXPECT_EQ(ps::CurrentThreadNetNamespaceInode(), own);
  EXPECT_THROW(ns->RunInJoinedNamespace([] { core::Panic("inside"); }), core::Fault);

  sniffer::DeviceEnv env = sniffer::SystemDeviceEnv();
  env.inNamespace = [this](const std::function<void()>& fn) { ns->RunInJoinedNamespace(fn); };
  auto dev = sniffer::DenormalizeBindings("0.0.0.0:9042", false, true, "any", env);
  ASSERT_FALSE(dev.Err);
  ASSERT_EQ(dev.Binds.size(), 1u);
  EXPECT_EQ(dev.Binds[0].String(), "127.0.0.1:9042");

  // The helper's end fires the PID watchdog.
  helper.Kill();
  std::unique_lock<std::mutex> l(exits->mu);
  ASSERT_TRUE(exits->cv.wait_for(l, std::chrono::seconds(5), [&] { return !exits->statuses.empty(); }));
  EXPECT_EQ(exits->statuses, std::vector<int>{0});
}

// Records both directions of every connection.
struct Recorded {
  std::mutex mu;
  std::string requests, responses;
};

class RecordingHandler : public qz::sniffer::TcpConnectionHandler {
 public:
  explicit RecordingHandler(std::shared_ptr<Recorded> r) : r_(std::move(r)) {}
  void OnClear() override {}
  void OnConninfo(const qz::sniffer::MetricAgentData*) override {}
  void OnReset() override {}
  qz::sniffer::DecoderResponse OnRequest(qz::core::WallTime, qz::sniffer::TcpReader* rd) override {
    return Take(rd, &Recorded::requests);
  }
  qz::sniffer::DecoderResponse OnResponse(qz::core::WallTime, qz::sniffer::TcpReader* rd) override {
    return Take(rd, &Recorded::responses);
  }

 private:
  qz::sniffer::DecoderResponse Take(qz::sniffer::TcpReader* rd, std::string Recorded::*field) {
    if (rd == nullptr) return qz::sniffer::DecoderDone;
    std::vector<uint8_t> buf(rd->RemainingBytes());
    auto n = rd->Read(buf);
    (void)n;
    std::lock_guard<std::mutex> g(r_->mu);
    (r_.get()->*field).append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return qz::sniffer::DecoderDone;
  }
  std::shared_ptr<Recorded> r_;
};

TEST_F(NetNsRoot, LiveSnifferInsideTheNamespace) {
  using namespace qz;
  ASSERT_TRUE(ns->SetupNetNamespace(ps::ParseBindings("HN=0123456789ab@(127.0.0.1:9042)", true)));
  auto rec = std::make_shared<Recorded>();
  std::mutex mu;
  std::condition_variable cv;
  sniffer::TcpConnectionSniffer::Ptr s;
  std::string openError;
  bool opened = false;
  core::Status runStatus;
  std::thread capture([&] {
    auto release = ns->SetDefaultNetNamespace();
    sniffer::Netdevice lo{"lo", {sniffer::TcpAddr{{127, 0, 0, 1}, 9042}}, true, std::nullopt};
    auto made = sniffer::TcpConnectionSniffer::NewTcpConnectionSniffer(
        lo, 1 << 20, 65535, 10, false, 0, 0, true, 0, nullptr,
        [rec] { return std::make_unique<RecordingHandler>(rec); });
    {
      std::lock_guard<std::mutex> g(mu);
      opened = true;
      if (made.ok()) {
        s = made.value();
        s->netnsPin = [] { return std::function<void()>([] {}); };  // this thread is pinned already
      } else {
        openError = made.error().Text();
      }
    }
    cv.notify_all();
    if (made.ok()) runStatus = made.value()->Run(16);
    release();
  });
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return opened; });
  }
  if (!s) {
    capture.join();
    FAIL() << openError;
  }
  std::string reply;
  ns->RunInJoinedNamespace([&] { reply = Exchange("query-in-namespace"); });
  EXPECT_EQ(reply, "pong:query-in-namespace");
  bool seen = false;
  for (int i = 0; i < 500 && !seen; i++) {
    {
      std::lock_guard<std::mutex> g(rec->mu);
      seen = rec->requests == "query-in-namespace" && rec->responses == "pong:query-in-namespace";
    }
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  s->handle->BreakLoop();
  capture.join();
  EXPECT_TRUE(runStatus.ok());
  std::lock_guard<std::mutex> g(rec->mu);
  EXPECT_EQ(rec->requests, "query-in-namespace");
  EXPECT_EQ(rec->responses, "pong:query-in-namespace");
}

}  // namespace
