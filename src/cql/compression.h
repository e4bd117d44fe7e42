// Body-level entry points of the two frame-body decompressors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/kit/error.h"

namespace qz::cstar {

// Largest uncompressed length an LZ4 body may announce (256 MiB).
inline constexpr int64_t kMaxLz4BodyLen = 0x10000000;

// A Snappy block; none when it is not valid or inflates to nothing.
std::optional<std::vector<uint8_t>> decodeSnappy(std::span<const uint8_t> body);

// A 4-byte big-endian length, then an LZ4 block. "EOF" for a short body or a length out of range,
// "unexpected EOF" when the block yields fewer bytes than announced (or could not possibly yield
// them), the block decoder's error otherwise.
core::Result<std::vector<uint8_t>> decodeLz4(std::span<const uint8_t> body);

// The same into a buffer of the caller's, grown when too small and otherwise reused: the result
// views its first bytes.
std::optional<std::span<const uint8_t>> decodeSnappyInto(std::span<const uint8_t> body, std::vector<uint8_t>& buf);
core::Result<std::span<const uint8_t>> decodeLz4Into(std::span<const uint8_t> body, std::vector<uint8_t>& buf);

}  // namespace qz::cstar
