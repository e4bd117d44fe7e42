// Runs CQL requests through every output that carries a query text, a digest or a tag: the
// decoder, the fan-out, the sampling task into query samples (as encoded for the metrics-agent
// link), the CSV query log, the digest upload (PUT /v2/queries, to the fake API), the per-query
// metrics task (aggregator metric names) and, when the log level asks, the debug lines.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "api/fake_api_test.h"
#include "cql/comment.h"
#include "cql/prepcache.h"
#include "cql/redact.h"
#include "cql/settings.h"
#include "digest/digest.h"
#include "helpers.h"
#include "metrics/fanout.h"
#include "metrics/gob/gob.h"
#include "metrics/samplemetrics.h"
#include "metrics/sampling.h"
#include "testkit.h"

namespace qz::queryagent::outputstest {

using cqltest::Body;
using cqltest::Bytes;
using cqltest::Frame;

inline constexpr uint8_t kReq = 0x04;
inline constexpr uint8_t kRsp = 0x84;
inline constexpr cstar::fieldType kVarchar = 0x000D, kBoolean = 0x0004, kInt = 0x0009, kBlob = 0x0003;

// One request and the response that answers it.
struct Step {
  Bytes req, rsp;
};
using Steps = std::vector<Step>;

inline Bytes Void(uint16_t stream) { return Frame(kRsp, 0, stream, cstar::opResult, cqltest::VoidResult()); }

inline Steps Query(std::string_view text) {
  return {{Frame(kReq, 0, 1, cstar::opQuery, cqltest::QueryBody(text)), Void(1)}};
}

// A Prepared result of id with one bound variable per type, no global table spec.
inline Bytes Prepared(uint16_t stream, std::string_view id, const std::vector<cstar::fieldType>& types) {
  Body b;
  b.Int(4).String(id).Int(0).Int(static_cast<int32_t>(types.size())).Int(0);
  for (size_t i = 0; i < types.size(); ++i)
    b.String("ks").String("t").String("c" + std::to_string(i)).Short(types[i]);
  b.Int(4).Int(0);
  return Frame(kRsp, 0, stream, cstar::opResult, b);
}

inline Steps Prepare(std::string_view text, std::string_view id, const std::vector<cstar::fieldType>& types) {
  return {{Frame(kReq, 0, 1, cstar::opPrepare, Body().LongString(text)), Prepared(1, id, types)}};
}

// PREPARE, then an EXECUTE with the values.
inline Steps PrepareExecute(std::string_view text, std::string_view id, const std::vector<cstar::fieldType>& types,
                            const std::vector<std::string>& values) {
  auto steps = Prepare(text, id, types);
  Body b;
  b.String(id).Short(1).Byte(0x01).Short(static_cast<uint16_t>(values.size()));
  for (const auto& v : values) b.BytesV(v);
  steps.push_back({Frame(kReq, 0, 2, cstar::opExecute, b), Void(2)});
  return steps;
}

// A BATCH of query members and prepared members (each with one bound value).
inline Steps Batch(const std::vector<std::string>& texts,
                   const std::vector<std::pair<std::string, std::string>>& prepared) {
  Body b;
  b.Byte(0).Short(static_cast<uint16_t>(texts.size() + prepared.size()));
  for (const auto& t : texts) b.Byte(0).LongString(t).Short(0);
  for (const auto& [id, value] : prepared) b.Byte(1).String(id).Short(1).BytesV(value);
  b.Short(1).Byte(0);
  return {{Frame(kReq, 0, 3, cstar::opBatch, b), Void(3)}};
}

// STARTUP with the options, then a SASL PLAIN login of user with password.
inline Steps Login(const std::vector<std::pair<std::string, std::string>>& options, std::string_view user,
                   std::string_view password) {
  Body startup;
  startup.Short(static_cast<uint16_t>(options.size()));
  for (const auto& [k, v] : options) startup.String(k).String(v);
  std::string token(1, '\0');
  token.append(user).push_back('\0');
  token.append(password);
  return {{Frame(kReq, 0, 1, cstar::opStartup, startup),
           Frame(kRsp, 0, 1, cstar::opAuthenticate,
                 Body().String("org.apache.cassandra.auth.PasswordAuthenticator"))},
          {Frame(kReq, 0, 2, cstar::opAuthResponse, Body().BytesV(token)),
           Frame(kRsp, 0, 2, cstar::opAuthSuccess, Body().Int(-1))}};
}

inline Steps Then(Steps a, const Steps& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline std::string Int(int32_t v) {
  Body b;
  b.Int(v);
  return std::string(b.bytes().begin(), b.bytes().end());
}

// Accepts every batch of digests through the API client's Queries service, as the agent does.
class QueriesApi : public queries::ApiClient {
 public:
  explicit QueriesApi(std::shared_ptr<apiclient::Client> c) : c_(std::move(c)) {}
  core::Status BulkCreate(std::vector<queries::QueryPtr> batch) override {
    apiclient::ApiResult r = c_->Queries.BulkCreate(batch);
    if (!r.ok()) return *r.Err;
    return core::Ok();
  }

 private:
  std::shared_ptr<apiclient::Client> c_;
};

// The fields of a CSV text, row by row (quoted fields with doubled quotes).
inline std::vector<std::vector<std::string>> CsvRows(std::string_view s) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quoted) {
      if (c != '"') {
        field += c;
      } else if (i + 1 < s.size() && s[i + 1] == '"') {
        field += '"';
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
    } else if (c == '\n') {
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
    } else {
      field += c;
    }
  }
  return rows;
}

inline std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One output's bytes; `digests` when it carries digests only (no query text).
struct Output {
  std::string where;
  std::string bytes;
  bool digests = false;
};

struct Outputs {
  std::vector<query::EventPtr> events;
  std::vector<Output> all;
  bool masked = false;  // some event text holds the password mask
};

class OutputsTest : public apitest::FakeApiTest {
 protected:
  OutputsTest() : FakeApiTest("tok-pw") {}
  void SetUp() override {
    FakeApiTest::SetUp();
    cstar::SetKeepQueryText(true);
    cstar::SetQueryDigestFlags(0);
    cstar::SetDeferQueryDigest(true);
    ASSERT_TRUE(query::SetCommentPattern("").ok());
    cstar::prepStmtCache().Clear();
    dir_ = std::filesystem::temp_directory_path() / ("qz_outputs_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    cstar::SetDeferQueryDigest(false);
    cstar::SetQueryDigestFlags(0);
    ASSERT_TRUE(query::SetCommentPattern("").ok());
    cstar::prepStmtCache().Clear();
    std::filesystem::remove_all(dir_);
    FakeApiTest::TearDown();
  }

  // Sends the steps on one connection with the digest flags and the comment restriction, and
  // gathers what every output made of them. Every digest is checked to have gone out, with a
  // row of the query log.
  Outputs Run(const Steps& steps, uint32_t flags = 0, const std::string& commentPattern = "");

  std::filesystem::path dir_;
  int64_t second_ = 1'700'000'000;
};

inline Outputs OutputsTest::Run(const Steps& steps, uint32_t flags, const std::string& commentPattern) {
  Outputs o;
  auto add = [&](std::string where, std::string_view bytes, bool digests = false) {
    o.all.push_back({std::move(where), std::string(bytes), digests});
  };
  api_->Reset();
  cstar::prepStmtCache().Clear();
  const auto csv = dir_ / "queries.csv";
  std::filesystem::remove(csv);
  SamplingSettings s;
  s.HostId = 42;
  // Each chain below sees one event: small sketches keep a chain cheap to build.
  s.MaxSampleSlots = 64;
  s.SampleRateLimit = 16;
  s.QueryLog = OpenQueryLog(csv.string(), 4096);
  EXPECT_TRUE(s.QueryLog);
  auto ticks = std::make_shared<polytick::TickChan>(1);
  const auto room = static_cast<uint32_t>(steps.size() * 4 + 16);
  auto dq = queries::DigestQueue::New(room, room, 0, std::make_shared<QueriesApi>(client_), ticks);
  cstar::SetQueryDigestFlags(flags);
  EXPECT_TRUE(query::SetCommentPattern(commentPattern).ok());

  cqltest::Conn conn;
  int64_t t = 1'000'000;
  for (const Step& st : steps) {
    conn.Request(st.req, cqltest::T(t));
    conn.Response(st.rsp, cqltest::T(t + 500'000));
    t += 1'000'000;
  }
  // The fan-out finishes what the decoder left to its reader.
  conn.queue->Close();
  auto out = std::make_shared<EventChan>(steps.size() * 4 + 16);
  RunFanOut(*conn.queue, {out}, 1);
  while (auto r = out->TryRecv().item) o.events.push_back(*r);

  MetricsOptions mo;
  mo.hostId = 42;
  MetricsTask metrics(mo, {}, {}, {});
  SampleChan stats(4);
  std::set<uint64_t> queued;
  for (const auto& e : o.events) {
    add("event text", e->Text());
    add("event digest", e->Digest(), true);
    o.masked = o.masked || e->Text().find(cstar::kPasswordMask) != std::string::npos;
    if (!e->Digest().empty()) queued.insert(e->QueryID());
    for (const auto& tag : e->Tags()) add("event tag", tag.Name + "=" + tag.Value);
    // A fresh chain for each event: each is chosen as the first of its query.
    auto samples = std::make_shared<QuerySampleChan>(4);
    const core::WallTime now{std::chrono::seconds(second_++)};
    Sampler sm(dq, samples, nullptr, s);
    sm.Handle(*e, now);
    // One event a second, so that every tag gets its family.
    metrics.OnEvent(*e);
    metrics.OnTick(now, stats);
    while (auto r = stats.TryRecv().item) {
      std::string names;
      for (const auto& [name, point] : r->Points) names += name + "\n";
      add("metric names", names);
    }
    QuerySamplePtr got;
    if (auto r = samples->TryRecv().item) got = std::move(*r);
    if (e->Action() != "prepare" && !e->TextIsEmpty()) {
      EXPECT_TRUE(got) << e->Action() << " " << e->Text();
    }
    if (!got) continue;
    add("sample text", got->Text);
    std::string wire;
    gob::QuerySampleEncoder().Encode(*got, wire);
    add("sample on the link", wire);
  }

  dq->Close();
  dq->Wait();
  EXPECT_TRUE(s.QueryLog->Close().ok());
  const std::string rows = Slurp(csv);
  std::string bodies;
  for (const auto& r : api_->Requests()) {
    if (r["target"] == "/api/v2/queries") bodies += r["body"].get<std::string>();
  }
  add("CSV query log", rows);
  for (const auto& row : CsvRows(rows)) {
    if (row.size() == 4) add("CSV digest column", row[2], true);
  }
  add("PUT /v2/queries", bodies, true);
  for (uint64_t id : queued) {
    EXPECT_NE(bodies.find("\"" + std::to_string(id) + "\""), std::string::npos) << id;
    EXPECT_NE(rows.find("," + std::to_string(id) + ","), std::string::npos) << id;
  }
  EXPECT_TRUE(query::SetCommentPattern("").ok());
  cstar::SetQueryDigestFlags(0);
  return o;
}

}  // namespace qz::queryagent::outputstest
