/*
 * Pins the exact JSON text of the API records and the decoding of text maps. Records go through
 * ToJson to a document and through Encode to text, which is compared byte for byte, so member
 * order and the choice between omitted, empty and null members count as part of the format. Encode
 * can fail, and the tests cover both the error texts and the forms it accepts. Base64Encode and
 * DecodeTextMap are tested on their own with small tables.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api/records_json.h"

namespace qz::apiclient {
namespace {

// A failed Encode is recorded as a test failure and yields "", so the caller's comparison with the
// golden text fails too and the remaining cases still run.
std::string Text(const Json& j) {
  auto r = Encode(j);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : "";
}

TEST(RecordsJson, GoldenForms) {
  // Fields left unset here show which members are always written: metric, duration, score, digest
  // and meta appear with empty or zero values, while category, action, alert, internal and
  // resolved are left out. Host is the largest 64-bit value and is written as a plain number.
  Event bare;
  bare.Start = 1700000000;
  bare.UUID = "0123456789abcdef0123456789abcdef";
  bare.Host = 18446744073709551615ull;
  bare.Type = "Agent Startup";
  bare.Group = "system";
  bare.Level = "info";
  bare.Message = "m";

  Event full = bare;
  full.Category = "c";
  full.Metric = "x.y";
  full.Duration = 1.5;
  full.Score = 2;
  // The digest is a number in the record but a string in the JSON: 42 becomes "42", and the unset
  // digest above becomes "0".
  full.Digest = 42;
  full.Meta = "{}";
  full.Action = "a";
  full.Alert = 3;
  full.Internal = true;
  full.Resolved = true;

  // Empty attributes drop the whole member, whereas the empty extra text stays as "".
  AgentFeature plain{"Query Metrics", "On-host query metrics", "Ok", "info", "", {}, 1700000001};
  AgentFeature attr = plain;
  attr.Attributes = {{"k", "v"}};

  // The id is 2^64 - 1, which a reader using doubles could not hold exactly; it is written as a
  // string.
  Query q{18446744073709551615ull, 0, "", "SELECT * FROM t WHERE a = ?"};

  AgentStatus st{77, "1.7.913", 1700000000, "abc", 1700000060, {{"Pcap", "OK", "", 1700000050}}};
  // With no tasks the list is written as [], unlike the sample's empty FailedRules, which becomes
  // null.
  AgentStatus empty{77, "1.7.913", 1700000000, "", 1700000060, {}};

  QuerySample bareSample;
  bareSample.Query = 7;
  bareSample.Host = 42;
  bareSample.Ts = 1700000000;
  bareSample.Latency = 0.25;
  // The explicit length of 8 keeps the zero byte, where a plain C string would end after SELECT.
  // The text is sent as base64: the last two bytes, 00 ff, become "AP8=".
  bareSample.Text = std::string("SELECT\x00\xff", 8);
  // These entries must not reach the JSON; neither sample's golden text has a member for them.
  bareSample.Internal = {{"secret-bytes", "never written"}};

  QuerySample fullSample = bareSample;
  fullSample.SampleError = "0x2200";
  fullSample.SampleWarnings = 2;
  // The plan text is already JSON and is embedded as an object, "plan":{"a":1}, and not as a
  // quoted string.
  fullSample.Plan = std::make_shared<Plan>(Plan{R"({"a":1})"});
  // r1 has an empty message, so its object holds the id alone; r2 shows the message member.
  fullSample.FailedRules = {std::make_shared<RuleResult>(RuleResult{"r1", ""}),
                            std::make_shared<RuleResult>(RuleResult{"r2", "why"})};
  fullSample.ExplainError = std::make_shared<ExplainError>(ExplainError{-1, "E", "bad"});
  fullSample.ConnectionId = "c1";
  fullSample.TextEmptyReason = "none";

  ConfigData cfg;
  // The value is written even when empty, but an empty source and a false sensitive flag are
  // omitted, so log-level shrinks to {"value":"6"}.
  cfg.Elems["api-token"] = {"", "cmdline", true};
  cfg.Elems["log-level"] = {"6", "", false};

  struct Case {
    const char* name;
    Json doc;
    const char* want;
  } cases[] = {
      {"event without optional fields", ToJson(bare),
       R"({"start":1700000000,"uuid":"0123456789abcdef0123456789abcdef","host":18446744073709551615,)"
       R"("type":"Agent Startup","group":"system","metric":"","duration":0,"level":"info","score":0,)"
       R"("digest":"0","message":"m","meta":""})"},
      {"event with every field", ToJson(full),
       R"({"start":1700000000,"uuid":"0123456789abcdef0123456789abcdef","host":18446744073709551615,)"
       R"("type":"Agent Startup","category":"c","group":"system","metric":"x.y","duration":1.5,)"
       R"("level":"info","score":2,"digest":"42","message":"m","meta":"{}","action":"a","alert":3,)"
       R"("internal":true,"resolved":true})"},
      {"feature without attributes", ToJson(plain),
       R"({"name":"Query Metrics","description":"On-host query metrics","state":"Ok","severity":"info",)"
       R"("extra":"","ts":1700000001})"},
      {"feature with one attribute", ToJson(attr),
       R"({"name":"Query Metrics","description":"On-host query metrics","state":"Ok","severity":"info",)"
       R"("extra":"","attributes":{"k":"v"},"ts":1700000001})"},
      {"query with the largest id", ToJson(q),
       R"({"id":"18446744073709551615","created":0,"type":"","digest":"SELECT * FROM t WHERE a = ?"})"},
      {"check-in", ToJson(st),
       R"({"pid":77,"version":"1.7.913","started":1700000000,"sha":"abc","ts":1700000060,)"
       R"("tasks":[{"name":"Pcap","status":"OK","event":"","ts":1700000050}]})"},
      {"check-in with no tasks", ToJson(empty),
       R"({"pid":77,"version":"1.7.913","started":1700000000,"sha":"","ts":1700000060,"tasks":[]})"},
      {"sample without optional fields", ToJson(bareSample),
       R"({"query":"7","db":"","user":"","origin":"","applicationName":"","host":42,"ts":1700000000,)"
       R"("latency":0.25,"text":"U0VMRUNUAP8=","truncated":false,"FailedRules":null})"},
      {"sample with every field", ToJson(fullSample),
       R"({"query":"7","db":"","user":"","origin":"","applicationName":"","host":42,"ts":1700000000,)"
       R"("latency":0.25,"text":"U0VMRUNUAP8=","truncated":false,"sampleerror":"0x2200",)"
       R"("samplewarnings":2,"plan":{"a":1},"FailedRules":[{"id":"r1"},{"id":"r2","message":"why"}],)"
       R"("explainError":{"code":-1,"codeStr":"E","message":"bad"},"connectionId":"c1",)"
       R"("textEmptyReason":"none"})"},
      {"configuration report", ToJson(cfg),
       R"({"Elems":{"api-token":{"value":"","source":"cmdline","sensitive":true},"log-level":{"value":"6"}}})"},
      {"empty configuration report", ToJson(ConfigData{}), R"({"Elems":null})"},
      {"list of references", ToJson(std::vector<std::shared_ptr<Query>>{nullptr, std::make_shared<Query>(q)}),
       R"([null,{"id":"18446744073709551615","created":0,"type":"","digest":"SELECT * FROM t WHERE a = ?"}])"},
      {"empty list", ToJson(std::vector<AgentFeature>{}), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.doc), c.want) << c.name;
}

TEST(RecordsJson, InvalidUtf8IsReplacedAndNonFiniteFloatsHaveNoForm) {
  // The literal is split because a hex escape takes every hex digit that follows, and b is one.
  // The lone ff byte comes out as ef bf bd, the UTF-8 form of U+FFFD.
  Query q{1, 0, "", std::string("a\xff" "b")};
  EXPECT_EQ(Text(ToJson(q)), "{\"id\":\"1\",\"created\":0,\"type\":\"\",\"digest\":\"a\xef\xbf\xbd" "b\"}");

  Event e;
  e.Duration = std::numeric_limits<double>::quiet_NaN();
  auto r = Encode(ToJson(e));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "json: unsupported value: NaN");
  // Duration goes back to a finite value so that the second error can come from Score alone.
  e.Duration = 0;
  e.Score = -std::numeric_limits<double>::infinity();
  r = Encode(ToJson(e));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "json: unsupported value: -Inf");
}

TEST(RecordsJson, Base64) {
  struct {
    std::string in, want;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {std::string("\x00\xfb\xff", 3), "APv/"}};
  // Inputs of one to four bytes cover both padding lengths and the case without padding. The bytes
  // 00 fb ff split into 0, 15, 47 and 63, giving "APv/".
  for (const auto& c : cases) EXPECT_EQ(Base64Encode(c.in), c.want);
}

TEST(RecordsJson, TextMapAnswers) {
  // A null document counts as an empty map and a null member as an empty text, but numbers and
  // objects are not converted: they fail with the member's name in the error.
  struct {
    const char* doc;
    bool ok;
    std::map<std::string, std::string> want;
    const char* err;
  } cases[] = {
      {R"({"log-level":"6"})", true, {{"log-level", "6"}}, ""},
      {"{}", true, {}, ""},
      {"null", true, {}, ""},
      {R"({"a":null})", true, {{"a", ""}}, ""},
      {R"({"log-level":6})", false, {}, "json: cannot unmarshal number into a text (member log-level)"},
      {R"(["x"])", false, {}, "json: cannot unmarshal array into a map of texts"},
      {R"("x")", false, {}, "json: cannot unmarshal string into a map of texts"},
      {R"({"a":{"b":"c"}})", false, {}, "json: cannot unmarshal object into a text (member a)"},
  };
  for (const auto& c : cases) {
    auto r = DecodeTextMap(nlohmann::json::parse(c.doc));
    ASSERT_EQ(r.ok(), c.ok) << c.doc;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.doc;
    } else {
      EXPECT_EQ(r.error().Text(), c.err) << c.doc;
    }
  }
}

}  // namespace
}  // namespace qz::apiclient
