// LZ4 block decoder (decompression only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/kit/error.h"

namespace qz::lz4 {

// "corrupt input": a malformed block.
const core::Error& ErrCorrupt();
// "input too large": an output length the decoder refuses outright.
const core::Error& ErrTooLarge();

// Largest output length Decode accepts.
inline constexpr size_t kMaxOutput = 0x7E000000;

// Decodes one block into dst, whose length is the expected output length. Returns the number of
// bytes produced, which may be below dst.size() when the block ends early at a sequence boundary.
// A match offset of 0 is accepted and leaves the bytes in place; the end-of-block rules of the
// published format are not enforced.
core::Result<size_t> Decode(std::span<uint8_t> dst, std::span<const uint8_t> src);

}  // namespace qz::lz4
