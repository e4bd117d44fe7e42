/*
 * Decodes the CQL notations made of a length or count and what follows it. The free functions take
 * a view and report the bytes used, which ReadValue adds to its cursor. List items and values are
 * views into the input, while map entries are copies.
 */
#include "cql/primitives.h"

#include "cql/errors.h"

namespace qz::cstar {

namespace {
uint64_t BigEndian(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}
}  // namespace

core::Result<Value> BodyReader::ReadValue() {
  auto r = readValue(Rest());
  if (!r.ok()) return r.error();
  pos_ += r->used;
  return Value{r->data, r->kind};
}

core::Status BodyReader::SkipBytesMap() {
  // Entry reads move the cursor one by one, so a failure in a later entry has to return here,
  // before the count.
  const size_t start = pos_;
  auto n = Short();
  if (!n.ok()) return n.error();
  for (uint16_t i = 0; i < *n; ++i) {
    auto k = String();
    if (!k.ok()) {
      pos_ = start;
      return k.error();
    }
    auto v = Bytes();
    if (!v.ok()) {
      pos_ = start;
      return v.error();
    }
  }
  return core::Ok();
}

core::Result<StringList> readStringList(ByteView b) {
  BodyReader r(b);
  auto n = r.Short();
  if (!n.ok()) return n.error();
  StringList out;
  out.items.reserve(*n);
  for (uint16_t i = 0; i < *n; ++i) {
    auto s = r.String();
    if (!s.ok()) return s.error();
    out.items.push_back(*s);
  }
  out.used = r.Pos();
  return out;
}

core::Result<StringMap> readStringMap(ByteView b) {
  BodyReader r(b);
  auto n = r.Short();
  if (!n.ok()) return n.error();
  StringMap out;
  for (uint16_t i = 0; i < *n; ++i) {
    auto k = r.String();
    if (!k.ok()) return k.error();
    auto v = r.String();
    if (!v.ok()) return v.error();
    out.items[std::string(AsText(*k))] = std::string(AsText(*v));
  }
  out.used = r.Pos();
  return out;
}

core::Result<ValueRead> readValue(ByteView b) {
  if (b.size() < 4) return ErrEOF();
  const auto n = static_cast<int32_t>(static_cast<uint32_t>(BigEndian(b.data(), 4)));
  if (n == -1) return ValueRead{{}, valueNull, 4};
  if (n == -2) return ValueRead{{}, valueNotSet, 4};
  if (n < -2) return ErrInvalidPayload();
  // The subtraction cannot wrap, as 4 bytes are known to be there. Length 3 needs 7 bytes in all
  // and gives used = 7.
  if (b.size() - 4 < static_cast<size_t>(n)) return ErrEOF();
  return ValueRead{b.subspan(4, static_cast<size_t>(n)), valueNormal, 4 + static_cast<size_t>(n)};
}

}  // namespace qz::cstar
