// Inter-agent links over real Unix sockets in a temporary directory: dialling and accepting,
// the routines' answers, stopping, the passive side's socket file, and the hardening (a body
// fault, a full backlog, a peer that accepts and closes, peer credentials).
#include "core/links/links.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "common/subprocess.h"
#include "core/log/log_test_util.h"
#include "core/kit/task.h"

namespace qz::common {
namespace {

using namespace std::chrono_literals;

// Gives an empty string for success, so one comparison can tell both that a call failed and with
// which text.
std::string ErrText(const core::Status& s) { return s.ok() ? "" : s.error().Text(); }

// Keeps each status report as "name:status" and drops the third argument. The link reports from
// its own task while the test reads, hence the mutex. The function from Fn() holds a plain pointer
// to this object, so the sink has to outlive the link.
class Sink {
 public:
  StatusSink Fn() {
    return [this](const std::string& name, const std::string& status, const std::string&) {
      std::lock_guard<std::mutex> g(mu_);
      entries_.push_back(name + ":" + status);
    };
  }
  // Hands out a copy, so callers can walk the entries without the lock while new ones arrive.
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> g(mu_);
    return entries_;
  }
  // Matches the whole entry, so name and status both have to agree: "link:OK" does not count
  // "passive:OK".
  int Count(const std::string& e) {
    auto v = Entries();
    return static_cast<int>(std::count(v.begin(), v.end(), e));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

// Pauses counted, each cut to 1 ms so that retry loops run fast.
struct FastSleep {
  std::atomic<int> pauses{0};
  std::atomic<int> longPauses{0};  // asked for 250 ms
  // The environment captures `this`, so this object has to live until the link has completed.
  LinkEnv Env() {
    LinkEnv e;
    // Waiting on the channel instead of sleeping lets a stop cut even this short pause. What is
    // received is dropped, so a value sent there would be used up here; the tests with this
    // environment stop the link by closing the channel, which stays visible afterwards.
    e.sleep = [this](core::Duration d, SignalChan& exit) {
      ++pauses;
      if (d >= 250ms) ++longPauses;
      (void)exit.RecvFor(1ms);
    };
    return e;
  }
};

// Polls `f` every 2 ms up to the limit. `f` runs repeatedly, so it has to bear being called again.
template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One more try after the deadline: a condition that came true during the last sleep, or while
  // this thread was held up, still counts.
  return f();
}

// A peer that accepts in a task of its own and keeps every connection.
class Peer {
 public:
  // The socket listens before the thread starts, so a dial made once the constructor has returned
  // does not race with the setup. A failure throws because gtest's fatal assertions cannot be used
  // in a constructor.
  explicit Peer(const std::string& path, bool closeAtOnce = false) {
    auto l = Listener::Listen(path);
    if (!l.ok()) throw std::runtime_error(l.error().Text());
    l_ = std::move(l.value());
    th_ = std::thread([this, closeAtOnce] {
      for (;;) {
        auto c = l_->Accept();
        // The only way out of the loop, and so the way the destructor ends the thread.
        if (!c.ok()) return;
        // A connection closed here is still stored below, so Count() tells how many dials were
        // accepted in either mode.
        if (closeAtOnce) c.value()->Close();
        std::lock_guard<std::mutex> g(mu_);
        conns_.push_back(c.value());
      }
    });
  }
  // The listener is closed before the join: the thread leaves its loop only when Accept fails, so
  // the other order would wait on a thread still accepting.
  ~Peer() {
    l_->Close();
    th_.join();
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(mu_);
    return conns_.size();
  }
  // Throws when connection `i` has not been accepted yet, so wait for Count() first.
  std::shared_ptr<Conn> At(size_t i) {
    std::lock_guard<std::mutex> g(mu_);
    return conns_.at(i);
  }

 private:
  std::unique_ptr<Listener> l_;
  std::thread th_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> conns_;
};

// A routine that records its calls and answers as told once its quit signal closes or its
// answer is released.
struct Routine {
  std::atomic<int> calls{0};
  std::atomic<int> quits{0};
  std::mutex mu;
  // One entry per call, in call order, guarded by `mu`. Holding the pointers keeps the old
  // connections alive, so a test can ask whether the first one was closed after the link moved on.
  std::vector<std::shared_ptr<Conn>> conns;
  std::vector<std::shared_ptr<SignalChan>> quitChans;
  // Shared by all calls of the routine, and each value releases one call. The 16 places let a test
  // send an answer without waiting for the routine to take it.
  std::shared_ptr<core::Chan<int>> answers = std::make_shared<core::Chan<int>>(16);
  // The answer given when the quit signal, not a released value, ends the wait.
  int onQuit = CommFuncRestart;

  CommFunc Fn() {
    return [this](std::shared_ptr<Conn> c, std::shared_ptr<SignalChan> quit) {
      {
        std::lock_guard<std::mutex> g(mu);
        conns.push_back(c);
        quitChans.push_back(quit);
      }
      // Raised after the connection and signal are stored, so a test that has seen `calls == 1`
      // can read `conns[0]` and `quitChans[0]`.
      ++calls;
      int answer = onQuit;
      core::Select sel;
      bool quitted = false;
      sel.Recv(*quit, [&](std::optional<std::monostate>) { quitted = true; });
      // A released value replaces the default; if the channel were closed, `a` would be empty and
      // the answer would stay `onQuit`.
      sel.Recv(*answers, [&](std::optional<int> a) {
        if (a) answer = *a;
      });
      sel.Wait();
      if (quitted) ++quits;
      // The cast lets a test send a value outside the named codes, as the row with 7 in
      // AnswersTable does.
      return static_cast<CommFuncExitcode>(answer);
    };
  }
};

// With nothing to run, the completion is already closed when ConnectAgents returns, and not even
// "Started" is reported.
TEST(Links, NoRoutinesCompleteAtOnce) {
  Sink sink;
  auto h = ConnectAgents("/nonexistent/ipc", "x", true, nullptr, {}, sink.Fn());
  EXPECT_TRUE(h.exitCompleted->IsClosed());
  EXPECT_TRUE(sink.Entries().empty());
}

// The fixture's `sink_` holds captured log lines; the local `sink` in the test below collects
// status reports.
class LinkLog : public qz::testing::LogFixture {};

TEST_F(LinkLog, ActiveWithoutPeerRetriesAndWarnsEvery240thFailure) {
  testutil::TempDir dir;
  Sink sink;
  FastSleep sleep;
  Routine r;
  auto h = ConnectAgents(dir / "ipc", "connectToMetrics", true, nullptr, {r.Fn()}, sink.Fn(), sleep.Env());
  // The link goes on dialling until the stop arrives, so the total may pass 500. The warning count
  // stays at 2 as long as it remains under 720, where a third would be due.
  ASSERT_TRUE(Eventually([&] { return sink.Count("connectToMetrics:Error") >= 500; }, 20s));
  h.exitRequest->Close();
  ASSERT_TRUE(h.exitCompleted->RecvFor(5s).status == core::RecvStatus::kClosed);
  auto lines = sink_->Lines();
  int warns = 0;
  for (auto& l : lines) {
    if (l.find("error dialing connection: dial unix " + dir / "ipc" + ": connect: no such file or directory") !=
        std::string::npos) {
      ++warns;
    }
  }
  EXPECT_EQ(warns, 2);  // the 240th and the 480th
  // At least one long pause was asked for per failure, though FastSleep cut each to 1 ms.
  EXPECT_GE(sleep.longPauses.load(), 500);
  auto e = sink.Entries();
  EXPECT_EQ(e.front(), "connectToMetrics:Started");
  EXPECT_EQ(e.back(), "connectToMetrics:Exited");
  EXPECT_EQ(r.calls.load(), 0);
}

// The routines' answers on a live connection.
TEST(Links, AnswersTable) {
  // A and B run on one connection; each row releases A and perhaps B. In the "exit" row A answers
  // CommFuncExit, B is told to quit and answers CommFuncRestart, and the link still ends: the exit
  // outweighs B's restart. In the "done, others go on" row A finishes alone and the connection
  // stays up for B.
  struct Case {
    const char* name;
    int answerA;          // what routine A answers when released
    bool releaseB;        // B then answers 1 as well
    bool wantRedial;      // a second connection follows
    bool wantEnd;         // the link ends by itself
    bool wantBQuit;       // B was told to quit
  } cases[] = {
      {"restart", CommFuncRestart, false, true, false, true},
      {"done, others go on", CommFuncDone, false, false, false, false},
      {"done by all ends the link", CommFuncDone, true, false, true, false},
      {"exit", CommFuncExit, false, false, true, true},
      {"other values exit", 7, false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    Peer peer(dir / "ipc");
    Sink sink;
    FastSleep sleep;
    Routine a, b;
    b.onQuit = CommFuncRestart;
    auto h = ConnectAgents(dir / "ipc", "link", true, nullptr, {a.Fn(), b.Fn()}, sink.Fn(), sleep.Env());
    // Both routines have to be running before an answer is released, or the comparison of their
    // connections and signals would read entries not yet stored.
    ASSERT_TRUE(Eventually([&] { return a.calls == 1 && b.calls == 1; }));
    {
      // Both run on the same connection with the same quit signal.
      std::lock_guard<std::mutex> g1(a.mu), g2(b.mu);
      EXPECT_EQ(a.conns[0], b.conns[0]);
      EXPECT_EQ(a.quitChans[0], b.quitChans[0]);
    }
    EXPECT_EQ(sink.Count("link:OK"), 1);
    a.answers->Send(c.answerA);
    if (c.releaseB) b.answers->Send(CommFuncDone);
    if (c.wantRedial) {
      // The peer's count is awaited too, because a dial can complete before the peer's Accept has
      // returned and stored the connection.
      ASSERT_TRUE(Eventually([&] { return peer.Count() == 2 && a.calls == 2 && b.calls == 2; }));
      std::lock_guard<std::mutex> g(a.mu);
      EXPECT_TRUE(a.conns[0]->Closed());
    }
    if (c.wantEnd) {
      EXPECT_EQ(h.exitCompleted->RecvFor(5s).status, core::RecvStatus::kClosed);
      EXPECT_EQ(sink.Count("link:Exited"), 1);
    } else {
      // That the link does not end can only be watched for a while; 50 ms gives a wrong end time
      // to show.
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(h.exitCompleted->IsClosed());
    }
    // Read before the stop below, which would tell a still running B to quit and blur the rows
    // where it should have been left alone.
    EXPECT_EQ(b.quits.load() > 0, c.wantBQuit);
    if (!c.wantRedial) {
      EXPECT_EQ(a.calls.load(), 1);
      EXPECT_TRUE(Eventually([&] { return peer.Count() == 1; }));
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(peer.Count(), 1u);
    }
    // In the rows where the link has already ended, this late stop must change nothing:
    // "link:Exited" stays at one.
    h.exitRequest->Close();
    EXPECT_EQ(h.exitCompleted->RecvFor(5s).status, core::RecvStatus::kClosed);
    EXPECT_EQ(sink.Count("link:Exited"), 1);
  }
}

TEST(Links, StopWhileConnectedClosesTheConnectionAndTellsTheRoutines) {
  testutil::TempDir dir;
  Peer peer(dir / "ipc");
  Sink sink;
  Routine a;
  auto h = ConnectAgents(dir / "ipc", "link", true, nullptr, {a.Fn()}, sink.Fn());
  ASSERT_TRUE(Eventually([&] { return a.calls == 1; }));
  h.exitRequest->Close();
  EXPECT_EQ(h.exitCompleted->RecvFor(5s).status, core::RecvStatus::kClosed);
  // Read right after completion without polling, so this also demands that the routine has
  // returned before the link reports itself complete.
  EXPECT_EQ(a.quits.load(), 1);
  {
    std::lock_guard<std::mutex> g(a.mu);
    EXPECT_TRUE(a.conns[0]->Closed());
  }
  // The peer sees the end of the stream. Our dial can complete before the peer's accept
  // returned, so wait for the peer to hold the connection.
  ASSERT_TRUE(Eventually([&] { return peer.Count() == 1; }));
  char b;
  EXPECT_EQ(ErrText(peer.At(0)->Read(&b, 1).err), "EOF");
  EXPECT_EQ(sink.Entries().back(), "link:Exited");
}

TEST(Links, StopBetweenFailedDialsStartsNoRoutine) {
  testutil::TempDir dir;
  Sink sink;
  Routine a;
  // Real pauses: the stop comes while the link waits.
  auto h = ConnectAgents(dir / "ipc", "link", true, nullptr, {a.Fn()}, sink.Fn());
  ASSERT_TRUE(Eventually([&] { return sink.Count("link:Error") >= 1; }));
  auto t0 = std::chrono::steady_clock::now();
  // Sends a value where the other tests close the channel: either has to stop the link.
  h.exitRequest->Send(std::monostate{});
  EXPECT_EQ(h.exitCompleted->RecvFor(5s).status, core::RecvStatus::kClosed);
  // The bound lies below the 250 ms pause, so a link that slept its pause out would miss it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);  // the pause ends at once
  EXPECT_EQ(a.calls.load(), 0);
}

// The pause depends on the time since the dial, read from the fake clock. The first restart comes
// at 0 s and costs one long pause; the second comes 2 s after its dial and costs none, so the
// count stays at 1.
TEST(Links, QuickRestartGetsThePauseButALongConnectionDoesNot) {
  testutil::TempDir dir;
  Peer peer(dir / "ipc");
  core::FakeClock clock;
  FastSleep sleep;
  LinkEnv env = sleep.Env();
  // The environment holds a bare pointer, so the clock has to outlive the link; the test waits for
  // completion before it returns.
  env.clock = &clock;
  Routine a;
  auto h = ConnectAgents(dir / "ipc", "", true, nullptr, {a.Fn()}, {}, env);
  ASSERT_TRUE(Eventually([&] { return a.calls == 1; }));
  a.answers->Send(CommFuncRestart);  // at once: within 1 s of the dial
  ASSERT_TRUE(Eventually([&] { return a.calls == 2; }));
  EXPECT_EQ(sleep.longPauses.load(), 1);
  // Moved only after the second call is seen, so the second dial is already stamped. Moved
  // earlier, the clock could run ahead of that dial and the connection would look new.
  clock.Advance(2s);
  a.answers->Send(CommFuncRestart);  // after 2 s: dialled again without a pause
  ASSERT_TRUE(Eventually([&] { return a.calls == 3; }));
  EXPECT_EQ(sleep.longPauses.load(), 1);
  h.exitRequest->Close();
  EXPECT_EQ(h.exitCompleted->RecvFor(5s).status, core::RecvStatus::kClosed);
}

TEST(Links, PeerThatAcceptsAndClosesCannotMakeUsSpin) {
  testutil::TempDir dir;
  Peer peer(dir / "ipc", true);
  // A routine that reads until its connection ends.
  CommFunc reader = [](std::shared_ptr<Conn> c, std::shared_ptr<SignalChan>) {
    char b[16];
    // The read fails as soon as the peer has closed, so the routine asks for a restart at once and
    // only the link's own pause slows the redials.
    while (c->Read(b, sizeof b).err.ok()) {
    }
    return CommFuncRestart;
  };
  auto h = ConnectAgents(dir / "ipc", "", true, nullptr, {reader});
  std::this_thread::sleep_for(1s);
  h.exitRequest->Close();
  EXPECT_EQ(h.exitCompleted->RecvFor(5s).status, core::RecvStatus::kClosed);
  // At least two shows that the link does dial again. At one dial per 250 ms, one second holds
  // dials at about 0, 250, 500, 750 and 1000 ms, which makes five and leaves one to spare.
  EXPECT_GE(peer.Count(), 2u);
  EXPECT_LE(peer.Count(), 6u);  // one dial per 250 ms
}

TEST(Links, FullBacklogIsAFailedDialWithinTheDeadline) {
  testutil::TempDir dir;
  std::string path = dir / "ipc";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  strcpy(sa.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(fd, 0), 0);  // never accepts
  std::vector<int> fillers;
  // Non-blocking connects use up the backlog until one fails, which on Linux is how a full Unix
  // socket answers them. 64 is just a ceiling for the loop.
  for (int i = 0; i < 64; ++i) {
    int c = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(c);
      break;
    }
    fillers.push_back(c);
  }
  auto t0 = std::chrono::steady_clock::now();
  // A plain blocking connect would wait for room that does not come; the 300 ms limit has to turn
  // that into an error. The 2 s checked below leaves slack for a loaded machine.
  auto r = DialUnix(path, 300ms);
  EXPECT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // EXPECT_FALSE does not end the test, so the error is read only when there is one.
  if (!r.ok()) {
    EXPECT_NE(r.error().Text().find("resource temporarily unavailable"), std::string::npos) << r.error().Text();
  }

  Sink sink;
  Routine a;
  // The same failure seen through a link: it has to surface as an "Error" status, and no routine
  // may start.
  auto h = ConnectAgents(path, "link", true, nullptr, {a.Fn()}, sink.Fn());
  ASSERT_TRUE(Eventually([&] { return sink.Count("link:Error") >= 1; }, 5s));
  h.exitRequest->Close();
  EXPECT_EQ(h.exitCompleted->RecvFor(5s).status, core::RecvStatus::kClosed);
  EXPECT_EQ(a.calls.load(), 0);
  // The fillers stay open until the link has completed, so they hold the backlog through both
  // halves of the test.
  for (int c : fillers) close(c);
  close(fd);
}

TEST(Links, BodyFaultRestartsTheBodyAndCompletesOnce) {
  testutil::TempDir dir;
  Peer peer(dir / "ipc");
  Sink rec;
  std::atomic<int> oks{0};
  // The first "OK" raises a fault inside the body, as a check-in after exit would.
  StatusSink sink = [&](const std::string& n, const std::string& s, const std::string& t) {
    rec.Fn()(n, s, t);
    // The counter moves only on "OK", so just the first one throws. The report is recorded before
    // the throw and so shows up in `rec` either way.
    if (s == "OK" && oks++ == 0) throw core::Fault("checkin OK for exited link");
  };
  Routine a;
  auto h = ConnectAgents(dir / "ipc", "link", true, nullptr, {a.Fn()}, sink);
  // Two starts but a single call: the fault struck before the first body had started its routine,
  // and the second body ran it.
  ASSERT_TRUE(Eventually([&] { return a.calls == 1 && rec.Count("link:Started") == 2; }));
  // The failed body also reported its exit, while the completion stays open because the link as a
  // whole goes on.
  EXPECT_EQ(rec.Count("link:Exited"), 1);
  EXPECT_FALSE(h.exitCompleted->IsClosed());
  EXPECT_TRUE(Eventually([&] { return peer.Count() == 2; }));
  h.exitRequest->Close();
  EXPECT_EQ(h.exitCompleted->RecvFor(5s).status, core::RecvStatus::kClosed);
  // One exit for each of the two bodies.
  EXPECT_EQ(rec.Count("link:Exited"), 2);
}

TEST(Links, StarterRunsTheBodyAndTheCompletionFollowsIt) {
  testutil::TempDir dir;
  Peer peer(dir / "ipc");
  std::atomic<int> started{0};
  Starter starter = [&](std::function<void()> body) {
    ++started;
    // The body runs in a task that the test starts, not the link; completion still has to follow
    // when that body ends.
    core::Go("test-starter", body);
  };
  Routine a;
  auto h = ConnectAgents(dir / "ipc", "", true, starter, {a.Fn()});
  ASSERT_TRUE(Eventually([&] { return a.calls == 1; }));
  a.answers->Send(CommFuncExit);
  EXPECT_EQ(h.exitCompleted->RecvFor(5s).status, core::RecvStatus::kClosed);
  EXPECT_EQ(started.load(), 1);
}

TEST(Links, PassiveOwnsTheSocketFile) {
  testutil::TempDir dir;
  // Neither "run" nor "agent" exists yet, so the link has to create both levels before it can
  // bind.
  std::string sub = dir / "run/agent";
  std::string path = sub + "/ipc";
  Sink sink;
  Routine a;
  auto h = ConnectAgents(path, "passive", false, nullptr, {a.Fn()}, sink.Fn());
  // The file appears at bind, before the socket listens: a dial may be refused until then.
  core::Result<std::shared_ptr<Conn>> c1 = core::Error("not dialled");
  // The successful dial stays in `c1`, which remains open as the first peer and is read again
  // further down.
  ASSERT_TRUE(Eventually([&] { return (c1 = DialUnix(path)).ok(); }));
  struct stat st {};
  ASSERT_EQ(stat(sub.c_str(), &st), 0);
  // The mask can be read only by setting it, so it is put back at once.
  mode_t mask = umask(0);
  umask(mask);
  // The directory mode follows the mask: 0755 with mask 022 stays 0755, with 077 it becomes 0700.
  // The socket's 0700 below is expected whatever the mask.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_TRUE(Eventually([&] { return a.calls == 1; }));
  // A second peer replaces the first: its routines return, then run on the new connection.
  auto c2 = DialUnix(path);
  ASSERT_TRUE(c2.ok());
  ASSERT_TRUE(Eventually([&] { return a.calls == 2; }));
  // Just the first call was told to quit; the second is still running on the new connection.
  EXPECT_EQ(a.quits.load(), 1);
  char b;
  // The replaced peer sees the end of its stream, so its connection was closed and not merely left
  // unused.
  EXPECT_EQ(ErrText(c1.value()->Read(&b, 1).err), "EOF");
  EXPECT_EQ(sink.Count("passive:OK"), 2);

  h.exitRequest->Close();
  EXPECT_EQ(h.exitCompleted->RecvFor(5s).status, core::RecvStatus::kClosed);
  EXPECT_NE(access(path.c_str(), F_OK), 0);  // removed at the end
}

// The leftover is a regular file, not even a socket. Binding to a path that exists fails, so the
// link has to remove it first.
TEST(Links, PassiveRemovesAStaleSocketFile) {
  testutil::TempDir dir;
  std::string path = dir / "ipc";
  { std::ofstream(path) << "stale"; }
  Routine a;
  auto h = ConnectAgents(path, "", false, nullptr, {a.Fn()});
  // Waiting for the file to exist would not do, since the stale one already does; the type shows
  // that it was replaced.
  ASSERT_TRUE(Eventually([&] {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }));
  core::Result<std::shared_ptr<Conn>> c = core::Error("not dialled");
  EXPECT_TRUE(Eventually([&] { return (c = DialUnix(path)).ok(); }));  // listening follows the bind
  ASSERT_TRUE(Eventually([&] { return a.calls == 1; }));
  h.exitRequest->Close();
  EXPECT_EQ(h.exitCompleted->RecvFor(5s).status, core::RecvStatus::kClosed);
}

TEST(LinksDeathTest, PassiveRefusesAPathWithoutDirectory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Routine a;
  // A bare name, the root and the current directory: none of them names a directory of the
  // socket's own.
  for (const char* path : {"ipc", "/ipc", "./ipc"}) {
    // The sleep leaves time for the process to end even if the refusal comes from another task. If
    // the path were accepted, the statement would return and the expectation fail.
    EXPECT_EXIT(
        {
          ConnectAgents(path, "", false, nullptr, {a.Fn()});
          std::this_thread::sleep_for(5s);
        },
        ::testing::ExitedWithCode(1), std::string("invalid socket path ") + path)
        << path;
  }
}

TEST(Sockets, DialErrors) {
  // The path has 125 characters, more than the 108 bytes that `sun_path` holds on Linux. The
  // expected text has no "connect:" part, unlike the missing file below.
  std::string tooLong = "/tmp/" + std::string(120, 'x');
  auto r = DialUnix(tooLong);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "dial unix " + tooLong + ": socket path too long");
  testutil::TempDir dir;
  auto gone = DialUnix(dir / "none");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Text(), "dial unix " + dir / "none" + ": connect: no such file or directory");
}

TEST(Sockets, WriteToAGonePeerIsAnErrorNotSigpipe) {
  // Under the default action, a SIGPIPE would kill the test process, so getting an error back
  // shows that the write raised no signal.
  signal(SIGPIPE, SIG_DFL);
  testutil::TempDir dir;
  auto l = Listener::Listen(dir / "s");
  ASSERT_TRUE(l.ok());
  auto c = DialUnix(dir / "s");
  ASSERT_TRUE(c.ok());
  auto s = l.value()->Accept();
  ASSERT_TRUE(s.ok());
  s.value().reset();  // the peer goes away
  std::string big(1 << 16, 'x');
  common::IoResult w;
  // Stops at the first error; ten rounds of 64 KiB bound the loop should the first writes still
  // succeed.
  for (int i = 0; i < 10 && w.err.ok(); ++i) w = c.value()->Write(big.data(), big.size());
  EXPECT_FALSE(w.err.ok());
  EXPECT_EQ(ErrText(w.err), "write: broken pipe");
}

TEST(Sockets, StalledReaderTimesOutAWrite) {
  testutil::TempDir dir;
  auto l = Listener::Listen(dir / "s");
  ASSERT_TRUE(l.ok());
  auto c = DialUnix(dir / "s");
  ASSERT_TRUE(c.ok());
  auto s = l.value()->Accept();  // never reads
  ASSERT_TRUE(s.ok());
  // 1 MiB is meant to exceed what the socket buffers take, so the write has to stall part way.
  std::string big(1 << 20, 'x');
  auto t0 = std::chrono::steady_clock::now();
  auto w = c.value()->Write(big.data(), big.size(), 200ms);
  EXPECT_EQ(ErrText(w.err), "write: i/o timeout");
  // A timed-out write still tells how many bytes went out, so the count lies strictly between zero
  // and the full size.
  EXPECT_GT(w.n, 0u);
  EXPECT_LT(w.n, big.size());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(Sockets, PeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  testutil::TempDir dir;
  // The other user has to create its socket file in this directory, which takes write permission.
  chmod(dir.Path().c_str(), 0777);
  std::string path = dir / "other";
  testutil::Subprocess peer({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                             "import socket,sys,time\n"
                             "s=socket.socket(socket.AF_UNIX,socket.SOCK_STREAM)\n"
                             "s.bind(sys.argv[1]);s.listen(8);print('ready',flush=True)\n"
                             "c=s.accept();time.sleep(5)\n",
                             path});
  // The script prints "ready" after listen, so the dial below meets a listening socket and fails
  // on the credentials, not on a refused connect.
  ASSERT_TRUE(peer.WaitFor("ready"));
  auto r = DialUnix(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "dial unix " + path + ": peer credentials refused (uid 65534)");
}

TEST(Links, PassiveRefusesAPeerOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  testutil::TempDir dir;
  // The other user needs to pass through the directory to reach the socket but not to write in it,
  // so 0755 is enough here.
  chmod(dir.Path().c_str(), 0755);
  std::string path = dir / "ipc";
  Sink sink;
  Routine a;
  auto h = ConnectAgents(path, "passive", false, nullptr, {a.Fn()}, sink.Fn());
  ASSERT_TRUE(Eventually([&] { return access(path.c_str(), F_OK) == 0; }));
  // The peer retries while the socket is still owner-only or not yet listening: the link sets
  // 0700 after its bind, so a single chmod made too early would be undone.
  testutil::Subprocess peer({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                             "import socket,sys,time\n"
                             "for _ in range(1000):\n"
                             "  s=socket.socket(socket.AF_UNIX,socket.SOCK_STREAM)\n"
                             "  try: s.connect(sys.argv[1]); break\n"
                             "  except (PermissionError, ConnectionRefusedError): s.close(); time.sleep(0.01)\n"
                             "else: sys.exit('never connected')\n"
                             "print('connected',flush=True);time.sleep(5)\n",
                             path});
  // Each round opens the mode again and then waits 20 ms for the peer, so a round that comes
  // before the link's own chmod is made good by the next.
  ASSERT_TRUE(Eventually(
      [&] {
        chmod(path.c_str(), 0777);  // let the other user reach the socket at all
        return peer.WaitFor("connected", false, nullptr, 20ms);
      },
      10s));
  // The peer's connect succeeds, so the refusal has to come from the link: it reports "Error", and
  // the checks below show that neither "OK" nor a routine call came of it.
  ASSERT_TRUE(Eventually([&] { return sink.Count("passive:Error") >= 1; }));
  EXPECT_EQ(a.calls.load(), 0);
  EXPECT_EQ(sink.Count("passive:OK"), 0);
  h.exitRequest->Close();
  EXPECT_EQ(h.exitCompleted->RecvFor(5s).status, core::RecvStatus::kClosed);
}

}  // namespace
}  // namespace qz::common
