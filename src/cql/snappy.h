// Snappy block decoder (decompression only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/kit/error.h"

namespace qz::snappy {

// "snappy: corrupt input".
const core::Error& ErrCorrupt();

// Largest uncompressed length a block may announce here (256 MiB).
inline constexpr uint64_t kMaxDecodedLen = 256u << 20;

// The uncompressed length announced by a block and the bytes its varint takes. Fails when the
// varint does not end within the block, exceeds 2^32-1, exceeds kMaxDecodedLen, or is more than
// the rest of the block could expand to.
struct Header {
  uint64_t decodedLen;
  size_t headerLen;
};
core::Result<Header> DecodedLen(std::span<const uint8_t> src);

// Decodes one block. Uses *dst when it is at least as long as the uncompressed length (the result
// then views its first bytes), else replaces it by a buffer of exactly that length.
core::Result<std::span<uint8_t>> Decode(std::vector<uint8_t>* dst, std::span<const uint8_t> src);

}  // namespace qz::snappy
