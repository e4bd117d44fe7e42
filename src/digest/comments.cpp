// Comments: line comments, block comment bodies (collected when asked) and the name/value tags
// taken from them, normalised and checked against the ignored names (settings.cpp). The dispatch
// (pass.cpp, which keeps its own steps for "/*" and the MySQL "/*!") and the group scans
// (lists.cpp) call here.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "digest/cqltoken.h"
#include "digest/digest.h"
#include "digest/pass.h"
#include "digest/scan.h"

namespace qz::digest::internal {

namespace {

#if defined(__SSE2__)
// Bytes w, c and k of v in either case: every credential part holds one (TagNameIsCredential).
inline unsigned CredentialLetterMask(__m128i v) {
  const __m128i f = _mm_or_si128(v, _mm_set1_epi8(0x20));
  auto eq = [&f](char c) { return _mm_cmpeq_epi8(f, _mm_set1_epi8(c)); };
  return simd::Mask(_mm_or_si128(_mm_or_si128(eq('w'), eq('c')), eq('k')));
}
#endif

#if defined(__SSE2__)
// DigestValueTo (not aggressive) for the len bytes of v in lanes [s, s + len), written so that
// lane s lands at out (the 16 bytes before out may be written), when it keeps every byte but a
// leading run of non-word bytes: word bytes lowered, any other byte '_', dropped first or after a
// '_' or another such byte. Returns the output's length, or kNotFound for the other values. For
// a name (credential_letters set), whether it holds a w, c or k when all its bytes are word bytes.
inline size_t PlainTagLanes(__m128i v, unsigned s, size_t len, uint8_t* out,
                            bool* credential_letters) {
  const unsigned lanes = (0xFFFFu >> (16 - len)) << s;
  const __m128i wv = simd::WordBytes(v);
  const unsigned word = simd::Mask(wv);
  const __m128i low = _mm_or_si128(v, _mm_and_si128(simd::InRange(v, 'A', 25), _mm_set1_epi8(0x20)));
  if ((word & lanes) == lanes) {
    if (credential_letters != nullptr) *credential_letters = (CredentialLetterMask(v) & lanes) != 0;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out - s), low);
    return len;
  }
  // The dropped bytes, when they are the first p of the value.
  const unsigned under = simd::Mask(_mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
  const unsigned drop = ~word & lanes & (((~word | under) << 1) | (1u << s));
  const unsigned d = drop >> s;
  if ((d & (d + 1)) != 0) return kNotFound;
  const unsigned p = static_cast<unsigned>(__builtin_ctz(~d));
  const __m128i x = _mm_or_si128(_mm_and_si128(wv, low), _mm_andnot_si128(wv, _mm_set1_epi8('_')));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out - s - p), x);
  return len - p;
}
#endif

// DigestValueTo for a tag name or value of at most 64 bytes read from the text [text_begin,
// text_end) into a buffer of 64 with 16 bytes of room before it: a value of at most 16 bytes is
// done sixteen bytes at once where PlainTagLanes can, read from the value on or, near the text's
// end, from the sixteen bytes that end with it. For a name (credential_letters set), the same
// sixteen bytes tell whether it holds a w, c or k; false there means it carries no credential.
inline size_t NormaliseTagText(uint8_t* out, const uint8_t* in, size_t len,
                               const uint8_t* text_begin, const uint8_t* text_end,
                               bool aggressive, bool* credential_letters = nullptr) {
  if (credential_letters != nullptr) *credential_letters = true;
#if defined(__SSE2__)
  if (!aggressive && len <= 16) {
    size_t r = kNotFound;
    if (text_end - in >= 16) {
      r = PlainTagLanes(simd::Load(in), 0, len, out, credential_letters);
    } else if (in + len - text_begin >= 16) {
      r = PlainTagLanes(simd::Load(in + len - 16), static_cast<unsigned>(16 - len), len, out,
                        credential_letters);
    }
    if (r != kNotFound) return r;
  }
#else
  (void)text_begin;
  (void)text_end;
#endif
  return DigestValueTo(out, in, len, aggressive);
}

// Letters of the credential parts, one bit each, for a test that passes most tag names by: a
// name holds a part only when it holds all of that part's letters.
struct CredentialLetters {
  uint16_t bit[256];
  constexpr CredentialLetters() : bit{} {
    const char* letters = "pwdsectoknrail";  // of password, passwd, pwd, secret, token, credential
    for (int k = 0; letters[k] != 0; ++k) {
      bit[static_cast<uint8_t>(letters[k])] = static_cast<uint16_t>(1u << k);
      bit[static_cast<uint8_t>(letters[k] - 32)] = static_cast<uint16_t>(1u << k);
    }
  }
  static constexpr uint16_t Of(const char* w) {
    uint16_t m = 0;
    for (; *w != 0; ++w) m |= CredentialLetters().bit[static_cast<uint8_t>(*w)];
    return m;
  }
};
constexpr CredentialLetters kCredentialLetters{};

// Whether a tag name may carry a credential (IsCredentialName), most names told apart by the
// letters they hold: every part holds a 'w', 'c' or 'k' (rare in the usual names: app, user,
// route), tested sixteen bytes at once while the text has them.
inline bool TagNameIsCredential(const uint8_t* in, size_t len, const uint8_t* text_begin,
                                const uint8_t* text_end) {
#if defined(__SSE2__)
  // Sixteen bytes from the name on, or (near the text's end) the last sixteen of the text.
  const uint8_t* const at = text_end - in >= 16 ? in : text_end - 16;
  if (len <= 16 && at >= text_begin) {
    const unsigned wck = CredentialLetterMask(simd::Load(at)) >> (in - at);
    if ((wck & ((1u << len) - 1u)) == 0) return false;
  }
#else
  (void)text_begin;
  (void)text_end;
#endif
  uint16_t m = 0;
  for (size_t k = 0; k < len; ++k) m |= kCredentialLetters.bit[in[k]];
  constexpr uint16_t kPwd = CredentialLetters::Of("pwd"), kPasswd = CredentialLetters::Of("passwd"),
                     kSecret = CredentialLetters::Of("secret"), kToken = CredentialLetters::Of("token"),
                     kCredential = CredentialLetters::Of("credential");
  auto has = [m](uint16_t part) { return (m & part) == part; };
  if (!has(kPwd) && !has(kPasswd) && !has(kSecret) && !has(kToken) && !has(kCredential)) return false;
  return IsCredentialName({reinterpret_cast<const char*>(in), len});
}

// Whether a comment body [body, body + m) of a text [begin, end) holds a credential part
// (IsCredentialName's rule; "passw" is one, so the word too). A body of up to 49 bytes without
// any of the pairs that every part holds is passed by; the rare body with one, and a longer one,
// is read whole.
inline bool BodyHoldsCredential(const uint8_t* body, size_t m, const uint8_t* begin,
                                const uint8_t* end) {
  if (m < 3) return false;
#if defined(__SSE2__)
  if (AnyPlace<1>(body, m - 1, begin, end, simd::CredentialPairs) == 0) return false;
#else
  (void)begin;
  (void)end;
#endif
  return IsCredentialName({reinterpret_cast<const char*>(body), m});
}

// Fills the string s of a new tag with text[0, len), read from a buffer of at least 16 bytes. A
// text that fits the string's own buffer is copied as fifteen bytes, a length the compiler knows
// (two moves instead of a call to memcpy), and then cut to its length.
__attribute__((always_inline)) inline void FillTagText(std::string& s, const uint8_t* text,
                                                       size_t len) {
  const char* const p = reinterpret_cast<const char*>(text);
  if (len <= 15 && s.empty() && s.capacity() >= 15) {
    s.append(p, 15);
    s.resize(len);
  } else {
    s.append(p, len);
  }
}

}  // namespace

void Pass::LineCommentBody(size_t a, size_t e) const {
  if (!ctx_.may_secret && e > a && IsCredentialName(View(a, e))) ctx_.may_secret = true;
}

void Pass::NoteStringRunAtEnd(size_t p) const {
  for (;;) {
    bool closed = false;
    const size_t e = cql::QuotedEnd(b_, L_, p, '\'', &closed);
    if (!closed) {
      ctx_.may_secret = true;
      return;
    }
    const size_t k = SkipWhitespace(b_, L_, e);
    if (k >= L_ || b_[k] != '\'') return;
    p = k;
  }
}

Step Pass::LineComment(size_t from) {
  size_t nl = L_;
  if (from < L_) {
    if (ctx_.cql) {
      // A CQL line comment ends at LF or CR.
      nl = cql::LineEnd(b_, L_, from);
    } else if (const void* p = std::memchr(b_ + from, '\n', L_ - from)) {
      nl = static_cast<size_t>(static_cast<const uint8_t*>(p) - b_);
    }
  }
  if (ctx_.cql) LineCommentBody(from, std::min(nl, L_));
  if (nl >= L_) {
    i_ = std::max(i_, end_);
    return Step::kBreak;
  }
  i_ = SkipWhitespace(b_, L_, nl + 1);
  SeparateWords();
  return Step::kContinue;
}

Pass::CommentEnd Pass::SkipComment(size_t p) {
  const uint8_t* rest = b_ + p;
  const size_t n = L_ - p;
  const bool collect = (ctx_.flags & kCollectComments) != 0;
  size_t e;
  if (ctx_.cql) {
    const size_t k = cql::BlockEnd(rest, n, 2);
    e = k == kNotFound ? kNotFound : k - 2;
  } else {
    e = FindCommentEnd(rest, n, 2);
  }
  if (e == kNotFound) ctx_.may_secret = true;  // never closes
  if (ctx_.cstar && !ctx_.secrets_found) {
    const std::string_view body(reinterpret_cast<const char*>(rest + 2), (e == kNotFound ? n : e) - 2);
    if (BodyHoldsCredential(rest + 2, body.size(), b_, b_ + L_)) [[unlikely]] {
      ctx_.may_secret = true;
      if (MentionsPassword(body)) {
        // A comment that names a password: its values (and all after it) before its tags and body.
        BlotPasswordsFrom(p, false);
      } else if (collect) {
        // A kept comment that names another credential: its values before its body is collected.
        BlotCommentSecrets(p, e == kNotFound ? L_ : p + e);
      }
    }
  }
  auto gather = [&](const uint8_t* body, size_t len) {
    if (ctx_.comments.empty()) ctx_.comments = "/* ";
    AppendComment(body, len);
    if (ctx_.comments.back() != ' ') ctx_.comments.push_back(' ');
  };
  if (e == kNotFound) {
    // A comment that never closes is one value to the end of the text: its body is never
    // collected (the mask stands in its place) and gives no tags.
    if (collect) {
      if (ctx_.comments.empty()) ctx_.comments = "/* ";
      ctx_.comments.append(kPasswordMask);
      ctx_.comments.push_back(' ');
    }
    return {n, false};
  }
  const size_t body_len = e - 2;
  if (collect && body_len > 0) gather(rest + 2, body_len);
  if (body_len >= 3) TagScan(rest + 2, body_len);
  const size_t after = e + 2;
  const size_t ws = SkipWhitespace(rest, n, after) - after;
  return {after + ws, ws > 0};
}

void Pass::AppendComment(const uint8_t* body, size_t len) {
  const char* const text = reinterpret_cast<const char*>(body);
  if (ctx_.secrets == nullptr || ctx_.secrets->empty()) {
    ctx_.comments.append(text, len);
    return;
  }
  const size_t at = static_cast<size_t>(body - ctx_.base), end = at + len;
  const SecretSpan* const first = ctx_.secrets->data();
  const SecretSpan* const last = first + ctx_.secrets->size();
  const SecretSpan* s = std::upper_bound(first, last, at,
                                         [](size_t p, const SecretSpan& x) { return p < x.end; });
  size_t k = at;
  for (; s != last && s->begin < end; ++s) {
    const size_t b = std::max<size_t>(s->begin, k);
    ctx_.comments.append(text + (k - at), b - k);
    ctx_.comments.append(kPasswordMask);
    k = std::min<size_t>(s->end, end);
  }
  ctx_.comments.append(text + (k - at), end - k);
}

void Pass::TagScan(const uint8_t* body, size_t n) {
  const uint8_t nd = ctx_.name_delim, pd = ctx_.pair_delim;
  const size_t stop = n - WhitespaceEndsAt(body, 0, n);
#if defined(__SSE2__)
  if (n <= 64 && L_ >= 16) {
    TagScanShort(body, stop);
    return;
  }
#endif
  size_t s = 0;
  while (s < stop) {
    const size_t d = FindByte(body, stop, s, nd);
    if (d == kNotFound || d == s) break;
    size_t ns = d;
    while (ns > s && IsWordByte(body[ns - 1])) ns--;
    if (ns == d) {
      s = d + 1;
      continue;
    }
    if (d + 1 < stop && body[d + 1] == nd) {
      s = d + 2;
      continue;
    }
    const size_t vs = d + 1;
    size_t ve = FindByte(body, stop, vs, pd);
    if (ve == kNotFound) ve = stop;
    if (ve == vs) {
      s = d + 2;
      continue;
    }
    s = ve + 1;
    AddTag(body + ns, d - ns, body + vs, ve - vs);
  }
}

#if defined(__SSE2__)
// TagScan over a body of at most 64 bytes, on bit masks of its delimiters and word bytes.
void Pass::TagScanShort(const uint8_t* body, size_t stop) {
  const size_t base = static_cast<size_t>(body - b_);
  const __m128i nd = _mm_set1_epi8(static_cast<char>(ctx_.name_delim));
  const __m128i pd = _mm_set1_epi8(static_cast<char>(ctx_.pair_delim));
  uint64_t names = 0, pairs = 0, words = 0;
  for (size_t k = 0; k < stop; k += 16) {
    // Sixteen bytes from body + k, or the last sixteen of the buffer when they would pass its end.
    const size_t at = std::min(base + k, L_ - 16);
    const unsigned drop = static_cast<unsigned>(base + k - at);
    const __m128i v = simd::Load(b_ + at);
    names |= static_cast<uint64_t>(simd::Mask(_mm_cmpeq_epi8(v, nd)) >> drop) << k;
    pairs |= static_cast<uint64_t>(simd::Mask(_mm_cmpeq_epi8(v, pd)) >> drop) << k;
    words |= static_cast<uint64_t>(simd::Mask(simd::WordBytes(v)) >> drop) << k;
  }
  auto from = [](size_t k) { return k >= 64 ? 0ull : ~0ull << k; };
  const uint64_t body_bits = stop >= 64 ? ~0ull : (1ull << stop) - 1;
  names &= body_bits;
  pairs &= body_bits;
  size_t s = 0;
  while (s < stop) {
    const uint64_t dm = names & from(s);
    if (dm == 0) break;
    const size_t d = static_cast<size_t>(__builtin_ctzll(dm));
    if (d == s) break;
    // The name: the word bytes just before the delimiter, from s on.
    const uint64_t non_word = ~words & from(s) & ((1ull << d) - 1);
    const size_t ns = non_word != 0 ? 64 - static_cast<size_t>(__builtin_clzll(non_word)) : s;
    if (ns == d) {
      s = d + 1;
      continue;
    }
    if (d + 1 < stop && ((names >> (d + 1)) & 1) != 0) {
      s = d + 2;
      continue;
    }
    const size_t vs = d + 1;
    const uint64_t pm = pairs & from(vs);
    const size_t ve = pm != 0 ? static_cast<size_t>(__builtin_ctzll(pm)) : stop;
    if (ve == vs) {
      s = d + 2;
      continue;
    }
    s = ve + 1;
    AddTag(body + ns, d - ns, body + vs, ve - vs);
  }
}
#endif

void Pass::AddTag(const uint8_t* name_in, size_t name_in_len, const uint8_t* value_in,
                  size_t value_in_len) {
  // Normalised on the stack while short, then copied into the tag once.
  constexpr size_t kShort = 64;
  if (name_in_len > kShort || value_in_len > kShort) {
    // A tag whose name may carry a credential is dropped.
    if (TagNameIsCredential(name_in, name_in_len, b_, b_ + L_)) return;
    AddLongTag(name_in, name_in_len, value_in, value_in_len);
    return;
  }
  // 16 bytes of room before each for the stores of NormaliseTagText.
  uint8_t name_room[16 + kShort], value_room[16 + kShort];
  uint8_t* const name = name_room + 16;
  uint8_t* const value = value_room + 16;
  const uint8_t* const text_end = b_ + L_;
  bool credential_letters = true;
  const size_t name_len = NormaliseTagText(name, name_in, name_in_len, b_, text_end,
                                           (ctx_.flags & kDigestTagNames) != 0, &credential_letters);
  // A tag whose name may carry a credential is dropped; most names are passed by on the letters
  // the normalising read.
  if (credential_letters && TagNameIsCredential(name_in, name_in_len, b_, b_ + L_)) return;
  if (name_len == 0) return;
  if (g_ignored_count.load(std::memory_order_acquire) != 0) {
    auto& ig = Ignored();
    std::lock_guard<std::mutex> lock(ig.mu);
    if (ig.names.count(std::string(reinterpret_cast<const char*>(name), name_len)) > 0) return;
  }
  const size_t value_len = NormaliseTagText(value, value_in, value_in_len, b_, text_end,
                                            (ctx_.flags & kDigestTagValues) != 0);
  if (value_len == 0) return;
  // Filled in place: no string is moved.
  if (ctx_.tags.capacity() == 0) ctx_.tags.reserve(4);
  Tag& t = ctx_.tags.emplace_back();
  FillTagText(t.Name, name, name_len);
  FillTagText(t.Value, value, value_len);
}

void Pass::AddLongTag(const uint8_t* name_in, size_t name_in_len, const uint8_t* value_in,
                      size_t value_in_len) {
  Tag t;
  DigestValueInto(t.Name, {reinterpret_cast<const char*>(name_in), name_in_len},
                  (ctx_.flags & kDigestTagNames) != 0);
  if (t.Name.empty()) return;
  if (g_ignored_count.load(std::memory_order_acquire) != 0) {
    auto& ig = Ignored();
    std::lock_guard<std::mutex> lock(ig.mu);
    if (ig.names.count(t.Name) > 0) return;
  }
  DigestValueInto(t.Value, {reinterpret_cast<const char*>(value_in), value_in_len},
                  (ctx_.flags & kDigestTagValues) != 0);
  if (t.Value.empty()) return;
  if (ctx_.tags.capacity() == 0) ctx_.tags.reserve(4);
  ctx_.tags.push_back(std::move(t));
}

}  // namespace qz::digest::internal
