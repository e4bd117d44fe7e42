// The binary with standard output or error on a pipe: one whose reader went away, and one that
// is full and never read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "agent/binary/harness.h"

namespace qz::agenttest {
namespace {

class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      r_ = fds[0];
      w_ = fds[1];
    }
  }
  ~Pipe() {
    if (r_ >= 0) close(r_);
    if (w_ >= 0) close(w_);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int WriteEnd() const { return w_; }
  // The reader goes away: every write fails with EPIPE (and raises SIGPIPE).
  void CloseReader() {
    close(r_);
    r_ = -1;
  }
  // Fills the pipe to the brim, so that the next write blocks. True when it is full.
  bool Fill() {
    int fl = fcntl(w_, F_GETFL);
    fcntl(w_, F_SETFL, fl | O_NONBLOCK);
    static const std::vector<char> chunk(4096, 'x');
    ssize_t n;
    while ((n = write(w_, chunk.data(), chunk.size())) > 0) {
    }
    bool full = n < 0 && errno == EAGAIN;
    // One byte more, in case the last chunk did not fit but a smaller write would.
    while (write(w_, chunk.data(), 1) == 1) {
    }
    fcntl(w_, F_SETFL, fl);
    return full;
  }

 private:
  int r_ = -1, w_ = -1;
};

std::vector<std::string> DumpRun(const Rig& rig) {
  return {"--log-type=stderr",         "--fetch-config=false", "--dry-run",
          "--lock-dir=" + rig.lockDir, "--run-dir=" + rig.runDir, "--host-id=42",
          std::string("--api-token=") + kToken, "--binding=127.0.0.1:19142",
          "--dump-file=" + Fixture("cql-v4-none.pcap")};
}

std::vector<std::string> With(std::vector<std::string> base, const std::vector<std::string>& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// Usage and version output to a reader that left, and a whole run whose log (standard error)
// lost its reader: the process ends with its own status, never by SIGPIPE (141).
TEST(AgentBinary, ReaderThatWentAwayNeverEndsTheProcess) {
  Rig rig(false);
  const auto run = DumpRun(rig);
  struct Case {
    const char* name;
    int brokenFd;  // 1 or 2
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {"help", 1, {"--help"}, 0},
      {"version", 1, {"--version"}, 0},
      {"help-json", 1, {"--help-json"}, 0},
      {"help-secret", 1, {"--help-secret", "--host-id=1"}, 0},
      {"build-version", 1, {"--build-version", "--host-id=1"}, 0},
      {"license", 1, {"--license", "--host-id=1"}, 0},
      // A capture-file run logs at INFO from start to "exiting main".
      {"whole run", 2, run, 0},
      {"FATAL line", 2, With(run, {"--max-conn=abc"}), 1},
      {"Fatalln line", 2, With(run, {"--proxy-uri=ftp://proxy:21"}), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe broken;
    broken.CloseReader();
    const std::string sink = rig.dir / (std::string(c.name) + ".other");
    int other = open(sink.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(other, 0);
    auto child = c.brokenFd == 1 ? rig.StartRaw(c.args, broken.WriteEnd(), other)
                                 : rig.StartRaw(c.args, other, broken.WriteEnd());
    close(other);
    ASSERT_TRUE(child->Started());
    EXPECT_EQ(child->Wait(Seconds(30)), c.status) << Slurp(sink);
  }
}

// Every fatal exit arms its 5-second guard before it writes: with standard error full and never
// read, each still ends with its status in bounded time.
TEST(AgentBinary, FatalExitsEndWhenStandardErrorIsFull) {
  Rig rig(false);
  const auto run = DumpRun(rig);
  const std::string plainFile = rig.dir / "plain";
  WriteFile(plainFile, "");
  const std::string badConf = rig.dir / "broken.conf";
  WriteFile(badConf, "{\"max-conn\": 10,\n");
  // Another instance holds the lock of host 42.
  const std::string heldDir = rig.dir / "held";
  std::filesystem::create_directories(heldDir);
  std::filesystem::permissions(heldDir, std::filesystem::perms(0755));
  int held = open((heldDir + "/qz-cstar-query_42").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {"bad option value", With(run, {"--max-conn=abc"}), 1},
      {"broken configuration file", With(run, {"--config-file=" + badConf}), 1},
      {"missing host-id", {"--api-token=x", "--binding=127.0.0.1:1"}, 1},
      {"illegal log type", With(run, {"--log-type=bogus"}), 1},
      {"log file cannot be opened", With(run, {"--log-type=file", "--log-dir=" + plainFile + "/sub"}), 1},
      {"lock directory cannot be made", With(run, {"--lock-dir=" + plainFile + "/sub"}), 1},
      {"lock held", With(run, {"--lock-dir=" + heldDir}), 5},
      {"missing api-token", {"--host-id=42", "--binding=127.0.0.1:1", "--dump-file=/dev/null"}, 3},
      {"bad proxy", With(run, {"--proxy-uri=ftp://proxy:21"}), 4},
  };
  // All at once: each waits out its guard.
  std::vector<std::unique_ptr<Pipe>> pipes;
  std::vector<std::unique_ptr<Child>> children;
  const auto start = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    pipes.push_back(std::make_unique<Pipe>());
    ASSERT_TRUE(pipes.back()->Fill()) << c.name;
    int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    children.push_back(rig.StartRaw(c.args, out, pipes.back()->WriteEnd()));
    close(out);
    ASSERT_TRUE(children.back()->Started()) << c.name;
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Seconds left = Seconds(15) - (std::chrono::steady_clock::now() - start);
    EXPECT_EQ(children[i]->Wait(left > Seconds(0) ? left : Seconds(0)), cases[i].status)
        << "-1: still running 15 s after the start";
  }
  close(held);
}

}  // namespace
}  // namespace qz::agenttest
