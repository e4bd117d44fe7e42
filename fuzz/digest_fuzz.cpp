// Fuzz target of the digester: any bytes under any option bits and length limits. Checks that
// the digest is a prefix of the buffer, never longer than the input, and that the same input
// always gives the same results, whichever token loop reads it.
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
  return 0;
}
