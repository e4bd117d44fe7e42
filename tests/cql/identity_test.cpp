// Every committed capture read the way the agent reads it: the file sniffer and the CQL decoder
// on the capture thread, a consumer thread draining the event queue in batches. Every field of
// every event is pinned by a golden file, in the default settings and in two other sets that
// reach the fields the defaults leave constant (dropped texts, digested tags, comment
// restriction, cut digests).
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "capture/pkt.h"
#include "capture/sniffer.h"
#include "cql/comment.h"
#include "cql/connection.h"
#include "cql/settings.h"
#include "digest/digest.h"
#include "pcap_driver.h"

namespace qz::cstar {
namespace {

const std::string kData = std::string(QZ_SOURCE_DIR) + "/tests/cql/data/";

struct Capture {
  std::string name;  // file name without .pcap
  std::string path;
};

// tests/cql/data/*.pcap by name, then the real-server capture (last, as the goldens have it).
std::vector<Capture> Captures() {
  const std::string real = "cassandra-v4-real-server";
  std::vector<Capture> out;
  for (const auto& e : std::filesystem::directory_iterator(kData)) {
    if (e.path().extension() == ".pcap" && e.path().stem() != real) {
      out.push_back({e.path().stem().string(), e.path().string()});
    }
  }
  std::sort(out.begin(), out.end(), [](const Capture& a, const Capture& b) { return a.name < b.name; });
  out.push_back({real, kData + real + ".pcap"});
  return out;
}

// The server endpoint: the destination of the first SYN without ACK.
std::string ServerOf(const std::string& path) {
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(path.c_str(), err);
  if (p == nullptr) return "";
  const int link = pcap_datalink(p);
  pcap_pkthdr* h = nullptr;
  const u_char* data = nullptr;
  std::string server;
  while (server.empty() && pcap_next_ex(p, &h, &data) == 1) {
    pkt::CaptureHeader ch{h->ts.tv_sec, h->ts.tv_usec, h->caplen, h->len};
    auto packet = pkt::NewPacket2(ch, data, link);
    if (packet && (packet->Flags & pkt::kFlagSYN) && !(packet->Flags & pkt::kFlagACK)) server = packet->GetDst();
  }
  pcap_close(p);
  return server;
}

uint16_t PortOf(const std::string& endpoint) {
  return static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
}

// The events of a capture through the file sniffer; the queue has the agent's capacity and is
// drained by a second thread, 128 events at a time, as the fan-out reads it. With defer, the
// decoder leaves the digests and the texts of executions to that thread, which finishes them as
// the fan-out does.
struct Pending {
  size_t events = 0;      // left to the consumer
  size_t executions = 0;  // of them, executions to rebuild
};
std::vector<std::shared_ptr<const QueryEvent>> SnifferEvents(const std::string& path, const std::string& server,
                                                             sniffer::CapSyncMode mode, bool defer,
                                                             Pending* pending, core::Status* st) {
  SetDeferQueryDigest(defer);
  auto queue = std::make_shared<EventQueue>(1024);
  std::vector<std::shared_ptr<const QueryEvent>> out;
  std::thread consumer([&] {
    std::vector<query::EventPtr> batch;
    for (;;) {
      batch.clear();
      if (queue->RecvBatchGather(batch, 128, std::chrono::microseconds(200)) == core::RecvStatus::kClosed) return;
      for (auto& e : batch) {
        auto c = dynamic_cast<const QueryEvent*>(e.get());
        if (c && c->digestPending) {
          ++pending->events;
          if (c->execStmt) ++pending->executions;
        }
        if (defer && !FinishDigest(*e)) continue;
        EXPECT_FALSE(c && c->execStmt) << "a finished execution holds no statement";
        out.push_back(std::dynamic_pointer_cast<const QueryEvent>(std::move(e)));
      }
    }
  });
  sniffer::FileSnifferOptions o;
  o.mode = mode;
  *st = sniffer::RunFileSniffer(path, server, [queue] { return std::make_unique<CassaConnectionState>(queue); }, o);
  queue->Close();
  consumer.join();
  SetDeferQueryDigest(false);
  return out;
}

// The lines grouped by connection (the first field), each connection's in their order: decoding
// tasks of different connections interleave freely in the asynchronous mode.
std::string PerConnection(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
    return a.substr(0, a.find('\t')) < b.substr(0, b.find('\t'));
  });
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

struct Settings {
  const char* name;  // "" for the defaults
  std::function<void()> apply;
};

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override { Defaults(); }
  void TearDown() override { Defaults(); }
  static void Defaults() {
    SetKeepQueryText(true);
    SetQueryDigestFlags(0);
    SetDeferQueryDigest(false);
    digest::SetMaxDigestLength(digest::kMaxDigestLengthCap);
    ASSERT_TRUE(query::SetCommentPattern("").ok());
  }
};

TEST_F(IdentityTest, EveryCaptureGivesItsGoldenEventsThroughDriverAndSniffer) {
  const Settings sets[] = {
      {"", [] {}},
      {"notext-tags-short",
       [] {
         SetKeepQueryText(false);
         SetQueryDigestFlags(digest::kDigestTagNames | digest::kDigestTagValues | digest::kCollectComments);
         digest::SetMaxDigestLength(24);
       }},
      {"comments-tags",
       [] {
         SetQueryDigestFlags(digest::kDigestTagNames | digest::kCollectComments);
         ASSERT_TRUE(query::SetCommentPattern("*").ok());
       }},
  };
  const auto captures = Captures();
  ASSERT_GE(captures.size(), 15u);
  for (const auto& set : sets) {
    SCOPED_TRACE(std::string("settings ") + (set.name[0] ? set.name : "default"));
    Defaults();
    set.apply();
    std::string combined;  // the non-default sets: one golden file over every capture
    Pending pending;       // what the decoder left to the consumer, over every capture
    for (const auto& c : captures) {
      SCOPED_TRACE(c.name);
      const std::string server = ServerOf(c.path);
      ASSERT_FALSE(server.empty());
      auto run = cqltest::RunPcap(c.path, PortOf(server));
      ASSERT_TRUE(run.error.empty()) << run.error;
      const std::string want = cqltest::GoldenText(run.events);
      if (set.name[0] == 0) {
        const std::string diff = cqltest::CompareGolden(kData + c.name + ".golden", want);
        EXPECT_TRUE(diff.empty()) << diff;
      } else {
        combined += "# " + c.name + "\n" + want;
      }
      for (auto mode : {sniffer::CapSyncModeSync, sniffer::CapSyncModeAsync}) {
        for (bool defer : {false, true}) {
          SCOPED_TRACE(std::string(sniffer::String(mode)) + (defer ? " deferred digests" : ""));
          core::Status st;
          const size_t before = pending.events;
          const auto evts = SnifferEvents(c.path, server, mode, defer, &pending, &st);
          if (!defer) {
            EXPECT_EQ(pending.events, before);
          }
          ASSERT_TRUE(st.ok()) << st.error().Text();
          if (mode == sniffer::CapSyncModeSync) {
            EXPECT_EQ(cqltest::GoldenText(evts), want);
          } else {
            EXPECT_EQ(PerConnection(cqltest::GoldenText(evts)), PerConnection(want));
          }
        }
      }
    }
    EXPECT_GT(pending.events, 100u);
    // Executions rebuild a text only when their statement's is kept.
    if (set.name[0] == 0) {
      EXPECT_GT(pending.executions, 2 * 400u);
    } else {
      EXPECT_EQ(pending.executions, 0u);
    }
    if (set.name[0] != 0) {
      const std::string diff = cqltest::CompareGolden(kData + "identity-" + set.name + ".golden", combined);
      EXPECT_TRUE(diff.empty()) << diff;
    }
  }
}

}  // namespace
}  // namespace qz::cstar
