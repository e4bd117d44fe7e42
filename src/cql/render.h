// Bound values written as CQL-like literals, for texts rebuilt from prepared statements.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cql/primitives.h"
#include "cql/processors.h"

namespace qz::cstar {

// Varint and decimal values longer than this render as the marker.
inline constexpr size_t kMaxBigNumberLen = 64;

// One value by its type id; nullopt is a null value. Never fails.
std::string build(fieldType type, std::optional<ByteView> value);
// The same appended to out; the usual types (integers, texts, blobs, booleans, uuids, time
// stamps, dates) without allocating beyond out's capacity.
void buildInto(fieldType type, std::optional<ByteView> value, std::string& out);

// The same written at p for the usual types (integers of the usual widths, texts, blobs,
// booleans, uuids, time stamps and dates of years 0 to 9999), when it fits before end: p then
// stands after it. False, with nothing written, for any other type or value, or when the room
// is short.
bool buildFast(fieldType type, std::optional<ByteView> value, char*& p, char* end);

// A quoted string literal; texts of 99 bytes or more keep their first 96 bytes (never half a
// UTF-8 character) and "..".
std::string escapeString(std::string_view text);

// Decimal text of a signed integer of 0, 1, 2, 3, 4 or 8 bytes; other lengths give the
// arbitrary-length decoding when anyLength, else an empty text.
std::string decodeInteger(ByteView b, bool anyLength);

// Decimal text of a two's-complement big-endian integer of any length.
std::string decodeBigint(ByteView b);

// Decimal text of a CQL decimal (4-byte scale, then the unscaled varint); b holds at least 4 bytes.
std::string decodeDecimal(ByteView b);

}  // namespace qz::cstar
