// Fuzz target of the digester: any bytes under any option bits and length limits. Checks that
// the digest is a prefix of the buffer, never longer than the input, and that the same input
// always gives the same results, whichever token loop reads it. And that a text of valid UTF-8
// gives a digest of valid UTF-8 unless the length limit cut it: the limit cuts bytes, as it always
// has (a character across the limit keeps its bytes before it, a word cut by the limit goes with
// the byte before it), so a cut digest may end inside a character and is not checked.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "digest/digest.h"

namespace {

struct Outcome {
  std::string digest, verb, comments;
  std::vector<qz::digest::Tag> tags;
  bool truncated;
};

// Valid UTF-8: no overlong forms, surrogates or code points above U+10FFFF.
bool IsValidUtf8(const uint8_t* p, size_t n) {
  size_t k = 0;
  while (k < n) {
    const uint8_t c = p[k];
    if (c < 0x80) {
      k++;
      continue;
    }
    size_t len;
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - k < len || p[k + 1] < lo || p[k + 1] > hi) return false;
    for (size_t x = 2; x < len; ++x) {
      if (p[k + x] < 0x80 || p[k + x] > 0xBF) return false;
    }
    k += len;
  }
  return true;
}

// The input made valid UTF-8: each byte that starts no valid character becomes one of the
// characters that end in 0xA0 or the no-break space, so that those meet every token.
std::string Repaired(const uint8_t* p, size_t n) {
  static const char* const kChars[] = {"\xC3\xA0", "\xE4\xB8\xA0", "\xF0\x9F\x98\xA0", "\xC2\xA0"};
  std::string out;
  size_t k = 0;
  while (k < n) {
    size_t len = 1;
    while (len <= 4 && k + len <= n && !IsValidUtf8(p + k, len)) len++;
    if (len <= 4 && k + len <= n) {
      out.append(reinterpret_cast<const char*>(p + k), len);
      k += len;
    } else {
      out += kChars[p[k] & 3];
      k++;
    }
  }
  return out;
}

Outcome Run(const uint8_t* data, size_t size, uint32_t flags) {
  // An exact-size heap copy, so that any access past the text is caught.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(buf.get(), data, size);
  qz::digest::DigestResult r = qz::digest::Digest(std::span<uint8_t>(buf.get(), size), flags);
  if (r.digest.size() > size) std::abort();
  if (size > 0 && r.digest.data() != buf.get()) std::abort();
  return Outcome{std::string(r.Text()), r.verb, r.comments, r.tags, r.truncated};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    qz::digest::SetCollapsibleIdPrefix({"tmp_", "Temp"});
    qz::digest::SetStopwords({"zzstop"});
    qz::digest::SetBlacklistedTags({"uuid"});
    return true;
  }();
  (void)once;
  if (size < 5) return 0;
  uint32_t flags;
  std::memcpy(&flags, data, 4);
  flags &= 0x7ffff;
  const uint8_t limit = data[4];
  data += 5;
  size -= 5;
  // Mostly no practical limit; sometimes a small one so that the cut is exercised.
  qz::digest::SetMaxDigestLength(limit < 200 ? qz::digest::kMaxDigestLengthCap : limit - 200);
  const auto same = [](const Outcome& a, const Outcome& b) {
    return a.digest == b.digest && a.verb == b.verb && a.comments == b.comments &&
           a.tags == b.tags && a.truncated == b.truncated;
  };
  Outcome a = Run(data, size, flags);
  Outcome b = Run(data, size, flags);
  if (!same(a, b)) std::abort();
  // The CQL loop and the general token dispatch must agree on every text.
  qz::digest::detail::UseGeneralLoop(true);
  Outcome g = Run(data, size, flags);
  qz::digest::detail::UseGeneralLoop(false);
  if (!same(a, g)) std::abort();
  // Valid UTF-8 in, valid UTF-8 out, for the input or else its repaired form.
  const std::string valid = IsValidUtf8(data, size)
                                ? std::string(reinterpret_cast<const char*>(data), size)
                                : Repaired(data, size);
  const auto* v = reinterpret_cast<const uint8_t*>(valid.data());
  Outcome u = Run(v, valid.size(), flags);
  qz::digest::detail::UseGeneralLoop(true);
  Outcome ug = Run(v, valid.size(), flags);
  qz::digest::detail::UseGeneralLoop(false);
  if (!same(u, ug)) std::abort();
  const bool cut = (flags & qz::digest::kNoLengthLimit) == 0 &&
                   static_cast<int64_t>(valid.size()) > qz::digest::MaxDigestLength();
  if (!cut && !IsValidUtf8(reinterpret_cast<const uint8_t*>(u.digest.data()), u.digest.size())) {
    std::abort();
  }
  return 0;
}
