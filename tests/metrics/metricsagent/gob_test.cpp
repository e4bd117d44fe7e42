// The record stream against Go's own gob package: our encoding of a sample equals Go's byte for
// byte and Go reads ours; Go's MetricAgentData streams (plain and with fields of every other
// kind) decode here; hostile bytes are refused as "not a valid record".
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "common/subprocess.h"
#include "metrics/gob/gob.h"

namespace qz::gob {
namespace {

using apiclient::QuerySample;

std::string DataFile(const std::string& name) {
  std::ifstream in(std::string(QZ_SOURCE_DIR) + "/tests/metrics/metricsagent/data/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The sample the Go peer encodes (FixedSample in tools/gobpeer).
QuerySample FixedSample() {
  QuerySample s;
  s.Query = 0x8877665544332211ull;
  s.Database = "ks1";
  s.User = "alice";
  s.Origin = "10.1.2.3:50123";
  s.ApplicationName = "app";
  s.Host = 123;
  s.Ts = 1709647629;
  s.Latency = 0.25;
  s.Text = "SELECT * FROM t WHERE id = 1\xff";
  s.Truncated = true;
  s.SampleError = "Invalid query";
  s.SampleWarnings = 2;
  s.Plan = std::make_shared<apiclient::Plan>(apiclient::Plan{R"({"plan":1})"});
  s.FailedRules = {std::make_shared<apiclient::RuleResult>(apiclient::RuleResult{"r1", "m1"}),
                   std::make_shared<apiclient::RuleResult>(apiclient::RuleResult{"", "only message"})};
  s.ExplainError = std::make_shared<apiclient::ExplainError>(apiclient::ExplainError{-7, "E7", "no plan"});
  s.ConnectionId = "c-42";
  s.Internal = {{"k", std::string("v\0w", 3)}};
  s.TextEmptyReason = "reason";
  return s;
}

const char* kFixedJson =
    R"({"Query":9833440827789222417,"Database":"ks1","User":"alice","Origin":"10.1.2.3:50123","ApplicationName":"app",)"
    R"("Host":123,"Ts":1709647629,"Latency":0.25,"Text":"U0VMRUNUICogRlJPTSB0IFdIRVJFIGlkID0gMf8=","Truncated":true,)"
    R"("SampleError":"Invalid query","SampleWarnings":2,"Plan":"{\"plan\":1}","FailedRules":[{"Id":"r1","Message":"m1"},)"
    R"({"Id":"","Message":"only message"}],"ExplainError":{"Code":-7,"CodeStr":"E7","Message":"no plan"},)"
    R"("ConnectionId":"c-42","Internal":{"k":"dgB3"},"TextEmptyReason":"reason"})";

std::string Hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

TEST(GobPrimitives, DocumentedEncodings) {
  struct {
    uint64_t u;
    const char* hex;
  } uints[] = {{0, "00"}, {7, "07"}, {127, "7f"}, {128, "ff80"}, {256, "fe0100"}, {~0ull, "f8ffffffffffffffff"}};
  for (auto& c : uints) {
    std::string b;
    AppendUint(b, c.u);
    EXPECT_EQ(Hex(b), c.hex) << c.u;
  }
  struct {
    int64_t i;
    const char* hex;
  } ints[] = {{0, "00"}, {22, "2c"}, {-1, "01"}, {-129, "fe0101"}, {-65, "ff81"}, {65, "ff82"}, {INT64_MIN, "f8ffffffffffffffff"}};
  for (auto& c : ints) {
    std::string b;
    AppendInt(b, c.i);
    EXPECT_EQ(Hex(b), c.hex) << c.i;
  }
  std::string f;
  AppendFloat(f, 17.0);
  EXPECT_EQ(Hex(f), "fe3140");
}

TEST(GobEncoder, FixedSampleIsGosOwnEncodingByteForByte) {
  std::string golden = DataFile("sample.gob");
  ASSERT_FALSE(golden.empty());
  QuerySampleEncoder enc;
  std::string out;
  enc.Encode(FixedSample(), out);
  EXPECT_EQ(Hex(out), Hex(golden));

  // The same encoder sends the types only once; a reset stream sends them again.
  std::string again;
  enc.Encode(FixedSample(), again);
  EXPECT_LT(again.size(), out.size());
  EXPECT_EQ(again, out.substr(out.size() - again.size()));
  enc.Reset();
  std::string fresh;
  enc.Encode(FixedSample(), fresh);
  EXPECT_EQ(fresh, out);
}

#ifdef QZ_GOBPEER
std::string WriteTemp(const testutil::TempDir& dir, const std::string& name, const std::string& bytes) {
  std::string path = dir / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(GobPeer, CommittedStreamsAreGosCurrentOutput) {
  for (const char* what : {"sample", "data", "rich"}) {
    testutil::TempDir dir;
    std::string path = dir / "out.gob";
    std::string cmd = std::string(QZ_GOBPEER) + " encode " + what + " > " + path;
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(Hex(ss.str()), Hex(DataFile(std::string(what) + ".gob"))) << what;
  }
}

TEST(GobPeer, GoReadsOurStream) {
  // The fixed sample, a zero sample, and one with several Internal keys (written sorted),
  // negative zero latency (left out, as Go does) and null list entries (skipped).
  QuerySample zero;
  QuerySample multi;
  multi.Query = 1;
  multi.Latency = -0.0;
  multi.Internal = {{"b", ""}, {"a", "1"}, {"c", std::string(300, 'x')}};
  multi.FailedRules = {nullptr, std::make_shared<apiclient::RuleResult>(apiclient::RuleResult{"x", ""})};
  multi.ExplainError = std::make_shared<apiclient::ExplainError>();
  QuerySampleEncoder enc;
  std::string out;
  enc.Encode(FixedSample(), out);
  enc.Encode(zero, out);
  enc.Encode(multi, out);
  testutil::TempDir dir;
  testutil::Subprocess peer({QZ_GOBPEER, "decode"}, WriteTemp(dir, "ours.gob", out));
  EXPECT_EQ(peer.ReadLine().value_or("none"), kFixedJson);
  EXPECT_EQ(peer.ReadLine().value_or("none"),
            R"({"Query":0,"Database":"","User":"","Origin":"","ApplicationName":"","Host":0,"Ts":0,"Latency":0,)"
            R"("Text":null,"Truncated":false,"SampleError":"","SampleWarnings":0,"Plan":null,"FailedRules":null,)"
            R"("ExplainError":null,"ConnectionId":"","Internal":null,"TextEmptyReason":""})");
  std::string third = peer.ReadLine().value_or("none");
  EXPECT_NE(third.find(R"("FailedRules":[{"Id":"x","Message":""}])"), std::string::npos) << third;
  EXPECT_NE(third.find(R"("ExplainError":{"Code":0,"CodeStr":"","Message":""})"), std::string::npos) << third;
  EXPECT_NE(third.find(R"("Internal":{"a":"MQ==","b":null,"c":")"), std::string::npos) << third;
  EXPECT_EQ(peer.ReadLine(), std::nullopt);  // no error line
  EXPECT_EQ(WEXITSTATUS(peer.Wait()), 0);
}
#endif

// Decodes all records of a byte string; the error that ended it (EOF at a clean end).
struct Decoded {
  std::vector<sniffer::MetricAgentData> recs;
  std::string err;
};
Decoded DecodeAll(const std::string& bytes, size_t chunk = 7) {
  size_t off = 0;
  MetricAgentDataDecoder dec([&](void* buf, size_t n) {
    common::IoResult r;
    if (off >= bytes.size()) {
      r.err = core::Error("EOF");
      return r;
    }
    r.n = std::min({n, chunk, bytes.size() - off});
    std::memcpy(buf, bytes.data() + off, r.n);
    off += r.n;
    return r;
  });
  Decoded d;
  for (int i = 0; i < 1000; ++i) {
    auto r = dec.Next();
    if (!r.ok()) {
      d.err = r.error().Text();
      break;
    }
    d.recs.push_back(*r);
  }
  return d;
}

TEST(GobDecoder, ReadsGosMetricAgentDataStreams) {
  Decoded d = DecodeAll(DataFile("data.gob"));
  EXPECT_EQ(d.err, "EOF");
  ASSERT_EQ(d.recs.size(), 4u);
  EXPECT_EQ(d.recs[0].Type, 1);
  EXPECT_EQ(d.recs[0].Name, "version");
  EXPECT_EQ(d.recs[0].Value, "4.1.3");
  EXPECT_EQ(d.recs[1].Type, 0);
  EXPECT_EQ(d.recs[1].Name, "");
  EXPECT_EQ(d.recs[2].Type, 255);
  EXPECT_EQ(d.recs[2].Value, "only value");
  EXPECT_EQ(d.recs[3].Name, "name only");

  // Fields of every other kind (nested records, lists, arrays, maps, an interface, complex,
  // bytes, floats) around the three we read are skipped by their wire types.
  Decoded r = DecodeAll(DataFile("rich.gob"), 1);
  EXPECT_EQ(r.err, "EOF");
  ASSERT_EQ(r.recs.size(), 2u);
  EXPECT_EQ(r.recs[0].Type, 7);
  EXPECT_EQ(r.recs[0].Name, "rich");
  EXPECT_EQ(r.recs[0].Value, "v");
  EXPECT_EQ(r.recs[1].Type, 3);
  EXPECT_EQ(r.recs[1].Name, "");
  EXPECT_EQ(r.recs[1].Value, "second");
}

// A MetricAgentData type definition (id 65) as Go sends it, then a value message.
std::string TypeDef() { return DataFile("data.gob").substr(0, 0x3a); }

std::string Msg(const std::string& body) {
  std::string b;
  AppendUint(b, body.size());
  return b + body;
}

TEST(GobDecoder, HostileBytesAreNotValidRecords) {
  std::string def = TypeDef();
  ASSERT_EQ(static_cast<unsigned char>(def[0]), 0x39);
  std::string value = DataFile("data.gob").substr(0x3a, 0x16);  // {1, version, 4.1.3}

  // Too many type definitions: each a distinct id.
  std::string manyTypes;
  for (int id = 65; id < 65 + 300; ++id) {
    std::string body;
    AppendInt(body, -id);
    body += std::string("\x03\x01\x01\x01x\x00\x00\x00", 8);  // struct "x" without fields
    manyTypes += Msg(body);
  }
  // A type whose one field is a list of itself, nested 100 deep.
  std::string deep;
  {
    std::string sdef;
    AppendInt(sdef, -65);
    sdef += std::string("\x03\x01\x01\x01S\x00\x01\x02\x01\x01L\x01", 12);
    AppendInt(sdef, 66);
    sdef += std::string("\x00\x01\x04Name\x01\x0c\x00\x00\x00", 12);
    deep += Msg(sdef);
    std::string ldef;
    AppendInt(ldef, -66);
    ldef += std::string("\x02\x01\x01\x01L\x00\x01", 7);
    AppendInt(ldef, 65);
    ldef += std::string("\x00\x00", 2);
    deep += Msg(ldef);
    std::string v;
    AppendInt(v, 65);
    for (int i = 0; i < 100; ++i) v += std::string("\x01\x01", 2);  // field 0: one element
    v += std::string(101, '\x00');
    deep += Msg(v);
  }
  std::string bigLen;
  AppendUint(bigLen, (1u << 20) + 1);
  std::string countPast;  // Name claims 100 bytes, 3 are left
  {
    std::string v;
    AppendInt(v, 65);
    v += std::string("\x02\x64" "abc", 5);
    countPast = def + Msg(v);
  }
  struct {
    const char* name;
    std::string bytes;
    std::string wantPrefix;
  } cases[] = {
      {"empty stream", "", "EOF"},
      {"message over 1 MiB", bigLen + std::string(16, 'x'), "not a valid record: message of 1048577 bytes"},
      {"count past the bytes left", countPast, "not a valid record: count past the bytes left"},
      {"too many types", manyTypes, "not a valid record: too many types"},
      {"too deep nesting", deep, "not a valid record: too deep nesting"},
      {"stream ends inside a message", def.substr(0, 20), "unexpected EOF"},
      {"value of an undefined type", Msg(std::string("\xff\x82\x00", 3)), "not a valid record: remote type 65"},
      {"a non-struct value", Msg(std::string("\x04\x00\x06", 3)), "not a valid record: remote type 2 is not a struct"},
      {"reserved type id", Msg(std::string("\x05\x03\x01\x01\x01x\x00\x00\x00", 9)), "not a valid record: type id 3"},
      {"duplicate type", def + def, "not a valid record: duplicate type 65"},
      {"extra data", def + Msg(value.substr(1) + std::string(1, '\0')), "not a valid record: extra data in message"},
      {"field number out of range", def + Msg(std::string("\xff\x82\x09\x00", 4)),
       "not a valid record: field number out of range"},
      {"invalid unsigned", def + Msg(std::string("\xff\x82\x01\xf0\x00", 5)), "not a valid record: invalid unsigned"},
      {"zero-length message", std::string("\x00", 1), "not a valid record: empty message"},
  };
  for (const auto& c : cases) {
    Decoded d = DecodeAll(c.bytes);
    EXPECT_TRUE(d.recs.empty()) << c.name;
    EXPECT_EQ(d.err.substr(0, c.wantPrefix.size()), c.wantPrefix) << c.name << ": " << d.err;
  }

  // Field types are checked by name: Type must be unsigned, Name and Value strings.
  std::string wrong = def;
  wrong[0x23] = 0x0c;  // Type's id 3 (uint) becomes 6 (string)
  EXPECT_EQ(DecodeAll(wrong + value).err, "not a valid record: wrong type for received field MetricAgentData.Type");
  // A record with no field in common is refused, as Go refuses it.
  std::string other;
  {
    std::string b;
    AppendInt(b, -65);
    b += std::string("\x03\x01\x01\x01O\x00\x01\x01\x01\x01Z\x01\x06\x00\x00\x00", 16);
    other = Msg(b) + Msg(std::string("\xff\x82\x01\x02\x00", 5));
  }
  EXPECT_EQ(DecodeAll(other).err, "not a valid record: type mismatch: no fields matched with O");
  // A valid record after the definition still decodes when read byte by byte.
  Decoded ok = DecodeAll(def + value, 1);
  ASSERT_EQ(ok.recs.size(), 1u);
  EXPECT_EQ(ok.recs[0].Value, "4.1.3");
}

}  // namespace
}  // namespace qz::gob
