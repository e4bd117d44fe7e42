// Query digester: one forward pass that rewrites a query text in place into its digest
// (literals become "?", words are lower-cased, whitespace folded, comments removed, repeated
// groups collapsed), and reports the verb, the name/value tags of its comments, the collected
// comment bodies and whether the text was cut at the length limit.
//
// Settings are process-wide. They are installed once at start-up, before any task digests;
// only the ignored-tag set changes afterwards (AddBlacklistedTag), under its own mutex.
//
// Related headers of this library:
//   digest/options.h      qz::digest::DelimitersFlag, the tag delimiters as an option value
//   digest/cstar.h        qz::digest::cstar::CustomDigest, the CQL entry point
//   digest/digestlevel.h  qz::digestlevel::{mysql,pgsql,redis,mongo}, per-protocol digest levels
//   digest/redis.h        qz::redis, the Redis command table and digest flags
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/kit/error.h"

namespace qz::digest {

// Option bits of SqlDigestFlags.
inline constexpr uint32_t kMysql = 0x2;
inline constexpr uint32_t kPgsql = 0x4;
inline constexpr uint32_t kCstar = 0x8;
inline constexpr uint32_t kAnsiQuotes = 0x10;
inline constexpr uint32_t kStripSelectColumns = 0x20;
inline constexpr uint32_t kStripSelectColumnsOnTruncate = 0x40;
inline constexpr uint32_t kStripUpdateColumns = 0x80;
inline constexpr uint32_t kStripUpdateColumnsOnTruncate = 0x100;
inline constexpr uint32_t kStripInsertColumns = 0x200;
inline constexpr uint32_t kDigestTagNames = 0x400;
inline constexpr uint32_t kDigestTagValues = 0x800;
inline constexpr uint32_t kCollectComments = 0x1000;
inline constexpr uint32_t kNoLengthLimit = 0x2000;
inline constexpr uint32_t kTruncateMultiStmt = 0x4000;
inline constexpr uint32_t kStripSelectTablesAlways = 0x8000;
inline constexpr uint32_t kStripSelectTablesOnTruncate = 0x10000;
inline constexpr uint32_t kStripWhereConditionsAlways = 0x20000;
inline constexpr uint32_t kStripWhereConditionsOnTruncate = 0x40000;

// A word of option bits; converts to and from uint32_t.
struct SqlDigestFlags {
  uint32_t bits = 0;
  constexpr SqlDigestFlags() = default;
  constexpr SqlDigestFlags(uint32_t b) : bits(b) {}  // NOLINT(google-explicit-constructor)
  constexpr operator uint32_t() const { return bits; }  // NOLINT(google-explicit-constructor)
  // Names of the known set bits joined by " | " (bits without a name are left out).
  std::string String() const;
};

// One name/value pair taken from a block comment; both parts normalised and non-empty.
struct Tag {
  std::string Name;
  std::string Value;
  bool operator==(const Tag&) const = default;
};

struct DigestResult {
  // The digest: a prefix of the caller's buffer. Bytes after it hold leftovers.
  std::span<uint8_t> digest;
  std::string verb;
  std::vector<Tag> tags;
  // Collected block-comment bodies ("/* ... */"), empty unless kCollectComments is set.
  std::string comments;
  bool truncated = false;
  // True only when the pass proved that FindPasswords (digest/passwords.h) finds nothing in the
  // text given: read whole as CQL, with no PASSWORD keyword, no token that never closes and no
  // comment holding a credential part. A caller that masks that same text may then skip the
  // mask's own search; false tells nothing.
  bool no_secrets = false;

  std::string_view Text() const {
    return {reinterpret_cast<const char*>(digest.data()), digest.size()};
  }
};

// Digests `query` in place. The text is destroyed. When `delimiters` is not empty and its first
// entry has exactly 2 bytes, those are the tag delimiters of this call instead of TagDelimiters().
// Never fails.
DigestResult Digest(std::span<uint8_t> query, SqlDigestFlags flags,
                    std::span<const std::string> delimiters = {});
// The same over a string's bytes; the string keeps its length (use Text() or resize it).
DigestResult Digest(std::string& query, SqlDigestFlags flags,
                    std::span<const std::string> delimiters = {});
// Digest into `out`, replacing all it held but keeping the capacity of its verb, tag list and
// comments: a caller that digests into one result per thread allocates nothing once it is warm
// (aside from tags whose name or value outgrows the short-string buffer and, under
// kTruncateMultiStmt, texts of more than 64 statements).
void DigestInto(std::span<uint8_t> query, SqlDigestFlags flags, DigestResult& out,
                std::span<const std::string> delimiters = {});
void DigestInto(std::string& query, SqlDigestFlags flags, DigestResult& out,
                std::span<const std::string> delimiters = {});

namespace detail {
// Group ends looked at by the folding of repeated groups, summed over this thread's calls
// (a measure of work for tests).
uint64_t FoldVisits();
// For tests: on this thread, CQL is digested by the general token dispatch instead of the CQL
// loop, and IN-list elements by their rules alone, which must give the same results.
void UseGeneralLoop(bool on);
}  // namespace detail

// ---- Settings ----

inline constexpr int64_t kMaxDigestLengthCap = 2147483583;  // 0x7fffffbf, the initial value

// Stores the length limit: a value outside 0..kMaxDigestLengthCap (read as unsigned, so every
// negative value) stores kMaxDigestLengthCap.
void SetMaxDigestLength(int64_t value);
int64_t MaxDigestLength();

// Replace the collapsible identifier prefixes / the stopwords (empty strings kept, in order).
void SetCollapsibleIdPrefix(const std::vector<std::string>& prefixes);
void SetStopwords(const std::vector<std::string>& words);

// Ignored tag names, in their normalised form. SetBlacklistedTags replaces the set by the
// non-empty names; AddBlacklistedTag adds one (an empty name is ignored). Safe at any time.
void SetBlacklistedTags(const std::vector<std::string>& names);
void AddBlacklistedTag(std::string_view name);
bool IsBlacklistedTag(std::string_view name);

// The process-wide tag delimiters (initially "= "): the name/value delimiter, then the pair
// delimiter. A shorter text is padded with blanks; more than 2 bytes fail with
// "too many delimiters provided" and keep the old value. The option value type is
// DelimitersFlag in digest/options.h.
core::Status SetTagDelimiters(std::string_view text);
std::string TagDelimitersText();

}  // namespace qz::digest
