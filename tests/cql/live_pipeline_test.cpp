// As root: python3-cassandra's pipelined load over a veth pair with MTU 1500, captured with
// tcpdump (tools/cql/make_pipelined_fixture.sh), read through the file sniffer: one event per
// request, each with its response.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "capture/sniffer.h"
#include "cql/comment.h"
#include "cql/connection.h"
#include "cql/event.h"
#include "cql/settings.h"

namespace qz::cstar {
namespace {

// The exit status of the shell's "command -v" tells whether the tool is on the PATH; its output is
// discarded so that only the status counts.
bool Have(const char* cmd) { return std::system((std::string("command -v ") + cmd + " >/dev/null 2>&1").c_str()) == 0; }

TEST(LivePipelineTest, RealClientLoadOverAVethPairGivesEveryRequestItsResponse) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces and capture need root";
  if (!Have("ip") || !Have("tcpdump") ||
      std::system("/usr/bin/python3 -c 'import cassandra, lz4' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs iproute2, tcpdump, python3-cassandra and python3-lz4";
  }
  SetKeepQueryText(true);
  SetQueryDigestFlags(0);
  ASSERT_TRUE(query::SetCommentPattern("").ok());
  // The process id in the name keeps test processes running at the same time from overwriting each
  // other's capture.
  const std::string out = ::testing::TempDir() + "/qz_live_pipelined_" + std::to_string(getpid()) + ".pcap";
  const std::string cmd = QZ_SOURCE_DIR "/tools/cql/make_pipelined_fixture.sh " + out +
                          " 300 64 lz4 >/dev/null 2>&1";
  // A capture that dropped packets on a loaded machine is taken again.
  int status = -1;
  // Only exit status 3 leads to another attempt. Success and every other failure leave the loop at
  // once, and the checks below tell them apart.
  for (int attempt = 0; attempt < 3; ++attempt) {
    status = std::system(cmd.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 3) break;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "tcpdump dropped packets three times";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
  // The queue is drained only after the sniffer has returned, so it must hold the whole run: 65536
  // places for 303 expected events.
  auto queue = std::make_shared<EventQueue>(1 << 16);
  const core::Status st = sniffer::RunFileSniffer(out, "10.231.0.2:19142",
                                                  [queue] { return std::make_unique<CassaConnectionState>(queue); });
  ASSERT_TRUE(st.ok()) << st.error().Text();
  size_t n = 0, answered = 0;
  for (;;) {
    auto r = queue->TryRecv();
    if (r.status != core::RecvStatus::kItem) break;
    auto e = std::dynamic_pointer_cast<const QueryEvent>(*r.item);
    ++n;
    const bool select = e->action == "execute" && e->verb == "select";
    // Row count alone can't prove a response, since an unanswered non-select also shows 0 rows. An
    // unanswered request is reported with a duration of 1 microsecond, so an answered one must
    // exceed that; selects must also bring 3 rows.
    answered += e->duration > std::chrono::microseconds(1) && e->rowCount == (select ? 3u : 0u);
  }
  EXPECT_EQ(n, 303u) << "USE, two PREPAREs, 300 EXECUTEs";
  EXPECT_EQ(answered, n);
  std::filesystem::remove(out);
}

}  // namespace
}  // namespace qz::cstar
