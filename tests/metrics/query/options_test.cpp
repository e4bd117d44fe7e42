// The query agent's option start-up, run as a child process: what it prints and how it ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "metrics/dbagent_options.h"

// Runs the probe executable named by QZ_CONFIGINIT_PROBE and checks its exit status and the text
// it leaves on stdout and stderr. Probe starts the child with a given argument list and
// environment, waits for it, and hands back a ChildRun that the tests compare with expected text.
// A separate process is needed because several of these paths end the process. The tests tell
// three endings apart: 0 after an informational switch, 1 after a fatal option error, and 42 when
// start-up went through and the probe printed the option values.
extern char** environ;

namespace qz::dbagent {
namespace {

// The -1 also stays when the child could not be started, so a missing probe fails each status
// check.
struct ChildRun {
  int status = -1;  // exit status, or -1 when killed
  std::string out, err;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The child gets only the variables in env plus a fixed PATH, not the test's own environment. A
// QZ_HOST_ID set in the developer's shell therefore cannot change a result.
ChildRun Probe(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  // These must be writable arrays: mkstemp replaces the X's in place, and the resulting names are
  // needed again below for reading and unlinking.
  char outPath[] = "/tmp/qz_probe_out_XXXXXX", errPath[] = "/tmp/qz_probe_err_XXXXXX";
  int outFd = mkstemp(outPath), errFd = mkstemp(errPath);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  std::vector<std::string> argv = {QZ_CONFIGINIT_PROBE};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> av;
  // The pointers refer into the strings of argv, so argv must not grow or change after this loop.
  // The same holds for envs and ev.
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  std::vector<std::string> envs = env;
  envs.push_back("PATH=/usr/bin:/bin");
  std::vector<char*> ev;
  for (auto& e : envs) ev.push_back(e.data());
  ev.push_back(nullptr);
  pid_t pid = 0;
  ChildRun r;
  if (posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data()) == 0) {
    int st = 0;
    // Waiting first guarantees that the child has finished writing before its output is read.
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  close(outFd);
  close(errFd);
  // Reading by path starts at offset 0. The descriptors share their file offset with the child's
  // stdout and stderr, so reading through them would start where the child stopped writing.
  r.out = Slurp(outPath);
  r.err = Slurp(errPath);
  unlink(outPath);
  unlink(errPath);
  return r;
}

bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST(ConfigInit, InformationalSwitchesPrintAndEndWithZero) {
  // All three: only the full usage, hidden options included.
  ChildRun all = Probe({"--license", "--build-version", "--help-secret"});
  EXPECT_EQ(all.status, 0);
  for (const char* name : {"disable-tagging", "max-cardinality-slots", "dry-run", "help-secret", "max-sample-slots",
                           "query-log"}) {
    EXPECT_TRUE(Has(all.out, name)) << name;
  }
  EXPECT_TRUE(Has(all.out, "Logging level (DISABLED, FATAL, ... DEBUG)"));
  EXPECT_FALSE(Has(all.out, "BSD 3-Clause")) << "licence printed too";
  EXPECT_FALSE(Has(all.out, "probe build"));

  // Ordinary usage leaves the hidden ones out, but shows the two the sampling side reads.
  ChildRun help = Probe({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_FALSE(Has(help.out, "disable-tagging"));
  EXPECT_FALSE(Has(help.out, "dry-run"));
  EXPECT_TRUE(Has(help.out, "query-log"));
  EXPECT_TRUE(Has(help.out, "max-sample-length"));

  ChildRun lic = Probe({"--license", "--build-version"});
  EXPECT_EQ(lic.status, 0);
  // An exact match, so it also shows that the licence wins over the build version when both are
  // given.
  EXPECT_EQ(lic.out, LicenseNotice() + "\n");
  EXPECT_EQ(lic.out.substr(0, 1), "\n");
  EXPECT_TRUE(Has(lic.out, "\tTHIS SOFTWARE IS PROVIDED"));  // short licences in full, tab-indented
  EXPECT_TRUE(Has(lic.out, "OpenSSL 3: Apache License 2.0"));

  // Before the host-id check.
  ChildRun build = Probe({"--build-version"});
  EXPECT_EQ(build.status, 0);
  EXPECT_EQ(build.out, "qz-cstar-query 1.7.913 (probe build)\n");
}

TEST(ConfigInit, FatalPaths) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "[FATAL]"},
      {{"--host-id=0"}, "host-id flag required."},
      {{"--host-id=5", "--max-avg-digest-rate=abc"}, "max-avg-digest-rate"},
      {{"--host-id=5", "--max-sample-slots=9x"}, "max-sample-slots"},
      {{"--nope", "--host-id=5"}, "flag provided but not defined: -nope"},
      {{"--host-id=-1"}, "host-id"},
  };
  for (const auto& c : cases) {
    ChildRun r = Probe(c.args);
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(c.args) << r.err;
    EXPECT_TRUE(Has(r.err, c.err)) << r.err;
    EXPECT_TRUE(Has(r.err, "[FATAL]")) << r.err;
    // A fatal start-up writes to stderr alone; stdout stays empty for whoever parses it.
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  EXPECT_TRUE(Has(Probe({}).err, "host-id flag required."));
}

TEST(ConfigInit, ValuesAfterStartUp) {
  ChildRun d = Probe({"--host-id=5"});
  // 42 differs from both 0 and 1, so reaching the end of start-up cannot be mistaken for an early
  // exit.
  EXPECT_EQ(d.status, 42) << d.err;
  EXPECT_EQ(d.out,
            "host-id=5 log-level=4 max-sample-length=4096 max-important-sample-length=16384 max-avg-digest-rate=10 "
            "disable-tagging=0 dry-run=0 sample-rate-limit=120 query-log=\n");
  // Flags and environment are mixed on purpose: host-id and sample-rate-limit come from the QZ_
  // variables, the rest from flags or defaults. A bare --disable-tagging means the same as =true.
  ChildRun s = Probe({"--log-level=6", "--disable-tagging", "--dry-run=true", "--max-avg-digest-rate=2.5",
                 "--query-log=/tmp/q.csv"},
                {"QZ_HOST_ID=77", "QZ_SAMPLE_RATE_LIMIT=60"});
  EXPECT_EQ(s.status, 42) << s.err;
  EXPECT_EQ(s.out,
            "host-id=77 log-level=6 max-sample-length=4096 max-important-sample-length=16384 max-avg-digest-rate=2.5 "
            "disable-tagging=1 dry-run=1 sample-rate-limit=60 query-log=/tmp/q.csv\n");
  ChildRun high = Probe({"--host-id=1", "--log-level=99"});
  EXPECT_EQ(high.status, 42);
  EXPECT_TRUE(Has(high.out, "log-level=6")) << high.out;  // clamped to SOURCE, which logs at DEBUG
}

}  // namespace
}  // namespace qz::dbagent
