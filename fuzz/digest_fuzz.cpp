// Fuzz target of the digester: any bytes under any option bits and length limits. Checks that
// the digest is a prefix of the buffer, never longer than the input, and that the same input
// always gives the same results, whichever token loop reads it; that a text of valid UTF-8 gives
// a digest of valid UTF-8, also when the length limit cut it; and that a marker placed as a
// PASSWORD value, whatever bytes follow it, reaches neither the digest, its tags and collected
// comments, nor the masked text, which keeps everything before the value; nor does one behind a
// quote, name, $$ text or comment that never closes, nor one inside a block comment that never
// closes, whatever the text before it says. Wherever the digest says that the text holds no
// PASSWORD value, the reading finds none in it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "digest/digest.h"
#include "digest/passwords.h"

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
  if (r.no_secrets) {
    // The digest's word that the PASSWORD reading finds nothing, on which the mask skips it.
    std::vector<qz::digest::SecretSpan> spans;
    qz::digest::FindPasswords({reinterpret_cast<const char*>(data), size}, &spans);
    if (!spans.empty()) std::abort();
  }
  return Outcome{std::string(r.Text()), r.verb, r.comments, r.tags, r.truncated};
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

// A marker that the word rules only lower (no digit, no hex letter, no constant start).
constexpr const char* kMarker = "ZqMqPwKz";

// The marker reaches neither the digest, its collected comments nor its tags, by either loop.
void ExpectNoMarker(const std::string& text, uint32_t flags) {
  const std::string marker = Lower(kMarker);
  for (bool general : {false, true}) {
    qz::digest::detail::UseGeneralLoop(general);
    const Outcome o = Run(reinterpret_cast<const uint8_t*>(text.data()), text.size(), flags);
    qz::digest::detail::UseGeneralLoop(false);
    if (Lower(o.digest).find(marker) != std::string::npos) std::abort();
    if (Lower(o.comments).find(marker) != std::string::npos) std::abort();
    for (const auto& t : o.tags) {
      if (Lower(t.Name + t.Value).find(marker) != std::string::npos) std::abort();
    }
  }
}

// "ALTER ROLE r WITH PASSWORD", a blank or comment, maybe "=", the marker in one of the value's
// quotings, then the input: the marker never comes out, and the mask starts at the value.
void CheckPassword(const uint8_t* data, size_t size, uint32_t flags) {
  static const char* const kBlanks[] = {" ", "\t", "\x7f", "\x01", "\xC2\xA0", "\xE3\x80\x80",
                                        "\xEF\xBB\xBF", "/* c */", "--x\n", "--x\r", "//c\n", "",
                                        "/**/", "-- )'\r", "//*\n", "= "};
  static const char* const kOpen[] = {"'", "\"", "$$", "'it''s", "\"a\"\"", "'x\\"};
  static const char* const kClose[] = {"'", "\"", "$$", "'", "\"", "\\'"};
  const std::string suffix(reinterpret_cast<const char*>(data), size);
  if (Lower(suffix).find(Lower(kMarker)) != std::string::npos) return;
  const uint32_t pick = flags ^ (flags >> 11);
  std::string text = (pick >> 12) & 1 ? "ALTER ROLE r WITH/**/PASSWORD" : "ALTER ROLE r WITH PASSWORD";
  text += kBlanks[pick % 16];
  if ((pick >> 4) & 1) text += std::string("=") + kBlanks[(pick >> 5) % 16];
  const size_t value_at = text.size();
  const unsigned q = (pick >> 9) % 6;
  text += std::string(kOpen[q]) + kMarker + kClose[q] + suffix;
  const std::string marker = Lower(kMarker);
  ExpectNoMarker(text, flags | qz::digest::kCstar);
  std::vector<qz::digest::SecretSpan> spans;
  qz::digest::FindPasswords(text, &spans);
  if (spans.empty() || spans[0].begin != value_at) std::abort();
  std::string masked;
  size_t copied = 0;
  for (const auto& x : spans) {
    if (x.begin < copied || x.end <= x.begin || x.end > text.size()) std::abort();
    masked.append(text, copied, x.begin - copied);
    masked += qz::digest::kPasswordMask;
    copied = x.end;
  }
  masked.append(text, copied);
  if (Lower(masked).find(marker) != std::string::npos) std::abort();
}

// An operator's typo: a quote, quoted name, $$ text or block comment that never closes, then the
// input (without what could close it), then a PASSWORD value: what is not read whole is one value,
// so the marker reaches no output, nor the masked text.
void CheckUnclosed(const uint8_t* data, size_t size, uint32_t flags) {
  struct Typo {
    const char* opener;
    char closer;  // a byte the rest may not hold
    const char* value;
  };
  static const Typo kTypos[] = {{"\"bob ", '"', "'ZqMqPwKz'"},
                                {"'a ", '\'', "$$ZqMqPwKz$$"},
                                {"$$a ", '$', "\"ZqMqPwKz\""},
                                {"/* b ", '*', "'ZqMqPwKz'"}};
  const Typo& t = kTypos[(flags >> 7) % 4];
  std::string rest;
  for (size_t k = 0; k < size; ++k) {
    if (data[k] != static_cast<uint8_t>(t.closer)) rest += static_cast<char>(data[k]);
  }
  if (Lower(rest).find(Lower(kMarker)) != std::string::npos) return;
  const std::string text = std::string("CREATE ROLE r ") + t.opener + rest + " WITH PASSWORD = " + t.value;
  ExpectNoMarker(text, flags | qz::digest::kCstar | qz::digest::kCollectComments);
  std::vector<qz::digest::SecretSpan> spans;
  qz::digest::FindPasswords(text, &spans);
  if (spans.empty() || spans.back().end != text.size() || spans.back().begin > 14) std::abort();
}

// The word only in a literal or name, the input (without a '*', so nothing closes what follows),
// then a block comment that never closes around the marker: its body is one value, so the marker
// reaches no digest, tag or collected comment, nor the masked text.
void CheckUnclosedComment(const uint8_t* data, size_t size, uint32_t flags) {
  static const char* const kHeads[] = {"SELECT 'password' ", "SELECT \"Password\" FROM t ",
                                       "SELECT $$PASSWORD$$ ", "SELECT v FROM t /* a=b */ "};
  std::string rest;
  for (size_t k = 0; k < size; ++k) {
    if (data[k] != '*') rest += static_cast<char>(data[k]);
  }
  // Not when the input's letters spell the marker (the digest drops bytes between them).
  std::string letters;
  for (char c : Lower(rest)) {
    if (c >= 'a' && c <= 'z') letters += c;
  }
  if (letters.find(Lower(kMarker)) != std::string::npos) return;
  // The LF ends a line comment the input may have opened.
  const unsigned head = (flags >> 3) % 4;
  const std::string text = std::string(kHeads[head]) + rest + "\n/* a=" + kMarker + " b=c";
  // Read as CQL: the other dialects keep their own quoting rules.
  constexpr uint32_t kOtherDialects = qz::digest::kMysql | qz::digest::kPgsql | qz::digest::kAnsiQuotes;
  ExpectNoMarker(text, (flags & ~kOtherDialects) | qz::digest::kCstar | qz::digest::kCollectComments);
  if (head == 3 && !qz::digest::MentionsPassword(text)) return;
  std::vector<qz::digest::SecretSpan> spans;
  qz::digest::FindPasswords(text, &spans);
  if (spans.empty() || spans.back().end != text.size()) std::abort();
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
  if (!IsValidUtf8(reinterpret_cast<const uint8_t*>(u.digest.data()), u.digest.size())) std::abort();
  // As the decoder digests: CQL alone, where the digest may tell that the text holds no PASSWORD
  // value (Run checks that word), by both loops.
  constexpr uint32_t kDecoderBits = qz::digest::kDigestTagNames | qz::digest::kDigestTagValues |
                                    qz::digest::kCollectComments | qz::digest::kNoLengthLimit;
  const uint32_t cql = (flags & kDecoderBits) | qz::digest::kCstar;
  Run(data, size, cql);
  qz::digest::detail::UseGeneralLoop(true);
  Run(data, size, cql);
  qz::digest::detail::UseGeneralLoop(false);
  CheckPassword(data, size, flags);
  CheckUnclosed(data, size, flags);
  CheckUnclosedComment(data, size, flags);
  return 0;
}
