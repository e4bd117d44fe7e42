// Passwords through every output that carries a query text or a digest: texts holding role
// passwords go through the CQL decoder, the fan-out and the sampling task into the query
// events, the query samples for the metrics agent (as encoded for the link), the CSV query log,
// the digest upload (PUT /v2/queries, to the fake API) and the debug lines. No byte sequence of
// a password's marker may come out anywhere.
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
#include "metrics/sampling.h"
#include "testkit.h"

namespace qz::queryagent {
namespace {

namespace fs = std::filesystem;
using cqltest::Body;
using cqltest::Bytes;
using cqltest::Frame;
using samplingtest::Hex;

constexpr uint8_t kReq = 0x04;
constexpr uint8_t kRsp = 0x84;

// One request and the response that answers it.
struct Step {
  Bytes req, rsp;
};

Bytes Void(uint16_t stream) { return Frame(kRsp, 0, stream, cstar::opResult, cqltest::VoidResult()); }

std::vector<Step> Query(std::string_view text) {
  return {{Frame(kReq, 0, 1, cstar::opQuery, cqltest::QueryBody(text)), Void(1)}};
}

// A Prepared result of id with one bound variable per type, no global table spec.
Bytes Prepared(uint16_t stream, std::string_view id, const std::vector<cstar::fieldType>& types) {
  Body b;
  b.Int(4).String(id).Int(0).Int(static_cast<int32_t>(types.size())).Int(0);
  for (size_t i = 0; i < types.size(); ++i)
    b.String("ks").String("t").String("c" + std::to_string(i)).Short(types[i]);
  b.Int(4).Int(0);
  return Frame(kRsp, 0, stream, cstar::opResult, b);
}

std::vector<Step> Prepare(std::string_view text, std::string_view id,
                          const std::vector<cstar::fieldType>& types) {
  return {{Frame(kReq, 0, 1, cstar::opPrepare, Body().LongString(text)), Prepared(1, id, types)}};
}

// PREPARE, then an EXECUTE with the values.
std::vector<Step> PrepareExecute(std::string_view text, std::string_view id,
                                 const std::vector<cstar::fieldType>& types,
                                 const std::vector<std::string>& values) {
  auto steps = Prepare(text, id, types);
  Body b;
  b.String(id).Short(1).Byte(0x01).Short(static_cast<uint16_t>(values.size()));
  for (const auto& v : values) b.BytesV(v);
  steps.push_back({Frame(kReq, 0, 2, cstar::opExecute, b), Void(2)});
  return steps;
}

// A BATCH of query members and prepared members (each with one bound value).
std::vector<Step> Batch(const std::vector<std::string>& texts,
                        const std::vector<std::pair<std::string, std::string>>& prepared) {
  Body b;
  b.Byte(0).Short(static_cast<uint16_t>(texts.size() + prepared.size()));
  for (const auto& t : texts) b.Byte(0).LongString(t).Short(0);
  for (const auto& [id, value] : prepared) b.Byte(1).String(id).Short(1).BytesV(value);
  b.Short(1).Byte(0);
  return {{Frame(kReq, 0, 3, cstar::opBatch, b), Void(3)}};
}

std::vector<Step> Then(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string Int(int32_t v) {
  Body b;
  b.Int(v);
  return std::string(b.bytes().begin(), b.bytes().end());
}

struct Case {
  Case(std::string n, std::string s, std::vector<Step> st, std::string pattern = "")
      : name(std::move(n)), secret(std::move(s)), steps(std::move(st)), commentPattern(std::move(pattern)) {}
  std::string name;
  std::string secret;  // part of every password of the case
  std::vector<Step> steps;
  std::string commentPattern;  // the comment restriction while the case runs
};

constexpr cstar::fieldType kVarchar = 0x000D, kBoolean = 0x0004, kInt = 0x0009, kBlob = 0x0003;

std::vector<Case> Cases() {
  const std::string bom = "\xEF\xBB\xBF", nbsp = "\xC2\xA0";
  return {
      {"plain", "hunter11", Query("CREATE ROLE r1 WITH PASSWORD = 'hunter11' AND LOGIN = true")},
      {"after a statement", "hunter38", Query("GRANT r TO s; ALTER ROLE r WITH PASSWORD 'hunter38'")},
      {"byte-order mark", "hunter12", Query(bom + "ALTER USER u WITH PASSWORD 'hunter12'")},
      {"no-break space, lower case", "hunter13", Query(nbsp + "alter role r with password 'hunter13'")},
      {"comment and bracket", "hunter14", Query("/* app=web */ (ALTER ROLE r WITH PASSWORD = 'hunter14')")},
      {"Unicode blanks", "hunter15",
       Query("-- note\n; ALTER ROLE r WITH\xE3\x80\x80PASSWORD\xE2\x80\x80=" + nbsp + "'hunter15'")},
      {"hashed", "hunter16",
       Query("CREATE ROLE r WITH HASHED PASSWORD = '$2a$10$hunter16' AND LOGIN = true")},
      {"dollar quotes", "hunter17",
       Query("ALTER ROLE r WITH PASSWORD = $$hunter17'x$$ AND SUPERUSER = false")},
      {"unterminated", "hunter18", Query("ALTER ROLE r WITH PASSWORD 'unterminated hunter18")},
      {"in a WHERE clause", "hunter19", Query("SELECT * FROM creds WHERE password = 'hunter19'")},
      {"doubled quotes, mixed case", "hunter20", Query("ALTER ROLE r WITH PaSsWoRd = 'it''s-hunter20'")},
      {"comment before the value", "hunter21", Query("ALTER ROLE r WITH PASSWORD /* c */ = 'hunter21'")},
      {"inside a comment", "hunter22", Query("SELECT k FROM t WHERE k = 1 /* PASSWORD 'hunter22' */")},
      {"double quotes", "hunter32", Query("ALTER ROLE r WITH PASSWORD \"hunter32\"")},
      {"backslash and doubled quote", "hunter30", Query("ALTER ROLE r WITH PASSWORD 'a\\''hunter30'")},
      {"bound, quote", "hunter23",
       PrepareExecute("ALTER ROLE rz WITH PASSWORD = ?", "p23", {kVarchar}, {"ab'hunter23"})},
      {"bound, backslash and quote", "hunter24",
       PrepareExecute("ALTER ROLE rz WITH PASSWORD = ?", "p24", {kVarchar}, {"x\\'hunter24"})},
      {"bound, doubled quotes", "hunter25",
       PrepareExecute("ALTER ROLE rz WITH PASSWORD = ?", "p25", {kVarchar}, {"pw'with''quotes-hunter25"})},
      {"bound to a named marker", "hunter26",
       PrepareExecute("ALTER ROLE rz WITH PASSWORD = :pw", "p26", {kVarchar}, {"hunter26"})},
      {"prepared with a literal", "hunter27",
       PrepareExecute("ALTER ROLE rz WITH PASSWORD 'hunter27' AND LOGIN = ?", "p27", {kBoolean}, {"\x01"})},
      {"bound in an UPDATE, and as a blob", "hunter28",
       Then(PrepareExecute("UPDATE creds SET password = ? WHERE k = ?", "p28", {kVarchar, kInt},
                           {"hunter28", Int(7)}),
            PrepareExecute("UPDATE creds SET password = ? WHERE k = 8", "p28b", {kBlob}, {"hunter28"}))},
      {"batch members", "hunter29",
       Then(Prepare("ALTER ROLE rb WITH PASSWORD = ?", "p29", {kVarchar}),
            Batch({"INSERT INTO t (k) VALUES (1)", "ALTER ROLE r WITH PASSWORD 'hunter29'",
                   "ALTER ROLE q WITH PASSWORD = $$hunter29$$"},
                  {{"p29", "hunter29"}}))},
      {"batch member, double quotes", "hunter33", Batch({"ALTER ROLE q WITH PASSWORD = \"hunter33\""}, {})},
      {"comments kept as the text", "hunter40", Query("SELECT k FROM t /* PASSWORD 'hunter40' */"), "*"},
      {"comments kept as a prepared text", "hunter41",
       PrepareExecute("SELECT k FROM t WHERE k = ? /* PASSWORD 'hunter41' */", "p41", {kInt}, {Int(1)}), "*"},
  };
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

class PasswordsTest : public apitest::FakeApiTest {
 protected:
  PasswordsTest() : FakeApiTest("tok-pw") {}
  void SetUp() override {
    FakeApiTest::SetUp();
    cstar::SetKeepQueryText(true);
    cstar::SetQueryDigestFlags(0);
    cstar::SetDeferQueryDigest(true);
    ASSERT_TRUE(query::SetCommentPattern("").ok());
    cstar::prepStmtCache().Clear();
    dir_ = fs::temp_directory_path() / ("qz_passwords_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    cstar::SetDeferQueryDigest(false);
    cstar::SetQueryDigestFlags(0);
    ASSERT_TRUE(query::SetCommentPattern("").ok());
    cstar::prepStmtCache().Clear();
    fs::remove_all(dir_);
    FakeApiTest::TearDown();
  }

  // Runs every case through every output; returns "case: output" for each output that held
  // a trace of the case's password.
  std::vector<std::string> Leaks(const std::vector<Case>& cases);

  fs::path dir_;
};

// Whether bytes hold any trace of a password: the stem every password of the cases has (its
// digits may come out as "?" where a digest takes them for a number), as bytes or as a blob's
// hexadecimal digits.
constexpr std::string_view kStem = "hunter";
bool Holds(std::string_view bytes) {
  return bytes.find(kStem) != std::string_view::npos || bytes.find(Hex(kStem)) != std::string_view::npos;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> PasswordsTest::Leaks(const std::vector<Case>& cases) {
  std::vector<std::string> leaks;
  auto check = [&](const Case& c, const std::string& output, std::string_view bytes) {
    if (Holds(bytes)) leaks.push_back(c.name + ": " + output);
  };
  int64_t second = 1'700'000'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Outputs of this case alone: a digest queue, a query log and the API's requests.
    api_->Reset();
    cstar::prepStmtCache().Clear();
    const fs::path csv = dir_ / "queries.csv";
    fs::remove(csv);
    SamplingSettings s;
    s.HostId = 42;
    s.QueryLog = OpenQueryLog(csv.string(), 4096);
    EXPECT_TRUE(s.QueryLog);
    auto ticks = std::make_shared<polytick::TickChan>(1);
    auto dq = queries::DigestQueue::New(500, 1000, 0, std::make_shared<QueriesApi>(client_), ticks);
    cstar::SetQueryDigestFlags(c.commentPattern.empty() ? 0 : digest::kCollectComments);
    EXPECT_TRUE(query::SetCommentPattern(c.commentPattern).ok());

    std::string sent;
    for (const Step& st : c.steps) sent.append(st.req.begin(), st.req.end());
    EXPECT_NE(sent.find(c.secret), std::string::npos) << "the case sends its password";

    cqltest::Conn conn;
    int64_t t = 1'000'000;
    for (const Step& st : c.steps) {
      conn.Request(st.req, cqltest::T(t));
      conn.Response(st.rsp, cqltest::T(t + 500'000));
      t += 1'000'000;
    }
    // The fan-out finishes what the decoder left to its reader.
    conn.queue->Close();
    auto out = std::make_shared<EventChan>(4096);
    RunFanOut(*conn.queue, {out}, 1);
    std::vector<query::EventPtr> events;
    while (auto r = out->TryRecv().item) events.push_back(*r);
    EXPECT_FALSE(events.empty());

    bool masked = false;
    std::set<uint64_t> queued;
    for (const auto& e : events) {
      check(c, "event text", e->Text());
      check(c, "event digest", e->Digest());
      masked = masked || e->Text().find(cstar::kPasswordMask) != std::string::npos;
      if (!e->Digest().empty()) queued.insert(e->QueryID());
      // A fresh chain for each event: each is chosen as the first of its query.
      auto samples = std::make_shared<QuerySampleChan>(4);
      Sampler sm(dq, samples, nullptr, s);
      sm.Handle(*e, core::WallTime(std::chrono::seconds(second++)));
      QuerySamplePtr got;
      if (auto r = samples->TryRecv().item) got = std::move(*r);
      if (e->Action() != "prepare" && !e->TextIsEmpty()) {
        EXPECT_TRUE(got) << e->Action() << " " << e->Text();
      }
      if (!got) continue;
      check(c, "sample text", got->Text);
      std::string wire;
      gob::QuerySampleEncoder().Encode(*got, wire);
      check(c, "sample on the link", wire);
    }
    EXPECT_TRUE(masked) << "the case's text was masked somewhere";

    dq->Close();
    dq->Wait();
    EXPECT_TRUE(s.QueryLog->Close().ok());
    const std::string rows = Slurp(csv);
    std::string bodies;
    for (const auto& r : api_->Requests()) {
      if (r["target"] == "/api/v2/queries") bodies += r["body"].get<std::string>();
    }
    check(c, "CSV query log", rows);
    check(c, "PUT /v2/queries", bodies);
    // Every digest went out, with a row of the query log.
    EXPECT_FALSE(queued.empty());
    for (uint64_t id : queued) {
      EXPECT_NE(bodies.find("\"" + std::to_string(id) + "\""), std::string::npos) << id;
      EXPECT_NE(rows.find("," + std::to_string(id) + ","), std::string::npos) << id;
    }
  }
  EXPECT_TRUE(query::SetCommentPattern("").ok());
  cstar::SetQueryDigestFlags(0);
  return leaks;
}

TEST_F(PasswordsTest, NoOutputHoldsAPassword) {
  const auto cases = Cases();
  EXPECT_EQ(Leaks(cases), std::vector<std::string>{});
}

// The same with debug lines on (the decoder then finishes every event itself): none holds a
// password either.
TEST_F(PasswordsTest, NoDebugLineHoldsAPassword) {
  log::SetLevel(log::DEBUG);
  const auto cases = Cases();
  EXPECT_EQ(Leaks(cases), std::vector<std::string>{});
  log::SetLevel(log::INFO);
  const std::string logged = sink_->Joined();
  EXPECT_NE(logged.find("capturing sample for"), std::string::npos) << "debug lines were written";
  EXPECT_NE(logged.find("-> QueryAPI:"), std::string::npos);
  EXPECT_FALSE(Holds(logged)) << logged;
}

}  // namespace
}  // namespace qz::queryagent
