// Readers of the CQL notations over a complete frame body. Every read is bounds-checked: a
// notation that needs more bytes than are left fails with "EOF" and moves nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/kit/error.h"
#include "cql/errors.h"

namespace qz::cstar {

using ByteView = std::span<const uint8_t>;

inline std::string_view AsText(ByteView b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// s = v, copied into s's buffer when it has room (v must not point into s).
inline void AssignText(std::string& s, std::string_view v) {
  s.clear();
  s.append(v.data(), v.size());
}

// Kind of a [value]: a value, null (length -1) or not set (length -2).
enum valueType : uint8_t { valueNormal = 1, valueNull = 2, valueNotSet = 3 };

// [bytes] result: null when the length was negative.
struct BytesValue {
  ByteView data;
  bool null = false;
};

struct Value {
  ByteView data;
  valueType kind = valueNormal;
};

// A cursor over body bytes. Each read either succeeds and advances, or fails and stays.
class BodyReader {
 public:
  explicit BodyReader(ByteView b) : b_(b) {}

  size_t Pos() const { return pos_; }
  size_t Left() const { return b_.size() - pos_; }
  ByteView Rest() const { return b_.subspan(pos_); }
  bool AtEnd() const { return pos_ == b_.size(); }

  // The fixed-size and length-prefixed reads are inline: they run for every field of a body.
  core::Result<uint8_t> Byte() {
    if (Left() < 1) return Eof<uint8_t>();
    return b_[pos_++];
  }
  core::Result<uint16_t> Short() {
    if (Left() < 2) return Eof<uint16_t>();
    const auto v = Be16(pos_);
    pos_ += 2;
    return v;
  }
  core::Result<int32_t> Int() {
    if (Left() < 4) return Eof<int32_t>();
    const auto v = static_cast<int32_t>(Be32(pos_));
    pos_ += 4;
    return v;
  }
  core::Result<int64_t> Long() {
    if (Left() < 8) return Eof<int64_t>();
    const auto v = static_cast<int64_t>(uint64_t{Be32(pos_)} << 32 | Be32(pos_ + 4));
    pos_ += 8;
    return v;
  }
  // [consistency]: a [short] of 0 to 10 ("invalid payload" above; position then unchanged).
  core::Result<uint16_t> Consistency() {
    if (Left() < 2) return Eof<uint16_t>();
    const auto v = Be16(pos_);
    if (v > 10) return Invalid<uint16_t>();
    pos_ += 2;
    return v;
  }
  core::Result<ByteView> Raw(size_t n) {
    if (Left() < n) return Eof<ByteView>();
    const auto v = b_.subspan(pos_, n);
    pos_ += n;
    return v;
  }
  // [string]
  core::Result<ByteView> String() {
    if (Left() < 2) return Eof<ByteView>();
    const size_t n = Be16(pos_);
    if (Left() - 2 < n) return Eof<ByteView>();
    const auto v = b_.subspan(pos_ + 2, n);
    pos_ += 2 + n;
    return v;
  }
  // [long string]; a negative length is "EOF"
  core::Result<ByteView> LongString() {
    if (Left() < 4) return Eof<ByteView>();
    const auto n = static_cast<int32_t>(Be32(pos_));
    if (n < 0 || Left() - 4 < static_cast<size_t>(n)) return Eof<ByteView>();
    const auto v = b_.subspan(pos_ + 4, static_cast<size_t>(n));
    pos_ += 4 + static_cast<size_t>(n);
    return v;
  }
  core::Result<ByteView> ShortBytes() { return String(); }  // [short bytes]
  // [bytes]
  core::Result<BytesValue> Bytes() {
    if (Left() < 4) return Eof<BytesValue>();
    const auto n = static_cast<int32_t>(Be32(pos_));
    if (n < 0) {
      pos_ += 4;
      return BytesValue{{}, true};
    }
    if (Left() - 4 < static_cast<size_t>(n)) return Eof<BytesValue>();
    BytesValue v{b_.subspan(pos_ + 4, static_cast<size_t>(n)), false};
    pos_ += 4 + static_cast<size_t>(n);
    return v;
  }
  core::Result<Value> ReadValue();      // [value]
  // Skips a [bytes map] (the custom payload of a frame).
  core::Status SkipBytesMap();

 private:
  // The failures, out of line so that the reads stay small.
  template <class T>
  [[gnu::noinline, gnu::cold]] static core::Result<T> Eof() {
    return ErrEOF();
  }
  template <class T>
  [[gnu::noinline, gnu::cold]] static core::Result<T> Invalid() {
    return ErrInvalidPayload();
  }

  // Big-endian reads at a position the caller checked.
  uint16_t Be16(size_t at) const { return static_cast<uint16_t>(b_[at] << 8 | b_[at + 1]); }
  uint32_t Be32(size_t at) const {
    return uint32_t{b_[at]} << 24 | uint32_t{b_[at + 1]} << 16 | uint32_t{b_[at + 2]} << 8 | b_[at + 3];
  }

  ByteView b_;
  size_t pos_ = 0;
};

struct StringList {
  std::vector<ByteView> items;
  size_t used = 0;
};
struct StringMap {
  std::map<std::string, std::string> items;
  size_t used = 0;
};
struct ValueRead {
  ByteView data;
  valueType kind = valueNormal;
  size_t used = 0;
};

// [string list]: views into b, one per string, and the bytes used.
core::Result<StringList> readStringList(ByteView b);
// [string map]: copied strings; a key given twice keeps its last value.
core::Result<StringMap> readStringMap(ByteView b);
// [value]: the view, its kind and the bytes used; lengths below -2 are "invalid payload".
core::Result<ValueRead> readValue(ByteView b);

}  // namespace qz::cstar
