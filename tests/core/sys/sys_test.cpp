/*
 * Checks two separate things: the points that GetApiTraffic builds from running totals, and the
 * answers of CurrentProcessHasPrivileges. The traffic case queues all its ticks, closes the queue,
 * runs the collector to its end and then compares the samples with a table. The privilege cases
 * use a fake user id and status file, then a real child with reduced rights. That child is a copy
 * of this same program, which an environment variable turns into a probe that prints its
 * privileges before any test starts.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/telemetry/apitraffic.h"
#include "core/sys/privileges.h"

namespace {

// Run as the privilege probe (by the setpriv test below): print the answers and end.
__attribute__((constructor)) void PrivilegeProbe() {
  // The constructor attribute runs this before main in every start of the program, so an ordinary
  // test run must leave here at once.
  if (std::getenv("QZ_PRIVILEGE_PROBE") == nullptr) return;
  using namespace qz::sys;
  std::printf("euid=%u capture=%d root=%d none=%d\n", static_cast<unsigned>(geteuid()),
              CurrentProcessHasPrivileges(PrivilegeCapture), CurrentProcessHasPrivileges(PrivilegeRoot),
              CurrentProcessHasPrivileges(PrivilegeNone));
  // _exit does not flush stdio, and output to a pipe is buffered, so without this the parent would
  // read nothing.
  std::fflush(stdout);
  _exit(0);
}

}  // namespace

namespace qz::sys {
namespace {

using aggregator::Sample;
using aggregator::Specimen;

TEST(ApiTraffic, PointsPerTick) {
  const std::string P = "agents.qz_cstar_query.api.";
  struct Tick {
    ApiTraffic stats;
    std::map<std::string, Specimen> want;
  };
  // The 'd' points repeat the running totals at each tick, while the 'c' points carry the growth
  // since the tick before and are absent when there is none. The first tick counts from zero. In
  // the third, bytes go from 1200 to 1300 and requests from 3 to 4, giving 100 and 1.
  std::vector<Tick> ticks = {
      {{3, 1200, {{"hosts", 1200}}},
       {{P + "total.req_count", {P + "total.req_count", 3, 'd'}},
        {P + "total.bytes_sent", {P + "total.bytes_sent", 1200, 'd'}},
        {P + "hosts.bytes_sent", {P + "hosts.bytes_sent", 1200, 'd'}},
        {"agents.all.api.total.bytes_sent", {"agents.all.api.total.bytes_sent", 1200, 'c'}},
        {"agents.all.api.total.req_count", {"agents.all.api.total.req_count", 3, 'c'}}}},
      // No new traffic: only the cumulative points.
      {{3, 1200, {{"hosts", 1200}}},
       {{P + "total.req_count", {P + "total.req_count", 3, 'd'}},
        {P + "total.bytes_sent", {P + "total.bytes_sent", 1200, 'd'}},
        {P + "hosts.bytes_sent", {P + "hosts.bytes_sent", 1200, 'd'}}}},
      // A request without a body: requests grew, bytes did not; groups are scrubbed.
      {{4, 1300, {{"hosts", 1200}, {"Odd Group", 100}}},
       {{P + "total.req_count", {P + "total.req_count", 4, 'd'}},
        {P + "total.bytes_sent", {P + "total.bytes_sent", 1300, 'd'}},
        {P + "hosts.bytes_sent", {P + "hosts.bytes_sent", 1200, 'd'}},
        {P + "odd_group.bytes_sent", {P + "odd_group.bytes_sent", 100, 'd'}},
        {"agents.all.api.total.bytes_sent", {"agents.all.api.total.bytes_sent", 100, 'c'}},
        {"agents.all.api.total.req_count", {"agents.all.api.total.req_count", 1, 'c'}}}},
      {{5, 1300, {{"hosts", 1200}, {"Odd Group", 100}}}, {}},
  };
  // The fourth tick differs from the third only in its requests, which go from 4 to 5. The byte
  // total stays at 1300, so its 'c' point has to disappear.
  ticks[3].want = ticks[2].want;
  ticks[3].want.erase("agents.all.api.total.bytes_sent");
  ticks[3].want[P + "total.req_count"].Value = 5;
  ticks[3].want["agents.all.api.total.req_count"].Value = 1;

  // Nobody receives until the collector has returned, so the channel needs room for all the
  // samples.
  core::Chan<Sample> out(400);
  polytick::TickChan tq(10);
  size_t next = 0, oks = 0;
  for (size_t i = 0; i < ticks.size(); ++i) ASSERT_TRUE(tq.Send(ts::Ts(1700000000 + 10 * static_cast<uint32_t>(i)).Time()));
  // Closed before the collector starts: the queued ticks are still delivered, and the close is
  // what ends its loop.
  tq.Close();
  ApiTrafficHooks hooks;
  // Hands out one row per call, so the results line up only if the collector asks exactly once for
  // each tick.
  hooks.getStats = [&] { return ticks[next++].stats; };
  hooks.ok = [&] { ++oks; };
  GetApiTraffic(out, 42, "qz-cstar-query", tq, hooks);  // returns when the tick queue is closed
  ASSERT_EQ(out.Size(), ticks.size()) << "one sample per tick, none after the close";
  EXPECT_EQ(oks, ticks.size());
  for (size_t i = 0; i < ticks.size(); ++i) {
    auto s = out.TryRecv();
    ASSERT_TRUE(s.item);
    EXPECT_EQ(s.item->Host, 42u);
    EXPECT_EQ(s.item->Timestamp, 1700000000 + 10 * i) << "the tick's second";
    EXPECT_EQ(s.item->Points, ticks[i].want) << "tick " << i;
  }
}

// Returns the path of a new temporary file, which the caller has to unlink. The template is a
// writable array because mkstemp fills in the name in place.
std::string WriteStatus(const std::string& body) {
  char path[] = "/tmp/qz_status_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  close(fd);
  return path;
}

TEST(Privileges, LevelsAndTheEffectiveSet) {
  const std::string head = "Name:\tqz\nUid:\t65534\t65534\t65534\t65534\n";
  struct {
    const char* name;
    std::string status;  // empty: no file at all
    bool capture;
  } cases[] = {
      {"only CAP_NET_RAW", head + "CapInh:\t0000000000000000\nCapEff:\t0000000000002000\n", true},
      {"empty set", head + "CapEff:\t0000000000000000\n", false},
      {"every capability", head + "CapEff:\t000001ffffffffff\n", true},
      {"CAP_NET_ADMIN only", head + "CapEff:\t0000000000001000\n", false},
      {"no CapEff line", head + "CapPrm:\t0000000000002000\n", false},
      {"a bad line is skipped", head + "CapEff:\tzz\nCapEff:\t0000000000002000\n", true},
      {"odd digits are skipped", head + "CapEff:\t0002000\n", false},
      {"one byte is not enough", head + "CapEff:\t20\n", false},
      {"blanks and tabs stripped", head + "CapEff:  00 00 20 00\t\n", true},
      {"no status file", "", false},
  };
  for (const auto& c : cases) {
    PrivilegeEnv env;
    env.euid = [] { return 65534u; };
    env.statusPath = c.status.empty() ? "/nonexistent/status" : WriteStatus(c.status);
    EXPECT_EQ(CurrentProcessHasPrivileges(PrivilegeCapture, env), c.capture) << c.name;
    // Root is a matter of the user id: even the row with every capability is refused. A level that
    // is not known, such as 7, is refused too.
    EXPECT_FALSE(CurrentProcessHasPrivileges(PrivilegeRoot, env)) << c.name;
    EXPECT_FALSE(CurrentProcessHasPrivileges(Privilege(7), env)) << c.name;
    EXPECT_TRUE(CurrentProcessHasPrivileges(PrivilegeNone, env)) << c.name;
    // Only files made by WriteStatus are removed.
    if (!c.status.empty()) unlink(env.statusPath.c_str());
  }
  PrivilegeEnv root;
  root.euid = [] { return 0u; };
  root.statusPath = "/nonexistent/status";  // never read for root
  // User id 0 is granted every level asked for here, including the unknown 9.
  for (auto l : {PrivilegeNone, PrivilegeRoot, PrivilegeCapture, Privilege(9)}) {
    EXPECT_TRUE(CurrentProcessHasPrivileges(l, root));
  }
}

// A child as nobody with CAP_NET_RAW as its only (ambient) capability.
TEST(Privileges, SetprivChildWithNetRaw) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a child as nobody";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  // A copy of this program that nobody may run.
  char dir[] = "/tmp/qz_priv_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // mkdtemp creates the directory for its owner alone, and user 65534 has to be able to enter it.
  chmod(dir, 0755);
  std::string exe = std::string(dir) + "/probe";
  {
    // The block closes both streams before the copy is started. Until then data may be unwritten,
    // and Linux refuses to execute a file that is open for writing.
    std::ifstream in("/proc/self/exe", std::ios::binary);
    std::ofstream out(exe, std::ios::binary);
    out << in.rdbuf();
  }
  chmod(exe.c_str(), 0755);
  auto run = [&](const std::string& caps) {
    // Standard error is merged in, so a complaint from setpriv shows up in the failed comparison.
    std::string cmd = "QZ_PRIVILEGE_PROBE=1 /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " + caps +
                      " -- " + exe + " 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    std::string outText;
    char buf[256];
    while (f && std::fgets(buf, sizeof buf, f)) outText += buf;
    if (f) pclose(f);
    return outText;
  };
  // A capability can be ambient only if it is inheritable as well, hence both options. Ambient is
  // what lets it survive the exec under a user other than root.
  EXPECT_EQ(run("--inh-caps=+net_raw --ambient-caps=+net_raw"), "euid=65534 capture=1 root=0 none=1\n");
  EXPECT_EQ(run(""), "euid=65534 capture=0 root=0 none=1\n");
  // The file goes first, since rmdir removes only empty directories.
  unlink(exe.c_str());
  rmdir(dir);
  // This process, as root: granted at every level.
  EXPECT_TRUE(CurrentProcessHasPrivileges(PrivilegeCapture));
  EXPECT_TRUE(CurrentProcessHasPrivileges(PrivilegeRoot));
}

}  // namespace
}  // namespace qz::sys
