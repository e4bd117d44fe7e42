// The binary's start-up as a child process: usage output, every fatal start-up check with its
// line and status, the instance lock and the supervisor marker.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "agent/binary/harness.h"
#include "common/shared_copies.h"

namespace qz::agenttest {
namespace {

bool Listed(const std::string& usage, const std::string& name) {
  return usage.find("\n  -" + name + "=") != std::string::npos;
}

TEST(AgentBinary, UsageAndVersion) {
  Rig rig(false);
  const std::vector<std::string> hidden = {
      "robust-rate",  "robust-timeout",        "dump-file",  "fetch-config",  "profiling",
      "query-log-buffer-size", "pid-dir",      "mysql-metrics-uri", "sample-batch-size", "capture-mode",
      "capture-subsampling", "subsample-scaling", "tag-with-conn-id-level", "block-fanout", "override-os-certs",
      "skip-certs",   "digest-stopwords",      "query-audit-pattern", "enable-audit-first-filter",
      "autolimit-digest-rate", "binding-add-interfaces", "digest-tags", "query-log", "max-sample-length",
      "dry-run",      "help-secret"};
  const std::vector<std::string> shown = {"api-token", "api-uri", "binding", "max-conn", "slow-query-time",
                                          "support-ipv6", "tag-delimiters", "host-id", "log-level"};

  Outcome help = rig.RunRaw({"--help", std::string("--api-token=") + kToken});
  EXPECT_EQ(help.status, 0) << help.err;
  for (const auto& n : hidden) EXPECT_FALSE(Listed(help.out, n)) << n;
  for (const auto& n : shown) EXPECT_TRUE(Listed(help.out, n)) << n;
  EXPECT_GE(Count(help.out, "\"<sensitive>\""), 1u);

  Outcome secret = rig.RunRaw({"--help-secret", std::string("--api-token=") + kToken, "--host-id=1"});
  EXPECT_EQ(secret.status, 0) << secret.err;
  for (const auto& n : hidden) EXPECT_TRUE(Listed(secret.out, n)) << n;
  for (const auto& n : shown) EXPECT_TRUE(Listed(secret.out, n)) << n;
  for (const Outcome* r : {&help, &secret}) rig.ExpectNoTokenShown(*r);

  Outcome version = rig.RunRaw({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "qz-cstar-query version 1.7.913\n");
  Outcome build = rig.RunRaw({"--build-version", "--host-id=1"});
  EXPECT_EQ(build.status, 0);
  EXPECT_EQ(build.out.rfind("# Built ", 0), 0u) << build.out;
  EXPECT_NE(build.out.find(" (static) at "), std::string::npos) << build.out;
  std::string sha = build.out.substr(build.out.rfind(' ') + 1);
  EXPECT_EQ(sha.size(), 41u) << "40 hexadecimal digits and the line feed: " << build.out;
}

TEST(AgentBinary, FatalStartupChecks) {
  Rig rig(false);
  const std::string textFile = rig.dir / "not-a-capture.pcap";
  WriteFile(textFile, "this is no capture file\n");
  const std::string plainFile = rig.dir / "plain";
  WriteFile(plainFile, "");
  const std::string fixture = Fixture("cql-v4-none.pcap");
  const std::string badConf = rig.dir / "bad.conf";
  WriteFile(badConf, R"({"max-conn": "abc"})");
  // Broken files holding secrets: the FATAL line says where, never what was read.
  const std::string tokenConf = rig.dir / "token.conf";
  WriteFile(tokenConf, std::string("{\"api-token\": \"") + kToken + "\n\"}");
  const std::string proxyConf = rig.dir / "proxy.conf";
  WriteFile(proxyConf, "{\"proxy-uri\": \"http://user:pw@proxy:3128\"\n,}");
  const std::string confDir = rig.dir.Path();
  const std::string fifoConf = rig.dir / "fifo.conf";
  ASSERT_EQ(::mkfifo(fifoConf.c_str(), 0600), 0);
  const std::vector<std::string> common = {"--log-type=stderr", "--fetch-config=false", "--dry-run",
                                           "--lock-dir=" + rig.lockDir, "--run-dir=" + rig.runDir};
  const std::vector<std::string> ok = {"--host-id=42", std::string("--api-token=") + kToken,
                                       "--binding=127.0.0.1:19142", "--dump-file=" + fixture};
  struct Case {
    std::vector<std::string> args;  // replace or add to `ok`
    bool keepOk;
    int status;
    std::string line;
  };
  const Case cases[] = {
      {{std::string("--api-token=") + kToken, "--dump-file=" + fixture}, false, 1, "host-id flag required."},
      {{"--host-id=42", "--binding=127.0.0.1:19142", "--dump-file=" + fixture}, false, 3, "api-token flag required."},
      {{"--proxy-uri=ftp://user:pw@proxy:21"}, true, 4, "bad proxy: unknown scheme ftp"},
      {{"--log-type=bogus"}, true, 1, "illegal value for --log-type: bogus"},
      {{"--log-type=file", "--log-dir=" + plainFile + "/sub"}, true, 1, "not a directory"},
      {{"--host-id=42", std::string("--api-token=") + kToken, "--dump-file=" + fixture}, false, 1,
       "binding flag required."},
      {{"--binding=nonsense"}, true, 1, "invalid binding nonsense"},
      {{"--binding=HN=0123456789ab@(127.0.0.1:9042)"}, true, 1,
       "invalid binding namespace HN=0123456789ab@(127.0.0.1:9042)"},
      {{"--capture-mode=fast"}, true, 1, "Unknown capture mode"},
      {{"--query-audit-pattern=("}, true, 1, "Invalid audit pattern: "},
      {{"--query-whitelist-pattern=("}, true, 1, "Invalid whitelist pattern: "},
      {{"--query-blacklist-pattern=[x"}, true, 1, "Invalid blacklist pattern: "},
      {{"--query-comment-pattern=("}, true, 1, "Invalid query-comment-pattern regexp \"(\" : "},
      {{"--max-conn=0"}, true, 1, "invalid max-conn: 0 (allowed 1..1048576)"},
      {{"--max-query-slots=2000000"}, true, 1, "invalid max-query-slots: 2000000 (allowed 1..1048576)"},
      {{"--digest-queue-size=-1"}, true, 1, "invalid digest-queue-size: -1 (allowed 1..1048576)"},
      {{"--dump-file=" + textFile}, true, 1, "error creating sniffer: "},
      {{"--no-such-option"}, true, 1, "flag provided but not defined: -no-such-option"},
      {{"--config-file=" + confDir}, true, 1, "read " + confDir + ": is a directory"},
      {{"--config-file=/dev/zero"}, true, 1, "read /dev/zero: not a regular file"},
      {{"--config-file=" + fifoConf}, true, 1, "read " + fifoConf + ": not a regular file"},
      {{"--config-file=" + badConf}, true, 1, badConf + ": invalid value \"abc\" for option max-conn: parse error"},
      {{"--config-file=" + tokenConf}, true, 1,
       tokenConf + ": parse error at line 1 column 38: invalid string: control character must be escaped\n"},
      {{"--config-file=" + proxyConf}, true, 1,
       proxyConf + ": parse error at line 2 column 2: unexpected '}'; expected string literal\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = common;
    if (c.keepOk) args.insert(args.end(), ok.begin(), ok.end());
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = rig.RunRaw(args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find("[FATAL] pid["), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    EXPECT_EQ(Count(r.err, "[FATAL]"), 1u) << r.err;
    EXPECT_EQ(Count(r.err, "pw@"), 0u) << "a proxy password never shows: " << r.err;
    rig.ExpectNoTokenShown(r);
  }
}

// A value that would put a header of its own into every API request ends the start-up with a
// FATAL line that names the option and shows nothing of the value.
TEST(AgentBinary, HeaderBreakingValuesAreRefused) {
  Rig rig(false);
  const std::string evil = std::string(kToken) + "\r\nX-Evil: 1";
  const std::string tokenConf = rig.dir / "token.conf";
  WriteFile(tokenConf, "{\"api-token\": \"" + std::string(kToken) + "\\r\\nX-Evil: 1\"}");
  const std::vector<std::string> common = {"--log-type=stderr", "--fetch-config=false", "--dry-run",
                                           "--lock-dir=" + rig.lockDir, "--run-dir=" + rig.runDir,
                                           "--host-id=42", "--binding=127.0.0.1:19142",
                                           "--dump-file=" + Fixture("cql-v4-none.pcap")};
  const std::string why = ": holds CR, LF or another byte an HTTP header may not carry";
  struct Case {
    std::vector<std::string> args, env;
    std::string line;
  } cases[] = {
      {{"--api-token=" + evil}, {}, "invalid api-token" + why},
      {{}, {"QZ_API_TOKEN=" + evil}, "invalid api-token" + why},
      {{"--config-file=" + tokenConf}, {}, "invalid api-token" + why},
      {{std::string("--api-token=") + kToken, "--api-uri=https://127.0.0.1%0d%0aX-Evil:%201/api"}, {},
       "invalid api-uri" + why},
      {{std::string("--api-token=") + kToken, "--proxy-uri=http://user:pw%0d%0aX-Evil:%201@127.0.0.1:3128"}, {},
       "invalid proxy-uri" + why},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = common;
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = rig.RunRaw(args, c.env);
    SCOPED_TRACE(testing::PrintToString(c.args) + testing::PrintToString(c.env));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("[FATAL] pid["), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    EXPECT_EQ(Count(r.err, "[FATAL]"), 1u) << r.err;
    EXPECT_EQ(Count(r.err + r.out, "X-Evil"), 0u) << r.err;
    EXPECT_EQ(Count(r.err, " starting, binding to "), 0u) << r.err;
    rig.ExpectNoTokenShown(r);
  }
}

// Capture options the capture cannot honour stop the run at start-up, before any capture.
TEST(AgentBinary, CaptureOptionsOutOfRange) {
  Rig rig(false);
  const std::vector<std::string> common = {"--log-type=stderr", "--fetch-config=false", "--dry-run",
                                           "--lock-dir=" + rig.lockDir, "--run-dir=" + rig.runDir,
                                           "--host-id=42", std::string("--api-token=") + kToken,
                                           "--binding=127.0.0.1:19142", "--dump-file=" + Fixture("cql-v4-none.pcap")};
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;
  };
  const Case cases[] = {
      {{"--capture-snaplen=4294967297"}, 1, "invalid capture-snaplen: 4294967297 (allowed 1..262144)"},
      {{"--capture-snaplen=262145"}, 1, "invalid capture-snaplen: 262145 (allowed 1..262144)"},
      {{"--capture-buflen=2147483648"}, 1, "invalid capture-buflen: 2147483648 (allowed 1..2147483647)"},
      {{"--capture-buflen=4294967296"}, 1, "invalid capture-buflen: 4294967296 (allowed 1..2147483647)"},
      {{"--capture-timeout=-1"}, 1, "invalid capture-timeout: -1 (allowed 0..2147483647)"},
      {{"--vlan-id=4096"}, 1, "invalid vlan-id: 4096 (allowed 0..4095)"},
      {{"--vlan-level=-1"}, 1, "invalid vlan-level: -1 (allowed 0..65522)"},
      {{"--capture-snaplen=262144", "--capture-buflen=2147483647", "--capture-timeout=2147483647", "--vlan-id=4095",
        "--vlan-level=2"},
       0, "exiting main"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = common;
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = rig.RunRaw(args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    if (c.status == 0) continue;
    EXPECT_EQ(Count(r.err, "[FATAL]"), 1u) << r.err;
    EXPECT_EQ(Count(r.err, "sniffer agent"), 0u) << "no capture starts: " << r.err;
    EXPECT_EQ(Count(r.err, " starting, binding to "), 0u) << r.err;
  }
}

TEST(AgentBinary, StartupLine) {
  Rig rig(false);
  const std::vector<std::string> common = {"--host-id=42",          std::string("--api-token=") + kToken,
                                           "--log-type=stderr",     "--fetch-config=false",
                                           "--dry-run",             "--lock-dir=" + rig.lockDir,
                                           "--dump-file=" + Fixture("cql-v4-none.pcap")};
  struct Case {
    std::vector<std::string> args;
    std::string line;
    std::string warning;
  };
  const Case cases[] = {
      {{"--binding=127.0.0.1:19142"},
       "qz-cstar-query version 1.7.913 (sync/1) on host 42 starting, binding to 127.0.0.1:19142 (IPv6 auto->disabled) "
       "maxConn=8000 maxDigestSlots=20000, sending to [/var/run/talmaris/qz-aggregator/ipc.uds 127.0.0.1:8034] and "
       "https://app.talmaris.com/api\n",
       ""},
      {{"--binding=[::1]:19142", "--capture-mode=ASYNC", "--num-procs=2", "--capture-subsampling=3", "--max-conn=77",
        "--max-query-slots=99", "--aggr-uri=,/tmp/a.uds,,127.0.0.1:1,", "--api-uri=https://u:pw@127.0.0.1:9/api"},
       "qz-cstar-query version 1.7.913 (async/2) on host 42 starting, binding to [::1]:19142 (IPv6 auto->enabled) "
       "maxConn=77 maxDigestSlots=99, subsampling 2**3, sending to [/tmp/a.uds 127.0.0.1:1] and "
       "https://u:xxxxx@127.0.0.1:9/api\n",
       ""},
      {{"--binding=127.0.0.1:19142", "--support-ipv6=true", "--capture-subsampling=12"},
       "(IPv6 enabled) maxConn=8000 maxDigestSlots=20000, subsampling 2**8, ", "capture-subsampling 12 is above 8; using 8"},
      {{"--binding=127.0.0.1:19142,[::1]:19142", "--support-ipv6=false"}, "(IPv6 disabled)", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = common;
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = rig.RunRaw(args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    if (!c.warning.empty()) {
      EXPECT_EQ(Count(r.err, "[WARN] pid["), 1u) << r.err;
      EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    }
    EXPECT_EQ(Count(r.err, "pw@"), 0u) << r.err;
  }

  // Level 7 keeps the source positions after the log destination is set.
  std::vector<std::string> args = common;
  args.push_back("--binding=127.0.0.1:19142");
  args.push_back("--log-level=7");
  Outcome seven = rig.RunRaw(args);
  EXPECT_EQ(seven.status, 0);
  EXPECT_NE(seven.err.find(".cpp:"), std::string::npos) << seven.err;
  EXPECT_NE(seven.err.find("] pid["), std::string::npos);
  args.back() = "--log-level=6";
  Outcome six = rig.RunRaw(args);
  EXPECT_EQ(six.err.find(".cpp:"), std::string::npos) << six.err;
}

// The capture privilege check, as a user without them. As root the agent runs as the user nobody
// from copies in a folder every user may enter: of the build as it is, and of one under a private
// folder (0700, as root's home), which nobody cannot enter.
TEST(AgentBinary, CaptureNeedsPrivileges) {
  Rig rig(false);
  const std::vector<std::string> args = {"--host-id=42", std::string("--api-token=") + kToken,
                                         "--binding=127.0.0.1:19142", "--log-type=stderr", "--fetch-config=false"};
  const bool root = geteuid() == 0;
  if (root && access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  const std::vector<std::string> prefix = root ? testutil::kAsNobody : std::vector<std::string>{};
  struct Build {
    std::string binary, capture;
  };
  std::vector<Build> builds = {{rig.program, Fixture("cql-v4-none.pcap")}};
  testutil::TempDir privateCheckout;
  if (root) {
    chmod(privateCheckout.Path().c_str(), 0700);
    Build hidden{privateCheckout / "qz-cstar-query", privateCheckout / "cql-v4-none.pcap"};
    ASSERT_EQ(testutil::CopyFileWithMode(builds[0].binary, hidden.binary, 0755), "");
    ASSERT_EQ(testutil::CopyFileWithMode(builds[0].capture, hidden.capture, 0644), "");
    ASSERT_FALSE(testutil::NobodyCanRead(hidden.capture)) << "the private folder lets nobody in";
    builds.push_back(hidden);
  }
  for (const Build& b : builds) {
    SCOPED_TRACE(b.binary);
    testutil::SharedCopies copies;
    rig.program = b.binary;
    std::string capture = b.capture;
    if (root) {
      rig.program = copies.Add(b.binary);
      capture = copies.Add(b.capture);
      if (!copies.Problem().empty()) GTEST_SKIP() << "cannot give nobody copies of the agent: " << copies.Problem();
    }
    Outcome r = rig.RunRaw(args, {}, Seconds(30), prefix);
    if (r.status == 126 || r.status == 127 || r.err.find("Permission denied") != std::string::npos)
      GTEST_SKIP() << "the binary cannot run as nobody from " << rig.program << " (a noexec /tmp?): " << r.err;
    EXPECT_EQ(r.status, 9) << r.err;
    EXPECT_NE(r.err.find("[FATAL] pid["), std::string::npos);
    EXPECT_NE(r.err.find("need to run as root / elevated admin"), std::string::npos) << r.err;

    // A capture file needs none.
    std::vector<std::string> file = args;
    file.push_back("--dump-file=" + capture);
    file.push_back("--dry-run");
    file.push_back("--lock-dir=" + rig.dir.Path() + "/nobody-lock");
    chmod(rig.dir.Path().c_str(), 0777);
    Outcome f = rig.RunRaw(file, {}, Seconds(30), prefix);
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_NE(f.err.find("exiting main"), std::string::npos) << f.err;
  }
}

TEST(AgentBinary, FetchedConfigurationFailures) {
  Rig rig;
  const std::vector<std::string> file = {"--binding=127.0.0.1:19142", "--dump-file=" + Fixture("cql-v4-none.pcap")};
  const std::string config = "/api/v2/hosts/42/agents/qz-cstar-query/config";
  rig.api->Script({{"match", {{"method", "GET"}, {"path", config}}}, {"status", 500}, {"body", "broken"}});
  Outcome r500 = rig.RunAgent(file);
  EXPECT_EQ(r500.status, 7) << r500.err;
  EXPECT_NE(r500.err.find("[FATAL] pid["), std::string::npos);
  EXPECT_NE(r500.err.find("failed to get config from the API:"), std::string::npos) << r500.err;

  rig.api->Script({{"match", {{"method", "GET"}, {"path", config}}}, {"body", "this is { not json"}});
  Outcome bad = rig.RunAgent(file);
  EXPECT_EQ(bad.status, 7) << bad.err;
  EXPECT_NE(bad.err.find("failed to get config from the API:"), std::string::npos) << bad.err;

  // Unknown and bad settings are each named once; the run goes on.
  rig.api->Script({{"match", {{"method", "GET"}, {"path", config}}},
                   {"body", R"({"no-such-option": "1", "capture-buflen": "lots", "log-dir": "/elsewhere",
                               "dyn-sample-text": "true", "max-query-slots": "777"})"}});
  Outcome warned = rig.RunAgent(file);
  EXPECT_EQ(warned.status, 0) << warned.err;
  EXPECT_EQ(Count(warned.err, "Ignoring unknown option no-such-option from source api"), 1u) << warned.err;
  EXPECT_EQ(Count(warned.err, "Ignoring invalid value from api for option capture-buflen"), 1u) << warned.err;
  EXPECT_EQ(Count(warned.err, "Refusing option log-dir from source api"), 1u) << warned.err;
  EXPECT_NE(warned.err.find("maxDigestSlots=777"), std::string::npos) << warned.err;
  auto reports = Matching(rig.api->Requests(), "PUT", config + "/current");
  ASSERT_EQ(reports.size(), 1u);
  auto elems = nlohmann::json::parse(reports[0].value("body", "{}"))["Elems"];
  EXPECT_EQ(elems["max-query-slots"]["source"], "api");
  EXPECT_NE(elems["dyn-sample-text"].value("value", ""), "true") << "the API never sets dyn-sample-text";
  for (const Outcome* r : {&r500, &bad, &warned}) rig.ExpectNoTokenShown(*r);
}

// Holds the instance lock of host 42 the way another agent would.
class HeldLock {
 public:
  explicit HeldLock(const std::string& dir) {
    std::filesystem::create_directories(dir);
    chmod(dir.c_str(), 0755);
    fd_ = open((dir + "/qz-cstar-query_42").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
    locked_ = fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~HeldLock() {
    if (fd_ >= 0) close(fd_);
  }
  bool Locked() const { return locked_; }

 private:
  int fd_ = -1;
  bool locked_ = false;
};

TEST(AgentBinary, InstanceLockAndSupervisorMarker) {
  Rig rig(false);
  const std::vector<std::string> file = {"--binding=127.0.0.1:19142", "--dump-file=" + Fixture("cql-v4-none.pcap"),
                                         "--dry-run", "--fetch-config=false"};
  {
    HeldLock held(rig.lockDir);
    ASSERT_TRUE(held.Locked());
    Outcome locked = rig.RunAgent(file);
    EXPECT_EQ(locked.status, 5) << locked.err;
    EXPECT_NE(locked.err.find("another instance appears to be running\n"), std::string::npos) << locked.err;
    EXPECT_EQ(locked.err.find("exiting main"), std::string::npos);

    Outcome supervised = rig.RunAgent(file, Seconds(30), {"__QZ_SUPERVISOR=1"});
    EXPECT_EQ(supervised.status, 0) << supervised.err;
    EXPECT_NE(supervised.err.find("exiting main"), std::string::npos) << supervised.err;
  }

  // Two at once: one holds the lock while it reads a pipe nobody writes yet; a supervised one
  // runs beside it, an unsupervised one is refused; then the pipe brings the first one its file.
  const std::string fifo = rig.dir / "capture.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> fromPipe = file;
  fromPipe[1] = "--dump-file=" + fifo;
  auto first = rig.Start(fromPipe);
  ASSERT_TRUE(WaitUntil([&] { return first->Err().find("starting, binding to") != std::string::npos; },
                        Seconds(20)))
      << first->Err();
  Outcome second = rig.RunAgent(file, Seconds(30), {"__QZ_SUPERVISOR=yes"});
  EXPECT_EQ(second.status, 0) << second.err;
  Outcome third = rig.RunAgent(file);
  EXPECT_EQ(third.status, 5) << third.err;
  {
    int w = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(w, 0);
    std::string bytes = Slurp(Fixture("cql-v4-none.pcap"));
    for (size_t off = 0; off < bytes.size();) {
      ssize_t n = write(w, bytes.data() + off, bytes.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
    close(w);
  }
  EXPECT_EQ(first->Wait(Seconds(20)), 0) << first->Err();
  EXPECT_NE(first->Err().find("exiting main"), std::string::npos) << first->Err();
}

}  // namespace
}  // namespace qz::agenttest
