/*
 * Writes query samples as Go gob messages and reads metric records back from a gob byte stream.
 * Encode puts the type definitions ahead of its first record, then appends a byte count and a body
 * without the zero fields. For reading, Next takes a length and a body through Fill and parses the
 * body with a Cursor. Definitions go through DecoderOps into the type table, and the first value
 * message becomes the returned record. Both classes carry type state from call to call, so an
 * instance belongs to one stream and must see it in order.
 */
#include "metrics/gob/gob.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/kit/gofmt.h"

namespace qz::gob {

// ---------------------------------------------------------------- primitives

void AppendUint(std::string& b, uint64_t u) {
  // A small value is its own byte. A larger one is sent as its negated byte count and then its
  // bytes, highest first: 300 becomes FE 01 2C.
  if (u < 128) {
    b.push_back(static_cast<char>(u));
    return;
  }
  int n = 0;
  for (uint64_t v = u; v != 0; v >>= 8) ++n;
  b.push_back(static_cast<char>(-n));
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}

void AppendInt(std::string& b, int64_t i) {
  // The sign moves to bit 0, so small negatives stay short: 3 becomes 6 and -3 becomes 5.
  // Complementing instead of negating keeps INT64_MIN from overflowing.
  uint64_t u = i < 0 ? (~static_cast<uint64_t>(i) << 1) | 1 : static_cast<uint64_t>(i) << 1;
  AppendUint(b, u);
}

// Reversing the bytes moves the low mantissa bytes, often zero, to the top, where AppendUint
// leaves them out: 1.0 turns into 0xF03F and takes three bytes.
void AppendFloat(std::string& b, double f) { AppendUint(b, __builtin_bswap64(std::bit_cast<uint64_t>(f))); }

void AppendBytes(std::string& b, std::string_view s) {
  AppendUint(b, s.size());
  b.append(s.data(), s.size());
}

namespace {

// ---------------------------------------------------------------- type definitions we send

enum : int32_t {
  // A receiver finds types by these numbers, so a definition, the definitions that refer to it and
  // Encode must agree on them.
  kQuerySampleId = 65,
  kRuleResultId = 66,
  kRuleListId = 67,
  kExplainErrorId = 68,
  kInternalMapId = 69,
};

// Builds the value of one wireType.
struct TypeWriter {
  std::string b;
  int last = -1;
  void Field(int n) {
    AppendUint(b, static_cast<uint64_t>(n - last));
    last = n;
  }
};

std::string CommonType(const std::string& name, int32_t id) {
  std::string b;
  int next = 1;  // delta to the Id field
  if (!name.empty()) {
    b += '\x01';
    AppendBytes(b, name);
  } else {
    // An empty name is a zero field and is left out, which puts Id two steps from the start at -1.
    next = 2;
  }
  b += static_cast<char>(next);
  AppendInt(b, id);
  // The end mark must be a char. The string literal "\x00" would append nothing.
  b += '\x00';
  return b;
}

// One type-definition message: count, -id, wireType{kind: {CommonType, ...}}.
std::string DefMessage(int32_t id, int wireField, const std::string& inner) {
  // The body is built apart because its length has to go ahead of it.
  std::string body;
  AppendInt(body, -id);
  AppendUint(body, static_cast<uint64_t>(wireField + 1));  // delta from -1
  body += inner;
  body += '\x00';  // end of wireType
  std::string msg;
  AppendUint(msg, body.size());
  return msg + body;
}

// The 01 bytes are steps of one to the next field: first to CommonType, then to the field list,
// and within an entry to its name and its id. An entry closes with its own zero, as does the whole
// struct.
std::string StructDef(const std::string& name, int32_t id, const std::vector<std::pair<std::string, int32_t>>& fields) {
  std::string s = "\x01" + CommonType(name, id);
  s += '\x01';
  AppendUint(s, fields.size());
  for (const auto& [fname, fid] : fields) {
    s += '\x01';
    AppendBytes(s, fname);
    s += '\x01';
    AppendInt(s, fid);
    s += '\x00';
  }
  s += '\x00';
  return DefMessage(id, 2, s);
}

std::string SliceDef(const std::string& name, int32_t id, int32_t elem) {
  std::string s = "\x01" + CommonType(name, id);
  s += '\x01';
  AppendInt(s, elem);
  s += '\x00';
  return DefMessage(id, 1, s);
}

std::string MapDef(const std::string& name, int32_t id, int32_t key, int32_t elem) {
  std::string s = "\x01" + CommonType(name, id);
  s += '\x01';
  AppendInt(s, key);
  s += '\x01';
  AppendInt(s, elem);
  s += '\x00';
  return DefMessage(id, 3, s);
}

// The definitions, in the order a Go encoder sends them: the record, then the types of its
// fields in field order, a list before its element.
const std::string& TypeMessages() {
  // A function-local static is built once, even when the first calls come from several threads.
  static const std::string defs = [] {
    // The order of this list sets the field numbers that Encode uses, from 0 for Query to 17 for
    // TextEmptyReason. Moving or inserting an entry means renumbering there too.
    std::string d = StructDef("QuerySample", kQuerySampleId,
                              {{"Query", kUint},
                               {"Database", kString},
                               {"User", kString},
                               {"Origin", kString},
                               {"ApplicationName", kString},
                               {"Host", kUint},
                               {"Ts", kUint},
                               {"Latency", kFloat},
                               {"Text", kBytes},
                               {"Truncated", kBool},
                               {"SampleError", kString},
                               {"SampleWarnings", kUint},
                               {"Plan", kInterface},
                               {"FailedRules", kRuleListId},
                               {"ExplainError", kExplainErrorId},
                               {"ConnectionId", kString},
                               {"Internal", kInternalMapId},
                               {"TextEmptyReason", kString}});
    d += SliceDef("[]*records.RuleResult", kRuleListId, kRuleResultId);
    // Reached through a pointer in a list, the element record has no name.
    d += StructDef("", kRuleResultId, {{"Id", kString}, {"Message", kString}});
    d += StructDef("ExplainError", kExplainErrorId, {{"Code", kInt}, {"CodeStr", kString}, {"Message", kString}});
    d += MapDef("map[string][]uint8", kInternalMapId, kString, kBytes);
    return d;
  }();
  return defs;
}

// Writes the fields of one struct value, leaving zero ones out.
struct FieldWriter {
  std::string& b;
  // Starting at -1 gives field 0 the step 1, so that step 0 is free to mark the end of the struct.
  int last = -1;
  // Callers must go up in field number. After field 1, field 5 is sent as 4, but a lower number
  // would wrap to a huge unsigned step.
  void Num(int n) {
    AppendUint(b, static_cast<uint64_t>(n - last));
    last = n;
  }
  void Uint(int n, uint64_t v) {
    if (v == 0) return;
    Num(n);
    AppendUint(b, v);
  }
  void Int(int n, int64_t v) {
    if (v == 0) return;
    Num(n);
    AppendInt(b, v);
  }
  void Float(int n, double v) {
    if (v == 0) return;  // -0 too, as Go does
    Num(n);
    AppendFloat(b, v);
  }
  void Str(int n, std::string_view v) {
    if (v.empty()) return;
    Num(n);
    AppendBytes(b, v);
  }
  void End() { b += '\x00'; }
};

}  // namespace

void QuerySampleEncoder::Encode(const apiclient::QuerySample& s, std::string& out) {
  // A receiver that missed the first output cannot read later records, since the definitions are
  // not repeated.
  if (!typesSent_) {
    out += TypeMessages();
    typesSent_ = true;
  }
  // Clearing keeps the buffer's capacity for the next record.
  msg_.clear();
  AppendInt(msg_, kQuerySampleId);
  FieldWriter w{msg_};
  w.Uint(0, s.Query);
  w.Str(1, s.Database);
  w.Str(2, s.User);
  w.Str(3, s.Origin);
  w.Str(4, s.ApplicationName);
  w.Uint(5, s.Host);
  w.Uint(6, s.Ts.Seconds());
  w.Float(7, s.Latency);
  w.Str(8, s.Text);
  w.Uint(9, s.Truncated ? 1 : 0);
  w.Str(10, s.SampleError);
  w.Uint(11, s.SampleWarnings);
  if (s.Plan) {
    // An interface holding the plan's JSON text as a string.
    w.Num(12);
    AppendBytes(msg_, "string");
    AppendInt(msg_, kString);
    // The value gets a byte count of its own, so a reader can step over it. For the JSON text {} v
    // is 00 02 7B 7D, sent after a count of 04.
    std::string v;
    v += '\x00';  // a non-struct value is sent as field 0 of a one-field struct
    AppendBytes(v, s.Plan->Json);
    AppendBytes(msg_, v);
  }
  size_t rules = 0;
  // Null entries are not sent, so they must not be counted either, or the reader would expect more
  // elements than follow. With nothing but nulls the field is left out.
  for (const auto& r : s.FailedRules) rules += r ? 1 : 0;
  if (rules > 0) {
    w.Num(13);
    AppendUint(msg_, rules);
    for (const auto& r : s.FailedRules) {
      if (!r) continue;
      // A new writer restarts the numbering for this element. A rule with two empty strings still
      // sends its end byte.
      FieldWriter e{msg_};
      e.Str(0, r->Id);
      e.Str(1, r->Message);
      e.End();
    }
  }
  if (s.ExplainError) {
    // The field number and end byte go out even if all three members are zero, so the bytes differ
    // from those of a record without the error.
    w.Num(14);
    FieldWriter e{msg_};
    e.Int(0, s.ExplainError->Code);
    e.Str(1, s.ExplainError->CodeStr);
    e.Str(2, s.ExplainError->Message);
    e.End();
  }
  w.Str(15, s.ConnectionId);
  if (!s.Internal.empty()) {
    w.Num(16);
    // Map entries carry no field numbers, so an empty value is still written, as length 0.
    AppendUint(msg_, s.Internal.size());
    for (const auto& [k, v] : s.Internal) {  // std::map: keys sorted
      AppendBytes(msg_, k);
      AppendBytes(msg_, v);
    }
  }
  w.Str(17, s.TextEmptyReason);
  w.End();
  AppendUint(out, msg_.size());
  out += msg_;
}

// ---------------------------------------------------------------- decoding

namespace {

using WireType = MetricAgentDataDecoder::WireType;
using WireField = MetricAgentDataDecoder::WireField;

core::Error Invalid(const std::string& why) { return core::Error("not a valid record: " + why); }

// The stream ended inside a message.
core::Error MidMessage(const core::Error& e) { return e.Text() == "EOF" ? core::Error("unexpected EOF") : e; }

// A read cursor over one message; the first failure sticks.
struct Cursor {
  // The bytes are borrowed, so the message must outlive the cursor and the views that Bytes
  // returns.
  const uint8_t* p;
  size_t n;
  size_t off = 0;
  std::string err;

  bool ok() const { return err.empty(); }
  size_t Left() const { return n - off; }
  void Fail(const std::string& why) {
    if (err.empty()) err = why;
  }
  uint64_t Uint() {
    // After a failure, reads return 0 and stay in place. Callers can read several values and test
    // once, but loops driven by a count must test ok() as they go.
    if (!ok()) return 0;
    if (off >= n) {
      Fail("unexpected end of message");
      return 0;
    }
    uint8_t b = p[off++];
    if (b < 128) return b;
    // The byte is a negated count: FE means 2. More than 8 bytes would not fit the result.
    int count = 256 - b;
    if (count > 8) {
      Fail("invalid unsigned integer");
      return 0;
    }
    if (Left() < static_cast<size_t>(count)) {
      Fail("unexpected end of message");
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < count; ++i) v = (v << 8) | p[off++];
    return v;
  }
  int64_t Int() {
    uint64_t u = Uint();
    // This undoes AppendInt: 5 has bit 0 set and gives ~2, which is -3.
    return (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
  }
  // A count of items each at least `minBytes` long.
  uint64_t Count(size_t minBytes) {
    uint64_t c = Uint();
    // Dividing avoids the overflow that c * minBytes could have. With 10 bytes left and 2 per
    // item, 5 passes and 6 fails before a caller starts to loop.
    if (ok() && c > Left() / minBytes) {
      Fail("count past the bytes left");
      return 0;
    }
    return c;
  }
  std::string_view Bytes() {
    uint64_t c = Count(1);
    if (!ok()) return {};
    std::string_view s(reinterpret_cast<const char*>(p + off), c);
    off += c;
    return s;
  }
  void Skip(uint64_t c) {
    if (!ok()) return;
    // Comparing with what is left avoids off + c, which could wrap.
    if (c > Left()) {
      Fail("count past the bytes left");
      return;
    }
    off += c;
  }
  int32_t TypeId() {
    int64_t id = Int();
    // INT32_MIN is refused as well, because callers negate the id of a definition and that value
    // has no positive counterpart.
    if (ok() && (id > INT32_MAX || id < -INT32_MAX)) Fail("type id out of range");
    return static_cast<int32_t>(id);
  }
};

// Field numbers of a struct value, delta by delta; 0 at the end (or on failure).
struct FieldReader {
  Cursor& c;
  int64_t num = -1;
  // The next field number, or -1 at the end of the struct.
  int64_t Next(size_t fieldCount) {
    uint64_t d = c.Uint();
    if (!c.ok() || d == 0) return -1;
    // The first test bounds d before it is cast and added. At field 1 of 3 a step of 1 reaches
    // field 2, while a step of 2 is refused.
    if (d > fieldCount || num + static_cast<int64_t>(d) >= static_cast<int64_t>(fieldCount)) {
      c.Fail("field number out of range");
      return -1;
    }
    num += static_cast<int64_t>(d);
    return num;
  }
};

// CommonType {Name, Id}.
void ReadCommon(Cursor& c, WireType& t) {
  FieldReader f{c};
  for (int64_t n; (n = f.Next(2)) >= 0;) {
    if (n == 0) t.name = std::string(c.Bytes());
    // The inner id is read to move the cursor on. The table is keyed by the id that stood before
    // the definition.
    if (n == 1) (void)c.TypeId();
  }
}

// One wireType value.
bool ReadWireType(Cursor& c, WireType& t) {
  FieldReader top{c};
  int kinds = 0;
  for (int64_t k; (k = top.Next(7)) >= 0;) {
    ++kinds;
    FieldReader f{c};
    switch (k) {
      case 0:  // arrayType {CommonType, Elem, Len}
        t.kind = WireType::kArray;
        for (int64_t n; (n = f.Next(3)) >= 0;) {
          if (n == 0) ReadCommon(c, t);
          if (n == 1) t.elem = c.TypeId();
          if (n == 2) t.len = c.Int();
        }
        break;
      case 1:  // sliceType {CommonType, Elem}
        t.kind = WireType::kSlice;
        for (int64_t n; (n = f.Next(2)) >= 0;) {
          if (n == 0) ReadCommon(c, t);
          if (n == 1) t.elem = c.TypeId();
        }
        break;
      case 2:  // structType {CommonType, Field []*fieldType{Name, Id}}
        t.kind = WireType::kStruct;
        for (int64_t n; (n = f.Next(2)) >= 0;) {
          if (n == 0) ReadCommon(c, t);
          if (n == 1) {
            uint64_t count = c.Count(1);
            // Testing ok() ends the loop at the first failure instead of adding empty fields up to
            // the count.
            for (uint64_t i = 0; i < count && c.ok(); ++i) {
              WireField wf;
              FieldReader ff{c};
              for (int64_t m; (m = ff.Next(2)) >= 0;) {
                if (m == 0) wf.name = std::string(c.Bytes());
                if (m == 1) wf.id = c.TypeId();
              }
              t.fields.push_back(std::move(wf));
            }
          }
        }
        break;
      case 3:  // mapType {CommonType, Key, Elem}
        t.kind = WireType::kMap;
        for (int64_t n; (n = f.Next(3)) >= 0;) {
          if (n == 0) ReadCommon(c, t);
          if (n == 1) t.key = c.TypeId();
          if (n == 2) t.elem = c.TypeId();
        }
        break;
      default:  // a type that encodes itself: {CommonType}
        t.kind = WireType::kEncoded;
        for (int64_t n; (n = f.Next(1)) >= 0;) ReadCommon(c, t);
        break;
    }
  }
  // A definition with no kind, or with a second one that overwrote the first, is refused here.
  if (c.ok() && kinds != 1) c.Fail("type definition without one kind");
  return c.ok();
}

}  // namespace

// Holds references to the decoder's table and byte tally, so a type learned inside a skipped value
// stays known for later messages.
struct DecoderOps {
  std::map<int32_t, WireType>& types;
  size_t& typeBytes;

  bool AddType(Cursor& c, int32_t id) {
    // The caller passes the id already negated to positive.
    if (id < kFirstUserId) {
      c.Fail(core::Sprintf("type id %d is reserved", id));
      return false;
    }
    if (types.count(id) != 0) {
      c.Fail(core::Sprintf("duplicate type %d", id));
      return false;
    }
    if (types.size() >= kMaxTypes) {
      c.Fail("too many types");
      return false;
    }
    size_t start = c.off;
    WireType t;
    if (!ReadWireType(c, t)) return false;
    // The tally runs over the whole stream, so many small definitions reach the limit just as one
    // big one does.
    typeBytes += c.off - start;
    if (typeBytes > kMaxTypeBytes) {
      c.Fail("too many types");
      return false;
    }
    // The type is stored after its definition was read in full. Ids it refers to are not looked up
    // until a value needs them.
    types.emplace(id, std::move(t));
    return true;
  }

  // Walks an unwanted value by its type, since a gob field has no length in front and its end is
  // found just by parsing. Depth is bounded because a type can refer to itself through its id.
  void Skip(Cursor& c, int32_t id, int depth) {
    if (!c.ok()) return;
    if (depth > kMaxDepth) {
      c.Fail("too deep nesting");
      return;
    }
    switch (id) {
      // These four share the unsigned encoding, so one read steps over any of them.
      case kBool:
      case kInt:
      case kUint:
      case kFloat:
        (void)c.Uint();
        return;
      case kBytes:
      case kString:
        (void)c.Bytes();
        return;
      case kComplex:
        (void)c.Uint();
        (void)c.Uint();
        return;
      case kInterface:
        SkipInterface(c, depth);
        return;
      default:
        break;
    }
    auto it = types.find(id);
    if (it == types.end()) {
      c.Fail(core::Sprintf("unknown type id %d", id));
      return;
    }
    // The reference survives definitions added by a nested interface value, because inserting into
    // a std::map moves no elements.
    const WireType& t = it->second;
    switch (t.kind) {
      case WireType::kArray:
      case WireType::kSlice: {
        uint64_t count = c.Count(1);
        // A negative declared length becomes huge in the cast and so matches no count that passed.
        if (t.kind == WireType::kArray && c.ok() && count != static_cast<uint64_t>(t.len)) {
          c.Fail("array length mismatch");
          return;
        }
        for (uint64_t i = 0; i < count && c.ok(); ++i) Skip(c, t.elem, depth + 1);
        return;
      }
      case WireType::kMap: {
        // A key and an element take at least one byte each.
        uint64_t count = c.Count(2);
        for (uint64_t i = 0; i < count && c.ok(); ++i) {
          Skip(c, t.key, depth + 1);
          Skip(c, t.elem, depth + 1);
        }
        return;
      }
      case WireType::kStruct: {
        FieldReader f{c};
        for (int64_t n; (n = f.Next(t.fields.size())) >= 0;) Skip(c, t.fields[static_cast<size_t>(n)].id, depth + 1);
        return;
      }
      case WireType::kEncoded:
        (void)c.Bytes();
        return;
    }
  }

  // Name; for a non-nil value its type definitions, its concrete type id, then the value
  // behind its byte count.
  void SkipInterface(Cursor& c, int depth) {
    std::string_view name = c.Bytes();
    // An empty name is a nil interface, and nothing follows it.
    if (!c.ok() || name.empty()) return;
    int32_t id = c.TypeId();
    while (c.ok() && id < 0) {
      if (!AddType(c, -id)) return;
      // After a definition another byte count may stand before the next id. It is read past and
      // its value not used.
      if (c.Left() > 0) (void)c.Uint();
      id = c.TypeId();
    }
    if (!c.ok()) return;
    (void)depth;
    // The count alone is enough to step over the value, so its type is not looked up and nesting
    // goes no deeper.
    c.Skip(c.Uint());
  }
};

MetricAgentDataDecoder::MetricAgentDataDecoder(ReadFunc read) : read_(std::move(read)), buf_(4096) {}

// Makes at least `need` unread bytes available at pos_. A read may bring more, which stay buffered
// for the next message.
core::Status MetricAgentDataDecoder::Fill(size_t need) {
  while (end_ - pos_ < need) {
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    // The unread bytes now start at 0 and are fewer than `need`, so this size leaves room for at
    // least one more byte.
    if (buf_.size() < need) buf_.resize(need);
    auto r = read_(buf_.data() + end_, buf_.size() - end_);
    end_ += r.n;
    // An error that arrives together with bytes is not returned yet: the bytes are counted first,
    // and another read follows just if they fall short.
    if (r.n == 0 && !r.err.ok()) return r.err;
    if (r.n == 0) return core::Error("unexpected EOF");
  }
  return core::Ok();
}

core::Result<uint64_t> MetricAgentDataDecoder::StreamUint() {
  auto st = Fill(1);
  // Failing on the first byte passes the reader's error on as it is, so "EOF" between messages can
  // be told from a stream cut inside one.
  if (!st.ok()) return st.error();
  uint8_t b = buf_[pos_++];
  if (b < 128) return uint64_t{b};
  int count = 256 - b;
  if (count > 8) return Invalid("invalid message length");
  st = Fill(static_cast<size_t>(count));
  if (!st.ok()) return MidMessage(st.error());
  uint64_t v = 0;
  for (int i = 0; i < count; ++i) v = (v << 8) | buf_[pos_++];
  return v;
}

core::Result<sniffer::MetricAgentData> MetricAgentDataDecoder::Next() {
  DecoderOps ops{types_, typeBytes_};
  for (;;) {
    auto len = StreamUint();
    if (!len.ok()) return len.error();
    if (*len == 0) return Invalid("empty message");
    // The limit comes before Fill, which would grow the buffer to the announced length.
    if (*len > kMaxMessage) return Invalid(core::Sprintf("message of %d bytes is over 1 MiB", *len));
    size_t n = static_cast<size_t>(*len);
    auto st = Fill(n);
    if (!st.ok()) return MidMessage(st.error());
    msg_.assign(reinterpret_cast<const char*>(buf_.data() + pos_), n);
    pos_ += n;

    Cursor c{reinterpret_cast<const uint8_t*>(msg_.data()), msg_.size(), 0, {}};
    int32_t id = c.TypeId();
    // A negative id announces a definition, which must fill its message exactly. The loop then
    // goes on to the next message.
    if (c.ok() && id < 0) {
      ops.AddType(c, -id);
      if (c.ok() && c.Left() != 0) c.Fail("extra data in message");
      if (!c.ok()) return Invalid(c.err);
      continue;
    }
    if (!c.ok()) return Invalid(c.err);
    auto it = types_.find(id);
    if (it == types_.end() || it->second.kind != WireType::kStruct) {
      return Invalid(core::Sprintf("remote type %d is not a struct", id));
    }
    WireType& t = it->second;
    // Fields are matched by name once per type and their positions kept, so the sender may order
    // them freely and add others.
    if (!t.matched) {
      for (size_t i = 0; i < t.fields.size(); ++i) {
        const WireField& f = t.fields[i];
        int* slot = f.name == "Type" ? &t.typeIx : f.name == "Name" ? &t.nameIx : f.name == "Value" ? &t.valueIx : nullptr;
        if (slot == nullptr) continue;
        int32_t want = slot == &t.typeIx ? kUint : kString;
        if (f.id != want) return Invalid("wrong type for received field " + t.name + "." + f.name);
        *slot = static_cast<int>(i);
      }
      // One match is enough. A field the sender lacks keeps index -1, which no field number
      // equals.
      if (t.typeIx < 0 && t.nameIx < 0 && t.valueIx < 0) {
        return Invalid("type mismatch: no fields matched with " + t.name);
      }
      t.matched = true;
    }
    // Gob leaves zero fields out, so a member without a field in the message keeps its initial
    // value.
    sniffer::MetricAgentData d;
    FieldReader f{c};
    for (int64_t k; (k = f.Next(t.fields.size())) >= 0;) {
      int ix = static_cast<int>(k);
      if (ix == t.typeIx) {
        uint64_t v = c.Uint();
        if (c.ok() && v > 255) c.Fail("value out of range for field Type");
        d.Type = static_cast<uint8_t>(v);
      } else if (ix == t.nameIx) {
        d.Name = std::string(c.Bytes());
      } else if (ix == t.valueIx) {
        d.Value = std::string(c.Bytes());
      } else {
        // Fields that matched no name are still walked, or the next step would be read from the
        // middle of their value.
        ops.Skip(c, t.fields[static_cast<size_t>(k)].id, 1);
      }
    }
    if (c.ok() && c.Left() != 0) c.Fail("extra data in message");
    // One test covers all the reads above because the first failure sticks, and a half-filled
    // record is not returned.
    if (!c.ok()) return Invalid(c.err);
    return d;
  }
}

}  // namespace qz::gob
