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

#include "core/error.h"

namespace qz::cstar {

using ByteView = std::span<const uint8_t>;

inline std::string_view AsText(ByteView b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// Bytes as Go's %v shows a byte slice: "[1 2 3]", "[]" when empty.
std::string ByteList(ByteView b);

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

  core::Result<uint8_t> Byte();
  core::Result<uint16_t> Short();
  core::Result<int32_t> Int();
  core::Result<int64_t> Long();
  // [consistency]: a [short] of 0 to 10 ("invalid payload" above; position then unchanged).
  core::Result<uint16_t> Consistency();
  core::Result<ByteView> Raw(size_t n);
  core::Result<ByteView> String();      // [string]
  core::Result<ByteView> LongString();  // [long string]; a negative length is "EOF"
  core::Result<ByteView> ShortBytes();  // [short bytes]
  core::Result<BytesValue> Bytes();     // [bytes]
  core::Result<Value> ReadValue();      // [value]
  // Skips a [bytes map] (the custom payload of a frame).
  core::Status SkipBytesMap();

 private:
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
