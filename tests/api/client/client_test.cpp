// The API client core against the fake API server over HTTPS: headers, gzip, URL, counting,
// dry run, status and decoding rules, disposal warnings, redirects, time-outs, keep-alive.
#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>

#include "api/client.h"
#include "api/fake_api_test.h"

namespace qz::apiclient {
namespace {

using nlohmann::json;
using apitest::TestTransport;

class Recorder : public Logger {
 public:
  void Warn(const std::string& line) override {
    std::lock_guard<std::mutex> g(mu_);
    lines.push_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines;
};

std::string GzipText(const std::string& s) {
  z_stream z{};
  deflateInit2(&z, -1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(s.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  z.avail_in = static_cast<uInt>(s.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class ClientTest : public apitest::FakeApiTest {
 protected:
  ClientTest() : FakeApiTest("tok-123") {}
};

TEST_F(ClientTest, PostSendsHeadersGzipAndCountsCompressedBytes) {
  json ev = {{"type", "Agent Startup"}, {"host", 42}, {"message", "bad \xff utf8"}};
  auto r = client_->makeRequest("POST", "/events", {}, ev, nullptr);
  ASSERT_TRUE(r.ok()) << r.Err->Text();
  ASSERT_TRUE(r.Response);
  EXPECT_EQ(r.Response->StatusCode, 200);
  EXPECT_EQ(r.Response->Status, "200 OK");
  auto reqs = api_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto& q = reqs[0];
  EXPECT_EQ(q["method"], "POST");
  EXPECT_EQ(q["target"], "/api/v2/events");
  auto& h = q["headers"];
  EXPECT_EQ(h["Accept"], "application/json");
  EXPECT_EQ(h["Cache-Control"], "no-cache, no-store");
  EXPECT_EQ(h["Pragma"], "no-cache");
  EXPECT_EQ(h["Authorization"], "Bearer tok-123");
  EXPECT_EQ(h["User-Agent"], "talmaris-cpp-api-client/v0.2.4");
  EXPECT_EQ(h["Content-Type"], "application/json");
  EXPECT_EQ(h["Content-Encoding"], "gzip");
  EXPECT_TRUE(q["gzip"].get<bool>());
  // No trailing newline; invalid UTF-8 replaced by U+FFFD.
  EXPECT_EQ(q["body"], "{\"host\":42,\"message\":\"bad \xef\xbf\xbd utf8\",\"type\":\"Agent Startup\"}");
  auto s = client_->GetStats();
  EXPECT_EQ(s.requestCount, 1u);
  EXPECT_EQ(s.bytesSent["events"], q["body_len"].get<uint64_t>());
  EXPECT_EQ(s.totalBytes, q["body_len"].get<uint64_t>());
  // The module's totals include this client.
  auto all = GetStats();
  EXPECT_GE(all.requestCount, 1u);
  EXPECT_GE(all.bytesSent["events"], s.bytesSent["events"]);
}

TEST_F(ClientTest, BodiesWithoutGzipAndPreparedBodies) {
  client_->SetGzipEnabled(false);
  auto r = client_->makeRequest("PUT", "/queries", {}, json::array({json{{"id", "1"}}}), nullptr);
  ASSERT_TRUE(r.ok());
  client_->SetGzipEnabled(true);
  Stream st;
  st.reader = std::make_unique<StringReader>("raw bytes");
  st.contentType = "text/plain";
  st.gzipIt = false;
  r = client_->makeRequest("POST", "/hosts/1/agents/a/profiles/cpu", {{"b", "x y"}, {"a", "1&2"}}, std::move(st), nullptr);
  ASSERT_TRUE(r.ok());
  auto r2 = client_->makeRequest("GET", "/ping", {}, Body(), nullptr);
  ASSERT_TRUE(r2.ok());
  auto reqs = api_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["body"], "[{\"id\":\"1\"}]\n");
  EXPECT_FALSE(reqs[0]["headers"].contains("Content-Encoding"));
  EXPECT_EQ(reqs[1]["target"], "/api/v2/hosts/1/agents/a/profiles/cpu?a=1%262&b=x+y");
  EXPECT_EQ(reqs[1]["body"], "raw bytes");
  EXPECT_EQ(reqs[1]["headers"]["Content-Type"], "text/plain");
  EXPECT_EQ(reqs[2]["body_len"], 0);
  EXPECT_EQ(reqs[2]["headers"]["Content-Type"], "application/json");
  auto s = client_->GetStats();
  EXPECT_EQ(s.requestCount, 3u);
  EXPECT_EQ(s.bytesSent["queries"], 13u);  // JSON and its newline
  EXPECT_EQ(s.bytesSent["hosts"], 9u);     // the request's declared length
  EXPECT_EQ(s.bytesSent.count("ping"), 0u);
}

TEST_F(ClientTest, DryRunAnswersLocallyExceptGetAndHead) {
  client_->SetReadOnly(true);
  json holder = "untouched";
  auto r = client_->makeRequest("POST", "/events", {}, json{{"a", 1}}, &holder);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.Response->StatusCode, 200);
  EXPECT_EQ(r.Response->Status, "200 OK");
  EXPECT_EQ(holder, "untouched");
  EXPECT_EQ(client_->GetStats().requestCount, 0u);
  EXPECT_TRUE(api_->Requests().empty());
  // The comparison is exact: "get" is not GET and stays local too.
  r = client_->makeRequest("get", "/events", {}, Body(), nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(client_->GetStats().requestCount, 0u);
  api_->Script(json{{"body", "{\"k\":\"v\"}"}, {"match", {{"method", "GET"}}}});
  r = client_->makeRequest("GET", "/hosts/1/agents/a/config", {}, json::object(), &holder);
  ASSERT_TRUE(r.ok()) << r.Err->Text();
  EXPECT_EQ(holder, json({{"k", "v"}}));
  auto reqs = api_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["headers"]["Content-Encoding"], "gzip");
  EXPECT_EQ(reqs[0]["body"], "{}");
  EXPECT_EQ(client_->GetStats().requestCount, 1u);
}

// A token that would add a header of its own never goes out: the call fails, naming the
// field only, and the API sees no request at all.
TEST_F(ClientTest, TokenThatWouldBreakTheHeadIsNeverSent) {
  for (const std::string& token :
       std::vector<std::string>{"tok-SECRET\r\nX-Evil: 1", "tok-SECRET\nX-Evil: 1", std::string("tok-SECRET\0", 11)}) {
    SCOPED_TRACE(token);
    api_->Reset();
    auto c = NewClient(token);
    c->SetTransport(transport_);
    auto r = c->makeRequest("GET", "/hosts/1/agents/a/config", {}, Body(), nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.Err->Text().find("net/http: invalid header field value for \"Authorization\""), std::string::npos)
        << r.Err->Text();
    EXPECT_EQ(r.Err->Text().find("SECRET"), std::string::npos) << r.Err->Text();
    EXPECT_EQ(api_->Requests().size(), 0u);
  }
}

// The answer rules: status, decoding, disposal and its warning.
TEST_F(ClientTest, AnswerTable) {
  auto rec = std::make_shared<Recorder>();
  std::string big60(60, 'x');
  big60[3] = '\t';
  struct Case {
    const char* name;
    json rule;
    bool holder;
    std::string wantErr;          // "" none; a leading '~' means "contains"
    std::vector<std::string> warn;  // expected warnings
    json wantHolder = "untouched";
  };
  std::string sent = std::to_string(GzipText("{\"a\":1}").size());
  std::vector<Case> cases = {
      {"500 with JSON body and holder", {{"status", 500}, {"body", "{\"e\":1}"}}, true,
       "HTTP Status Code: 500 Internal Server Error [sending " + sent + " bytes]", {}, json{{"e", 1}}},
      {"503 no holder, body discarded silently", {{"status", 503}, {"body", "down"}}, false,
       "HTTP Status Code: 503 Service Unavailable [sending " + sent + " bytes]", {}},
      {"302 is not followed", {{"redirect", "https://127.0.0.1:1/elsewhere"}}, true,
       "~api-client does not follow HTTP redirects", {}},
      {"200 length 0 with holder", {{"body", ""}}, true, "", {}},
      {"200 unknown length, empty", {{"body", ""}, {"length", "none"}}, true, "", {}},
      {"200 chunked, empty", {{"body", ""}, {"length", "chunked"}}, true, "", {}},
      {"200 chunked JSON", {{"body", "[1,2]"}, {"length", "chunked"}}, true, "", {}, json::array({1, 2})},
      {"200 positive length, no JSON value", {{"body", " \r\n"}}, true, "EOF", {}},
      {"200 JSON then more text", {{"body", "{\"a\":1} trailing"}}, true, "", {}, json{{"a", 1}}},
      {"200 not JSON", {{"body", "OK"}}, true, "~parse error", {}},
      {"200 broken JSON: where, never what was read", {{"body", "{\"api-token\": \"TOK-SECRET-1"}}, true,
       "~parse error at line 1 column 28: invalid string: missing closing quote", {}},
      {"200 number overflow: where, never the number", {{"body", "{\"SECRET\": 1, \"sample-rate\": 31415926e400}"}}, true,
       "parse error at line 1 column 30: number overflow", {}},
      {"200 OK CRLF, no holder: warned", {{"body", "OK\r\n"}}, false, "", {"POST /events unexpected payload[4] \"OK..\""}},
      {"60 bytes: 50 shown", {{"body", big60}}, false, "",
       {"POST /events unexpected payload[60] \"xxx." + std::string(46, 'x') + "\""}},
      {"quote and backslash escaped", {{"body", "a\"b\\c"}}, false, "", {"POST /events unexpected payload[5] \"a\\\"b\\\\c\""}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_->Reset();
    client_->SetLog(rec);
    size_t before = rec->Lines().size();
    api_->Script(c.rule);
    json holder = "untouched";
    auto r = client_->makeRequest("POST", "/events", {}, json{{"a", 1}}, c.holder ? &holder : nullptr);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(r.ok()) << r.Err->Text();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.Err->Text().find("SECRET"), std::string::npos) << r.Err->Text();
      if (c.wantErr[0] == '~') {
        EXPECT_NE(r.Err->Text().find(c.wantErr.substr(1)), std::string::npos) << r.Err->Text();
      } else {
        EXPECT_EQ(r.Err->Text(), c.wantErr);
      }
    }
    EXPECT_TRUE(r.Response.has_value());
    auto lines = rec->Lines();
    std::vector<std::string> got(lines.begin() + static_cast<long>(before), lines.end());
    EXPECT_EQ(got, c.warn);
    if (c.holder) {
      EXPECT_EQ(holder, c.wantHolder);
    }
    EXPECT_EQ(api_->Requests().size(), 1u);  // a redirect is never followed
  }
  // Without a Log installed the unexpected payload goes unsaid.
  client_->SetLog(nullptr);
  api_->Script(json{{"body", "OK\r\n"}});
  size_t before = rec->Lines().size();
  EXPECT_TRUE(client_->makeRequest("POST", "/events", {}, json{{"a", 1}}, nullptr).ok());
  EXPECT_EQ(rec->Lines().size(), before);
}

// An answer cut short fails the call even with a good status: the digests were not taken.
TEST_F(ClientTest, CutAnswersAreErrors) {
  auto rec = std::make_shared<Recorder>();
  client_->SetLog(rec);
  struct Case {
    const char* name;
    json rule;
    bool holder;
    std::string wantErr;  // "" none
  } cases[] = {
      {"shorter than its Content-Length", {{"body", "{}"}, {"length", 10}}, false, "unexpected EOF"},
      {"shorter than its Content-Length, decoded", {{"body", "{\"a\":"}, {"length", 10}}, true, "unexpected EOF"},
      {"up to a TLS close without close_notify", {{"body", "{}"}, {"length", "none"}, {"close_notify", false}}, false,
       "unexpected EOF"},
      {"up to a TLS close without close_notify, decoded",
       {{"body", "{}"}, {"length", "none"}, {"close_notify", false}}, true, "unexpected EOF"},
      {"up to a TLS close with close_notify", {{"body", "{}"}, {"length", "none"}}, false, ""},
      {"whole", {{"body", "{}"}}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_->Reset();
    api_->Script(c.rule);
    size_t warned = rec->Lines().size();
    json holder = "untouched";
    auto r = client_->makeRequest("PUT", "/queries", {}, json::array({{{"id", "q1"}}}), c.holder ? &holder : nullptr);
    ASSERT_TRUE(r.Response.has_value());
    EXPECT_EQ(r.Response->StatusCode, 200);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(r.ok()) << r.Err->Text();
      EXPECT_EQ(rec->Lines().size(), warned + 1);  // the unexpected payload
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.Err->Text(), c.wantErr);
      EXPECT_EQ(rec->Lines().size(), warned);
    }
    EXPECT_EQ(api_->Requests().size(), 1u);
  }
}

TEST_F(ClientTest, OversizedAnswersAreBoundedAndNotReused) {
  auto rec = std::make_shared<Recorder>();
  client_->SetLog(rec);
  std::string big((kMaxDecodeBytes) + 10, ' ');
  big[0] = '1';
  api_->Script(json{{"body", big}});
  json holder;
  auto r = client_->makeRequest("GET", "/big", {}, Body(), &holder);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.Err->Text().find("not decoded"), std::string::npos);
  // A discarded answer above 1 MiB: warned with its declared length, connection dropped.
  std::string junk(kMaxDiscardBytes * 2, 'j');
  api_->Script(json{{"body", junk}});
  r = client_->makeRequest("POST", "/events", {}, json{{"a", 1}}, nullptr);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(rec->Lines().size(), 1u);
  EXPECT_EQ(rec->Lines()[0], "POST /events unexpected payload[" + std::to_string(junk.size()) + "] \"" +
                                 std::string(50, 'j') + "\"");
  EXPECT_EQ(transport_->IdleCount(), 0u);
  api_->Script(json{{"body", "{}"}});
  r = client_->makeRequest("GET", "/small", {}, Body(), &holder);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(transport_->IdleCount(), 1u);
  auto reqs = api_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(reqs[1]["conn"], reqs[2]["conn"]);
}

TEST_F(ClientTest, PathSegmentsAndFailedConnectsAreCounted) {
  EXPECT_EQ(PathSegment("/events"), "events");
  EXPECT_EQ(PathSegment("/queries"), "queries");
  EXPECT_EQ(PathSegment("/hosts/42/agents/qz-cstar-query/checkin"), "hosts");
  EXPECT_EQ(PathSegment("/"), "_");
  EXPECT_EQ(PathSegment("events"), "_");
  EXPECT_EQ(PathSegment("//x"), "_");
  EXPECT_EQ(PathSegment("/a"), "a");
  SetBaseURL("https://127.0.0.1:" + std::to_string(testpeers::FreePort()) + "/api");
  auto r = client_->makeRequest("POST", "/hosts/42/agents/x/checkin", {}, json{{"pid", 1}}, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.Response);
  EXPECT_NE(r.Err->Text().find("Connection refused"), std::string::npos) << r.Err->Text();
  EXPECT_EQ(r.Err->Text().rfind("Post \"https://127.0.0.1:", 0), 0u) << r.Err->Text();
  auto s = client_->GetStats();
  EXPECT_EQ(s.requestCount, 1u);
  EXPECT_EQ(s.bytesSent["hosts"], GzipText("{\"pid\":1}").size());
  // An unparsable root URL: nothing sent, nothing counted.
  SetBaseURL("https://bad host/api");
  r = client_->makeRequest("POST", "/", {}, Body(), nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(client_->GetStats().requestCount, 1u);
}

TEST_F(ClientTest, RetriesOnceWhenTheServerDroppedTheIdleConnection) {
  ASSERT_TRUE(client_->makeRequest("POST", "/events", {}, json{{"n", 1}}, nullptr).ok());
  ASSERT_EQ(transport_->IdleCount(), 1u);
  // Let the server see the idle connection, then close it from its side.
  for (int i = 0; i < 50 && api_->CloseIdle() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto r = client_->makeRequest("POST", "/events", {}, json{{"n", 2}}, nullptr);
  ASSERT_TRUE(r.ok()) << r.Err->Text();
  EXPECT_EQ(client_->GetStats().requestCount, 2u);
  auto reqs = api_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0]["conn"], reqs[1]["conn"]);
}

TEST_F(ClientTest, HundredRequestsShareOneConnection) {
  int before = api_->Connections();
  for (int i = 0; i < 100; ++i) {
    auto r = client_->makeRequest("POST", "/events", {}, json{{"i", i}}, nullptr);
    ASSERT_TRUE(r.ok()) << r.Err->Text();
  }
  EXPECT_EQ(api_->Connections() - before, 1);
  EXPECT_EQ(client_->GetStats().requestCount, 100u);
}

TEST_F(ClientTest, TimeOutCancelsTheRequestWithTwoWarnings) {
  xnet::Timeouts t;
  t.client = std::chrono::milliseconds(300);
  client_->SetTransport(TestTransport(t));
  api_->Script(json{{"hang", true}});
  auto start = std::chrono::steady_clock::now();
  auto r = client_->makeRequest("POST", "/events", {}, json{{"a", 1}}, nullptr);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.Err->Text().find("request canceled"), std::string::npos) << r.Err->Text();
  EXPECT_LT(took, std::chrono::seconds(5));
  // The timer task writes its second line after the request task has seen the cut.
  std::string logged;
  for (int i = 0; i < 200; ++i) {
    logged = sink_->Joined();
    if (logged.find("successfully cancelled") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(logged.find("[WARN] pid[" + Pid() + "] Cancelling request with uri \"/api/v2/events\""), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("Request with uri \"/api/v2/events\" successfully cancelled after "), std::string::npos) << logged;
  EXPECT_EQ(client_->GetStats().requestCount, 1u);
}

TEST_F(ClientTest, PlainHttpToARemoteHostIsWarnedOnce) {
  SetBaseURL("http://user:pw@api.example.com/api");
  NewClient("t");
  SetBaseURL("http://127.0.0.1:9/api");
  NewClient("t");
  std::string logged = sink_->Joined();
  EXPECT_NE(logged.find("API base URL http://user:***@api.example.com/api is plain http"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("pw"), std::string::npos);
  EXPECT_EQ(logged.find("127.0.0.1:9"), std::string::npos);
}

}  // namespace
}  // namespace qz::apiclient
