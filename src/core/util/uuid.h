// Random hexadecimal identifiers from the system's cryptographic random source.
#pragma once

#include <cstddef>
#include <string>

namespace qz::uuid {

// `n` random bytes (16 by default) as 2n lower-case hexadecimal digits.
std::string Rand(size_t n = 16);

// Fills the buffer completely from the kernel's random source (retrying interrupted and
// short reads); false only when no source could be read at all.
bool ReadRandom(void* buf, size_t n);

}  // namespace qz::uuid
