/*
 * Turns CQL text into its digest by forwarding to the general digester with the CQL bit set, so no
 * rule of its own lives here.
 */
#include "digest/cstar.h"

namespace qz::digest::cstar {

DigestResult CustomDigest(std::span<uint8_t> query, SqlDigestFlags flags,
                          std::span<const std::string> delimiters) {
  // Other bits stay set: kMysql beside kCstar keeps both dialects on and bypasses RunCql.
  return Digest(query, flags | kCstar, delimiters);
}

// The text is rewritten in place and the digest views its bytes, so the string must outlive the
// result unmodified; its size stays unchanged.
DigestResult CustomDigest(std::string& query, SqlDigestFlags flags,
                          std::span<const std::string> delimiters) {
  return Digest(query, flags | kCstar, delimiters);
}

void CustomDigestInto(std::span<uint8_t> query, SqlDigestFlags flags, DigestResult& out,
                      std::span<const std::string> delimiters) {
  DigestInto(query, flags | kCstar, out, delimiters);
}

void CustomDigestInto(std::string& query, SqlDigestFlags flags, DigestResult& out,
                      std::span<const std::string> delimiters) {
  DigestInto(query, flags | kCstar, out, delimiters);
}

}  // namespace qz::digest::cstar
