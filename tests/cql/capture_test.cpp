/*
 * These tests replay recorded CQL traffic and check the query events decoded from it. Each pcap
 * file can take two paths, cqltest::RunPcap and the file sniffer behind SnifferEvents, and both
 * must give the same golden text. The checks on single fields come first, so that a failure names
 * the broken rule before the golden comparison shows the whole difference. Relink derives further
 * captures from an Ethernet one to cover other link layers.
 */
#include <gtest/gtest.h>

#include <pcap/pcap.h>

#include <filesystem>

#include "capture/pkt.h"
#include "capture/sniffer.h"
#include "core/util/ident.h"
#include "cql/comment.h"
#include "cql/connection.h"
#include "cql/settings.h"
#include "pcap_driver.h"

namespace qz::cstar {
namespace {

// Ends in a slash, so file names are appended to it directly.
const std::string kData = std::string(QZ_SOURCE_DIR) + "/tests/cql/data/";

class CaptureTest : public ::testing::Test {
 protected:
  // The settings are made through free functions, not per connection, so a value left by an
  // earlier test would change texts and digests here. gtest calls this before each test of the
  // fixture.
  void SetUp() override {
    SetKeepQueryText(true);
    SetQueryDigestFlags(0);
    ASSERT_TRUE(query::SetCommentPattern("").ok());
  }
};

// The events of a capture file read through the file sniffer (sync mode), server 127.0.0.1:port.
std::vector<std::shared_ptr<const QueryEvent>> SnifferEvents(const std::string& path, uint16_t port,
                                                             core::Status* st) {
  // Nothing reads the queue until the sniffer run has returned, so its 65536 places must hold all
  // events of one capture.
  auto queue = std::make_shared<EventQueue>(1 << 16);
  *st = sniffer::RunFileSniffer(path, "127.0.0.1:" + std::to_string(port),
                                [queue] { return std::make_unique<CassaConnectionState>(queue); });
  std::vector<std::shared_ptr<const QueryEvent>> out;
  // TryRecv does not wait: the first status other than an item means the queue is drained, which
  // is complete because the run is already over.
  for (;;) {
    auto r = queue->TryRecv();
    if (r.status != core::RecvStatus::kItem) break;
    out.push_back(std::dynamic_pointer_cast<const QueryEvent>(*r.item));
  }
  return out;
}

TEST_F(CaptureTest, RealServerCapture) {
  const std::string path = std::string(QZ_SOURCE_DIR) + "/tests/cql/data/cassandra-v4-real-server.pcap";
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  auto run = cqltest::RunPcap(path);
  ASSERT_TRUE(run.error.empty()) << run.error;
  // RunPcap counts connections apart from events, so a connection that gave no event would still
  // show up here.
  EXPECT_EQ(run.connections, 2u);
  ASSERT_FALSE(run.events.empty());
  const std::string diff = cqltest::CompareGolden(kData + "cassandra-v4-real-server.golden", cqltest::GoldenText(run.events));
  EXPECT_TRUE(diff.empty()) << diff;
  // The same events through the file sniffer (the server listens on 127.0.0.1:9042).
  core::Status st;
  auto evts = SnifferEvents(path, 9042, &st);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  // Comparing the two paths with each other, beyond the golden file, shows that a difference comes
  // from the path and not from outdated expectations.
  EXPECT_EQ(cqltest::GoldenText(evts), cqltest::GoldenText(run.events));
}

}  // namespace
}  // namespace qz::cstar

namespace qz::cstar {
namespace {

// The port the fixtures' server listened on. The readers need it to tell requests from responses,
// so it has to be passed wherever a fixture is opened.
constexpr uint16_t kFixturePort = 19142;

// Takes the bare name, since the same name with ".golden" gives the expected events.
std::string FixturePath(const std::string& name) { return kData + name + ".pcap"; }

// Four protocol versions times three compressions, from "cql-v1-none" to "cql-v4-snappy", plus the
// login capture: 13 names.
std::vector<std::string> FullScenarioNames() {
  std::vector<std::string> out;
  for (int v = 1; v <= 4; ++v) {
    for (const char* c : {"none", "lz4", "snappy"}) out.push_back("cql-v" + std::to_string(v) + "-" + c);
  }
  out.push_back("cql-v4-auth");
  return out;
}

// The texts of the scenario's QUERY requests, in the order their responses come.
const std::vector<std::string> kScenarioTexts = {
    "USE fixture_ks",
    "SELECT k, v FROM kv WHERE k = 1",
    "INSERT INTO kv (k, v) VALUES (2, 'two')",
    "SELECT * FROM bad_table",
    "/* app=fixture */ SELECT v FROM kv",
    "CREATE ROLE fixture_role WITH PASSWORD = ******* AND LOGIN = true",
    "SELECT k FROM kv WHERE k = 10",
    "SELECT k FROM kv WHERE k = 11",
    "UPDATE kv SET v = 'x' WHERE k = 12",
};

TEST_F(CaptureTest, RealClientFixtures) {
  for (const auto& name : FullScenarioNames()) {
    SCOPED_TRACE(name);
    auto run = cqltest::RunPcap(FixturePath(name), kFixturePort);
    ASSERT_TRUE(run.error.empty()) << run.error;
    EXPECT_EQ(run.connections, 1u);
    // Every query of the scenario, with what its response said.
    std::vector<std::shared_ptr<const QueryEvent>> queries;
    std::vector<std::string> texts;
    for (const auto& e : run.events) {
      // Queries that start with "SELECT c0," are not in kScenarioTexts. Leaving them out keeps the
      // fixed indexes into queries below valid.
      if (e->action != "query" || e->text.starts_with("SELECT c0,")) continue;
      queries.push_back(e);
      texts.push_back(e->text);
    }
    // From v2 on the scenario sends a batch of the prepared statement and an insert.
    const bool batches = !name.starts_with("cql-v1-");
    std::vector<std::string> want = kScenarioTexts;
    // Index 6 lies between CREATE ROLE and the SELECT for k = 10. Entries 0 to 5 keep their
    // places, so the checks by index hold with and without batches.
    if (batches) want.insert(want.begin() + 6, "INSERT INTO kv (k, v) VALUES (3, 'three')");
    EXPECT_EQ(texts, want);
    // The comparison above does not stop the test, so this guards the indexing that follows.
    ASSERT_GE(queries.size(), want.size());
    const auto& use = *queries[0];
    EXPECT_EQ(use.db, "fixture_ks");
    EXPECT_EQ(use.verb, "use");
    const auto& select = *queries[1];
    EXPECT_EQ(select.rowCount, 3u);
    EXPECT_EQ(select.db, "fixture_ks");
    // The first ten characters are the client's address and the colon; the port after them is left
    // open.
    EXPECT_EQ(select.origin.substr(0, 10), "127.0.0.1:");
    // An unanswered request is reported with exactly 1 microsecond, so anything above that proves
    // the response was paired.
    EXPECT_GT(select.duration, std::chrono::microseconds(1)) << "a measured response time";
    EXPECT_EQ(queries[3]->errcode, "2200");
    // The prepared statement and its execution with the bound value written in.
    std::shared_ptr<const QueryEvent> prep, exec;
    for (const auto& e : run.events) {
      // The last PREPARE is kept but the first EXECUTE, because a batch member also has the action
      // "execute" and comes later without a text.
      if (e->action == "prepare") prep = e;
      if (e->action == "execute" && !exec) exec = e;
    }
    ASSERT_TRUE(prep && exec);
    EXPECT_EQ(prep->text, "SELECT v FROM kv WHERE k = ?");
    EXPECT_EQ(exec->text, "SELECT v FROM kv WHERE k = 7");
    // An execution carries the query ID of its prepared statement and no digest of its own.
    EXPECT_EQ(exec->query, prep->query);
    EXPECT_EQ(exec->verb, "select");
    EXPECT_EQ(exec->db, "fixture_ks");
    EXPECT_TRUE(exec->digest.empty());
    // The batch: its prepared member first (no text: values of batches are not rendered), then
    // its query member, both stamped with the batch's request time.
    size_t batchExecs = 0;
    // The bound keeps events[i + 1] valid, also for an empty list, where size() - 1 would wrap
    // around.
    for (size_t i = 0; i + 1 < run.events.size(); ++i) {
      const auto& m = *run.events[i];
      if (m.action != "execute" || !m.text.empty()) continue;
      ++batchExecs;
      EXPECT_EQ(m.query, prep->query);
      EXPECT_EQ(run.events[i + 1]->action, "query");
      EXPECT_EQ(run.events[i + 1]->timestamp, m.timestamp);
      EXPECT_EQ(run.events[i + 1]->text, "INSERT INTO kv (k, v) VALUES (3, 'three')");
    }
    EXPECT_EQ(batchExecs, batches ? 1u : 0u);
    // Only the login fixture shows a user name on its events; elsewhere the user stays empty.
    const std::string wantUser = name == "cql-v4-auth" ? "fixture" : "";
    for (const auto& e : run.events) EXPECT_EQ(e->user, wantUser);
    EXPECT_TRUE(queries[2]->errcode.empty());
    for (const auto& e : run.events) {
      // The role's password may appear neither in the text nor in the digest of any event,
      // whatever its action.
      EXPECT_EQ(e->text.find("role-secret"), std::string::npos);
      EXPECT_EQ(e->digest.find("role-secret"), std::string::npos);
      // Executions are left out because their digest is empty and their ID comes from the PREPARE.
      if (e->action != "execute") {
        EXPECT_EQ(e->query, ident::IDFromBytes(e->digest));
      }
    }
    const std::string diff = cqltest::CompareGolden(kData + name + ".golden", cqltest::GoldenText(run.events));
    EXPECT_TRUE(diff.empty()) << diff;
  }
}

// Both paths are held to one set of golden files, so a change in decoding must show up in both
// alike.
TEST_F(CaptureTest, RealClientFixturesThroughTheFileSnifferMatchTheirGoldens) {
  for (const auto& name : FullScenarioNames()) {
    SCOPED_TRACE(name);
    core::Status st;
    auto evts = SnifferEvents(FixturePath(name), kFixturePort, &st);
    ASSERT_TRUE(st.ok()) << st.error().Text();
    const std::string diff = cqltest::CompareGolden(kData + name + ".golden", cqltest::GoldenText(evts));
    EXPECT_TRUE(diff.empty()) << diff;
  }
}

// Rewrites an Ethernet capture with another link layer: cooked v2 (as tcpdump -i any writes it)
// or raw IP.
std::string Relink(const std::string& from, int dlt, const std::string& name) {
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* in = pcap_open_offline(from.c_str(), err);
  // An empty path tells the caller that the source could not be opened.
  if (in == nullptr) return "";
  const std::string to = ::testing::TempDir() + "/" + name;
  // The dead handle reads nothing; it only gives the new file's header its link type and snapshot
  // length.
  pcap_t* dead = pcap_open_dead(dlt, 262144);
  pcap_dumper_t* out = pcap_dump_open(dead, to.c_str());
  pcap_pkthdr* h = nullptr;
  const u_char* data = nullptr;
  // A result of 1 means one packet was read; the end of the file gives another value and ends the
  // loop. h and data belong to libpcap and hold only until the next call.
  while (pcap_next_ex(in, &h, &data) == 1) {
    std::vector<uint8_t> f;
    if (dlt == DLT_LINUX_SLL2) {
      // The cooked v2 header has 20 bytes in network byte order. The fields not set below, among
      // them the address, stay zero. For raw IP no header is written at all.
      f.assign(20, 0);
      f[0] = data[12], f[1] = data[13];  // the ether type
      f[7] = 1;                          // interface index
      f[9] = 4;                          // ARPHRD_LOOPBACK, high byte 0x03: 772
      f[8] = 3;
      f[11] = 6;
    }
    // Drops the 14-byte Ethernet header, so each frame must have at least that much captured. A
    // 74-byte frame becomes 60 bytes as raw IP and 80 as cooked v2.
    f.insert(f.end(), data + 14, data + h->caplen);
    // Copying the record header keeps the capture time, on which durations and timestamps depend;
    // only the lengths change.
    pcap_pkthdr o = *h;
    o.caplen = o.len = uint32_t(f.size());
    pcap_dump(reinterpret_cast<u_char*>(out), &o, f.data());
  }
  pcap_dump_close(out);
  pcap_close(dead);
  pcap_close(in);
  return to;
}

TEST_F(CaptureTest, CookedV2CapturesDecodeAndOtherLinkTypesAreRefusedByName) {
  const std::string eth = FixturePath("cql-v4-lz4");
  core::Status st;
  // The untouched Ethernet capture is the reference, and it must not be empty or the comparison
  // below would prove nothing.
  const auto want = cqltest::GoldenText(SnifferEvents(eth, kFixturePort, &st));
  ASSERT_TRUE(st.ok());
  ASSERT_FALSE(want.empty());

  const std::string sll2 = Relink(eth, DLT_LINUX_SLL2, "cql-v4-lz4-sll2.pcap");
  ASSERT_FALSE(sll2.empty());
  EXPECT_EQ(cqltest::GoldenText(SnifferEvents(sll2, kFixturePort, &st)), want);
  EXPECT_TRUE(st.ok());

  const std::string raw = Relink(eth, DLT_RAW, "cql-v4-lz4-raw.pcap");
  ASSERT_FALSE(raw.empty());
  // An unsupported link type fails the whole run: no events, and an error that names the file and
  // the type.
  EXPECT_TRUE(SnifferEvents(raw, kFixturePort, &st).empty());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "capture file " + raw + ": link type RAW (" + std::to_string(DLT_RAW) +
                                   ") is not supported (EN10MB, NULL, LINUX_SLL and LINUX_SLL2 are)");
  std::filesystem::remove(sll2);
  std::filesystem::remove(raw);
}

// python3-cassandra's load over a veth pair with MTU 1500 (tools/cql/make_pipelined_fixture.sh):
// 400 executions of a prepared INSERT and SELECT, 64 in flight, frames cut across segments,
// answered in another order than asked.
TEST_F(CaptureTest, PipelinedRealClientLoadGivesEveryRequestItsResponse) {
  for (auto mode : {sniffer::CapSyncModeSync, sniffer::CapSyncModeAsync}) {
    SCOPED_TRACE(std::string(sniffer::String(mode)));
    auto queue = std::make_shared<EventQueue>(1 << 16);
    sniffer::FileSnifferOptions o;
    o.mode = mode;
    const core::Status st = sniffer::RunFileSniffer(FixturePath("cql-v4-lz4-pipelined"), "10.231.0.2:19142",
                                                    [queue] { return std::make_unique<CassaConnectionState>(queue); }, o);
    ASSERT_TRUE(st.ok()) << st.error().Text();
    std::vector<std::shared_ptr<const QueryEvent>> evts;
    for (;;) {
      auto r = queue->TryRecv();
      if (r.status != core::RecvStatus::kItem) break;
      evts.push_back(std::dynamic_pointer_cast<const QueryEvent>(*r.item));
    }
    // USE, two PREPAREs and 400 EXECUTEs: one event each, each with its response.
    ASSERT_EQ(evts.size(), 403u);
    size_t inserts = 0, selects = 0;
    for (const auto& e : evts) {
      // Above the 1 microsecond of an unanswered request, so each event was matched to a response
      // despite the changed order.
      EXPECT_GT(e->duration, std::chrono::microseconds(1)) << e->text;
      EXPECT_EQ(e->db, "fixture_ks") << e->text;
      if (e->action != "execute") continue;
      if (e->text.starts_with("INSERT INTO kv (k, v) VALUES (")) {
        ++inserts;
        EXPECT_EQ(e->rowCount, 0u) << e->text;
      } else {
        ASSERT_TRUE(e->text.starts_with("SELECT v FROM kv WHERE k = ")) << e->text;
        ++selects;
        EXPECT_EQ(e->rowCount, 3u) << e->text;
      }
    }
    EXPECT_EQ(inserts, 200u);
    EXPECT_EQ(selects, 200u);
    // The golden file fixes the order of events and is compared in sync mode only; the checks
    // above do not depend on order.
    if (mode == sniffer::CapSyncModeSync) {
      const std::string diff = cqltest::CompareGolden(kData + "cql-v4-lz4-pipelined.golden", cqltest::GoldenText(evts));
      EXPECT_TRUE(diff.empty()) << diff;
    }
  }
}

// A login that the server turns down still counts as a connection but gives no event.
TEST_F(CaptureTest, RefusedLogin) {
  auto run = cqltest::RunPcap(FixturePath("cql-v3-badauth"), kFixturePort);
  ASSERT_TRUE(run.error.empty()) << run.error;
  EXPECT_EQ(run.connections, 1u);
  EXPECT_TRUE(run.events.empty());
}

}  // namespace
}  // namespace qz::cstar
