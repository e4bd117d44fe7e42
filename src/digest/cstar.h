// The CQL entry point of the digester.
#pragma once

#include "digest/digest.h"

namespace qz::digest::cstar {

// Digest with the CQL dialect bit added; results as Digest returns them. Never fails.
DigestResult CustomDigest(std::span<uint8_t> query, SqlDigestFlags flags,
                          std::span<const std::string> delimiters = {});
DigestResult CustomDigest(std::string& query, SqlDigestFlags flags,
                          std::span<const std::string> delimiters = {});
// The same into a result whose capacity is reused (see DigestInto).
void CustomDigestInto(std::span<uint8_t> query, SqlDigestFlags flags, DigestResult& out,
                      std::span<const std::string> delimiters = {});
void CustomDigestInto(std::string& query, SqlDigestFlags flags, DigestResult& out,
                      std::span<const std::string> delimiters = {});

}  // namespace qz::digest::cstar
