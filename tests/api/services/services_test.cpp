// The endpoint operations against the fake API server: method, path, headers and body of each,
// the dry run, the configuration report and the answers the configuration fetch accepts.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/client.h"
#include "api/services.h"
#include "api/fake_api_test.h"

namespace qz::apiclient {
namespace {

using nlohmann::json;

// The token given to the base class is the one expected later in the header "Bearer tok-1". The
// tests use the base class's client_ and the server api_.
class Services : public apitest::FakeApiTest {
 protected:
  Services() : FakeApiTest("tok-1") {}
};

TEST_F(Services, EveryOperationAtTheServer) {
  // Group stays empty on purpose. Create fills in "system" on the caller's object, which the
  // lambda captures by reference, and the check after the loop looks for it there.
  Event ev;
  ev.Start = 1700000000;
  ev.UUID = "u1";
  ev.Host = 42;
  ev.Type = "Agent Startup";
  ev.Level = "info";
  ev.Message = "m";
  // Copied before any call, so its group comes from the next line; Create must leave a group that
  // is already set alone.
  Event grouped = ev;
  grouped.Group = "queries";
  AgentStatus st{7, "1.7.913", 1700000000, "abc", 1700000001, {}};
  std::vector<AgentFeature> rows = {{"F", "d", "Ok", "info", "", {}, 1700000002}};
  std::vector<std::shared_ptr<Query>> qs = {std::make_shared<Query>(Query{18446744073709551615ull, 0, "", "SELECT ?"})};
  std::map<std::string, ConfigElem> cfg = {{"log-level", {"6", "cmdline", false}}};

  // The calls are stored as lambdas so that each runs inside the loop, after the server's record
  // has been cleared.
  struct Case {
    const char* name;
    std::function<ApiResult()> call;
    const char* method;
    const char* target;
    // Compared as parsed JSON, so member order and spacing do not matter here. For SendProfile the
    // three bytes 1f 8b 00 become the base64 text "H4sA"; for GetConfig the expected body is an
    // empty object, although the method is GET.
    json body;  // the decoded body
  } cases[] = {
      {"CheckIn", [&] { return client_->Agents.CheckIn(42, "qz-cstar-query", st); }, "POST",
       "/api/v2/hosts/42/agents/qz-cstar-query/checkin",
       json::parse(R"({"pid":7,"version":"1.7.913","started":1700000000,"sha":"abc","ts":1700000001,"tasks":[]})")},
      {"PublishFeatures", [&] { return client_->Agents.PublishFeatures(42, "qz-cstar-query", rows); }, "POST",
       "/api/v2/hosts/42/agents/qz-cstar-query/features",
       json::parse(R"([{"name":"F","description":"d","state":"Ok","severity":"info","extra":"","ts":1700000002}])")},
      {"GetConfig",
       [&] {
         // This case looks at the request alone, so the decoded settings are thrown away.
         std::map<std::string, std::string> out;
         return client_->Agents.GetConfig(42, "qz-cstar-query", out);
       },
       "GET", "/api/v2/hosts/42/agents/qz-cstar-query/config", json::object()},
      {"ReportConfig", [&] { return client_->Agents.ReportConfig(42, "qz-cstar-query", cfg); }, "PUT",
       "/api/v2/hosts/42/agents/qz-cstar-query/config/current?version=1",
       json::parse(R"({"Elems":{"log-level":{"value":"6","source":"cmdline"}}})")},
      {"SendProfile", [&] { return client_->Agents.SendProfile(42, "qz-cstar-query", "cpu", std::string("\x1f\x8b\x00", 3)); },
       "POST", "/api/v2/hosts/42/agents/qz-cstar-query/profiles/cpu", json("H4sA")},
      {"Create", [&] { return client_->Events.Create(ev); }, "POST", "/api/v2/events",
       json::parse(R"({"start":1700000000,"uuid":"u1","host":42,"type":"Agent Startup","group":"system","metric":"",)"
                   R"("duration":0,"level":"info","score":0,"digest":"0","message":"m","meta":""})")},
      {"Create with a group", [&] { return client_->Events.Create(grouped); }, "POST", "/api/v2/events",
       json::parse(R"({"start":1700000000,"uuid":"u1","host":42,"type":"Agent Startup","group":"queries",)"
                   R"("metric":"","duration":0,"level":"info","score":0,"digest":"0","message":"m","meta":""})")},
      {"BulkCreate", [&] { return client_->Queries.BulkCreate(qs); }, "PUT", "/api/v2/queries",
       json::parse(R"([{"id":"18446744073709551615","created":0,"type":"","digest":"SELECT ?"}])")},
  };
  for (const auto& c : cases) {
    // Clears the recorded requests, which the count of one below depends on.
    api_->Reset();
    ApiResult r = c.call();
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.Err->Text();
    // A successful result must also carry the response; the assertion stops the test before the
    // pointer is used.
    ASSERT_TRUE(r.Response) << c.name;
    EXPECT_EQ(r.Response->StatusCode, 200);
    auto reqs = api_->Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    const auto& q = reqs[0];
    EXPECT_EQ(q["method"], c.method) << c.name;
    EXPECT_EQ(q["target"], c.target) << c.name;
    EXPECT_EQ(q["headers"]["Content-Type"], "application/json") << c.name;
    EXPECT_EQ(q["headers"]["Content-Encoding"], "gzip") << c.name << ": every body is compressed, GET too";
    EXPECT_EQ(q["headers"]["Authorization"], "Bearer tok-1") << c.name;
    // The recorded body parses as JSON although the header says gzip, so the server has already
    // unpacked it.
    EXPECT_EQ(json::parse(q["body"].get<std::string>()), c.body) << c.name;
  }
  EXPECT_EQ(ev.Group, "system") << "the caller's event now holds the group";
  EXPECT_EQ(grouped.Group, "queries");
  auto stats = client_->GetStats();
  // One request for each of the eight table rows. Resetting the server does not touch the client's
  // counters.
  EXPECT_EQ(stats.requestCount, 8u);
  // Sent bytes are counted under the path segment that follows /api/v2/.
  for (const char* seg : {"hosts", "events", "queries"}) EXPECT_GT(stats.bytesSent[seg], 0u) << seg;
}

TEST_F(Services, DryRunSendsOnlyTheConfigurationFetch) {
  // In read-only mode the six calls below are answered with "200 OK" by the client itself: nothing
  // arrives at the server and the request count stays 0.
  client_->SetReadOnly(true);
  Event ev;
  std::map<std::string, std::string> out;
  std::vector<ApiResult> rs = {
      client_->Agents.CheckIn(1, "a", AgentStatus{}),
      client_->Agents.PublishFeatures(1, "a", {}),
      client_->Agents.ReportConfig(1, "a", {}),
      client_->Agents.SendProfile(1, "a", "heap", "x"),
      client_->Events.Create(ev),
      client_->Queries.BulkCreate(std::vector<Query>{}),
  };
  for (const auto& r : rs) {
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r.Response);
    EXPECT_EQ(r.Response->StatusCode, 200);
    EXPECT_EQ(r.Response->Status, "200 OK");
  }
  EXPECT_TRUE(api_->Requests().empty());
  EXPECT_EQ(client_->GetStats().requestCount, 0u);
  // GetConfig still goes out in this mode, so the server needs an answer for it.
  api_->Script({{"match", {{"method", "GET"}}}, {"body", R"({"log-level":"6"})"}});
  ApiResult r = client_->Agents.GetConfig(1, "a", out);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(out, (std::map<std::string, std::string>{{"log-level", "6"}}));
  EXPECT_EQ(api_->Requests().size(), 1u);
}

TEST_F(Services, ConfigurationAnswers) {
  // The err text is a prefix of the expected error; it is empty where the fetch succeeds.
  struct {
    const char* name;
    json rule;
    bool ok;
    std::map<std::string, std::string> want;
    const char* err;
  } cases[] = {
      {"one text", {{"body", R"({"log-level":"6"})"}}, true, {{"log-level", "6"}}, ""},
      {"declared length 0", {{"body", ""}}, true, {}, ""},
      {"a number", {{"body", R"({"log-level":6})"}}, false, {}, "json: cannot unmarshal number into a text (member log-level)"},
      {"a list", {{"body", R"(["log-level"])"}}, false, {}, "json: cannot unmarshal array into a map of texts"},
      {"a failure status", {{"status", 503}, {"body", R"({"a":"b"})"}}, false, {},
       "HTTP Status Code: 503 Service Unavailable [sending"},
  };
  for (const auto& c : cases) {
    api_->Reset();
    // The table is const, so the rule is copied before the match part is added. The match ties the
    // answer to this host and agent.
    json rule = c.rule;
    rule["match"] = {{"method", "GET"}, {"path", "/api/v2/hosts/9/agents/x/config"}};
    api_->Script(rule);
    // Starts with an old entry to show that a successful fetch replaces the map and does not merge
    // into it: an empty body has to leave it empty.
    std::map<std::string, std::string> out = {{"stale", "1"}};
    ApiResult r = client_->Agents.GetConfig(9, "x", out);
    ASSERT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? "" : ": " + r.Err->Text());
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.name;
    } else {
      // Searching backwards from position 0 can match at the start alone, which makes this a
      // prefix test. The status error continues with request details that the table leaves out.
      EXPECT_EQ(r.Err->Text().rfind(c.err, 0), 0u) << c.name << ": " << r.Err->Text();
    }
  }

  // The report's answer: empty or an object of texts.
  struct {
    // ReportConfig reads the answer too: a list, or a number as a member, makes the call fail even
    // though no failure status is scripted.
    const char* body;
    bool ok;
  } reports[] = {{"", true}, {R"({"ok":"yes"})", true}, {"[1]", false}, {R"({"n":1})", false}};
  for (const auto& c : reports) {
    api_->Reset();
    api_->Script({{"match", {{"method", "PUT"}}}, {"body", c.body}});
    ApiResult r = client_->Agents.ReportConfig(9, "x", {});
    EXPECT_EQ(r.ok(), c.ok) << c.body;
  }
}

TEST_F(Services, ConfigurationReportHidesSecretsAndSensitiveValues) {
  // The expected report follows from three rules. A sensitive entry loses its value and keeps its
  // flag, even if its name starts with "secret-", as secret-both shows. Other names with that
  // prefix, including the bare "secret-", have a non-empty value replaced by the word secret,
  // while an empty one stays empty. The name "secret" lacks the hyphen, so "plain" is sent as it
  // is.
  std::map<std::string, ConfigElem> settings = {
      {"secret-key", {"k1", "cfgfile", false}}, {"secret-", {"k2", "", false}},
      {"secret", {"plain", "environ", false}},  {"secret-empty", {"", "", false}},
      {"api-token", {"tok-xyz", "cmdline", true}}, {"secret-both", {"k3", "cmdline", true}},
  };
  // Masking has to work on a copy, because the caller still needs the real values.
  auto before = settings;
  ApiResult r = client_->Agents.ReportConfig(5, "qz-cstar-query", settings);
  ASSERT_TRUE(r.ok()) << r.Err->Text();
  EXPECT_EQ(settings, before) << "the caller's map is not changed";
  auto reqs = api_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  json body = json::parse(reqs[0]["body"].get<std::string>());
  EXPECT_EQ(body, json::parse(R"({"Elems":{
      "api-token":{"value":"","source":"cmdline","sensitive":true},
      "secret":{"value":"plain","source":"environ"},
      "secret-":{"value":"secret"},
      "secret-both":{"value":"","source":"cmdline","sensitive":true},
      "secret-empty":{"value":""},
      "secret-key":{"value":"secret","source":"cfgfile"}}})"));
  // Searches the raw text, so the token would be found in whatever member it appeared.
  EXPECT_EQ(reqs[0]["body"].get<std::string>().find("tok-xyz"), std::string::npos);
}

}  // namespace
}  // namespace qz::apiclient
