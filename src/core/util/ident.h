// Query ids: the first 8 bytes of the MD5 of a text, read big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qz::ident {

uint64_t IDFromBytes(const void* data, size_t len);
inline uint64_t IDFromBytes(std::span<const uint8_t> b) { return IDFromBytes(b.data(), b.size()); }
inline uint64_t IDFromBytes(std::string_view b) { return IDFromBytes(b.data(), b.size()); }
// Every text, the empty one too, has an id; equal to IDFromBytes of the text's bytes.
inline uint64_t IDFromString(std::string_view s) { return IDFromBytes(s.data(), s.size()); }

// The 16-byte MD5 digest of the bytes (OpenSSL).
void MD5(const void* data, size_t len, uint8_t out[16]);

}  // namespace qz::ident
