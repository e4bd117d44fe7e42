// The binary with standard output or error on a pipe whose reader went away.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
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

}  // namespace
}  // namespace qz::agenttest
