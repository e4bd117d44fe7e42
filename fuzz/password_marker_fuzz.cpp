// Fuzz target of the password mask, the digest and the tag scan read together, as the outputs
// use them: the input picks a CQL text made of whole tokens (words, blanks of every kind,
// literals holding a literal marker, quoted names, comments) around a PASSWORD value holding a
// password marker, or a password written as a tag in a comment. Aborts when a password marker
// survives in the kept text, the digest or a tag, when a literal marker survives in the digest,
// or when the kept text differs outside the password value. The bind markers of the same reading
// must be ordered, apart and inside the text, never inside a PASSWORD value unless flagged as
// one, and stand, byte for byte, where the cut of the masked text puts them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cql/digesting.h"
#include "cql/prepare.h"
#include "cql/redact.h"
#include "cql/settings.h"
#include "digest/digest.h"
#include "digest/passwords.h"

namespace {

constexpr std::string_view kPw = "zqpwmark", kLit = "zqltmark";

// Tokens that end where they end: no two of them join into a comment, a literal or a word
// (every word token ends in a blank), none holds a password.
const std::vector<std::string_view> kTokens = {
    "SELECT ", "v ", "FROM ", "t ", "WHERE ", "k ", "= ", "AND ", "ALTER ROLE ", "r ", "WITH ", "LOGIN ", "true ",
    "; ", ", ", "( ", ") ", "1 ", "? ", "'zqltmark' ", "'it''s zqltmark' ", "$$zqltmark$$ ", "'a\"zqltmark' ",
    "\"o'brien\" ", "\"it\"\"s\" ", "\"x\\\" ", "/* c */", "/* don't */", "/* app=web */", "/*\"*/", "-- x\n",
    "--don't\n", "--x\r", "// it's\n", "//c\r\n", " ", "\t", "\n", "\r", "\x0b", "\x01", "\x1f", "\x7f",
    "\xC2\xA0", "\xC2\x85", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x8B", "\xE2\x80\xA8", "\xE2\x80\xA9",
    "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80", "\xEF\xBB\xBF", ":k ", ":\"n ?\" ", "'k?' ", "/* ? */",
    "-- :x\n", "$$?$$ ",
};
// What may stand between the keyword and its value: blanks and comments.
const std::vector<std::string_view> kGaps = {
    " ", "\t", "\n", "\r", "\x0b", "\x0c", "\x01", "\x08", "\x0e", "\x1f", "\x7f", "\xC2\xA0", "\xC2\x85",
    "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x8A", "\xE2\x80\x8B", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
    "\xE2\x81\x9F", "\xE3\x80\x80", "\xEF\xBB\xBF", "/* c */", "/* don't */", "-- x\n", "--don't\n", "--x\r",
    "// it's\n",
};
// Values whose end is clear, then values whose end is not (masked to the end of the statement).
const std::vector<std::string> kClear = {
    "'zqpwmark'", "\"zqpwmark\"", "$$zqpwmark$$", "'it''s-zqpwmark'", "\"a\"\"zqpwmark\"", "$$it's zqpwmark$$",
};
const std::vector<std::string> kUnclear = {
    "'x\\'zqpwmark'", "\"x\\\"zqpwmark\"", "'zqpwmark", "'a' 'zqpwmark'", "'a' \"zqpwmark\"", "'zqpwmark'x",
    "'a'zqpwmark",
};
const std::vector<std::string_view> kKeywords = {"PASSWORD", "password", "Password", "HASHED PASSWORD"};
// Passwords as tags of a comment: quoted ones are masked in the text too.
struct Tagged {
  std::string_view text;
  bool quoted;
};
const std::vector<Tagged> kTags = {
    {"/* password='zqpwmark' */", true}, {"/* PASSWORD = \"zqpwmark\" app=web */", true},
    {"/* app=x password=$$zqpwmark$$ */", true}, {"/* Password=zqpwmark */", false},
    {"/*password=zqpwmark*/", false}, {"/* app=web PASSWORD=zqpwmark */", false},
};
const uint32_t kFlags[] = {0, qz::digest::kDigestTagNames | qz::digest::kDigestTagValues, qz::digest::kCollectComments,
                           qz::digest::kStripSelectColumns | qz::digest::kStripWhereConditionsAlways};

struct Input {
  const uint8_t* p;
  size_t n;
  size_t at = 0;
  uint8_t Next() { return at < n ? p[at++] : 0; }
  bool More() const { return at < n; }
};

template <class V>
const auto& Pick(Input& in, const V& v) {
  return v[in.Next() % v.size()];
}

std::string Tokens(Input& in, size_t most) {
  std::string s;
  for (size_t k = in.Next() % (most + 1); k > 0 && in.More(); --k) s += Pick(in, kTokens);
  return s;
}

bool Holds(std::string_view s, std::string_view marker) {
  std::string low(s);
  for (char& c : low) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return low.find(marker) != std::string::npos;
}

// The bind markers of the reading against its spans, and against the cut of the masked text.
void CheckMarkers(std::string_view text) {
  std::vector<qz::digest::SecretSpan> spans;
  std::vector<qz::digest::BindMarker> markers;
  qz::digest::FindPasswords(text, &spans, &markers);
  size_t after = 0, k = 0;
  for (const auto& m : markers) {
    if (m.begin < after || m.end <= m.begin || m.end > text.size()) std::abort();
    if (text[m.begin] != '?' && text[m.begin] != ':') std::abort();
    after = m.end;
    while (k < spans.size() && spans[k].end <= m.begin) ++k;
    const bool inside = k < spans.size() && spans[k].begin < m.end;
    if (inside && (!m.password || m.begin < spans[k].begin || m.end > spans[k].end)) std::abort();
  }
  std::string masked;
  qz::cstar::MarkerCut cut;
  qz::cstar::MaskAndCut(text, &masked, &cut);
  if (masked != qz::cstar::RedactPasswords(text)) std::abort();
  if (cut.lost || cut.markers.empty()) return;
  if (cut.markers.size() != markers.size() || cut.pieces.size() != markers.size() + 1) std::abort();
  size_t at = 0;
  for (size_t i = 0; i < markers.size(); ++i) {
    at += static_cast<size_t>(cut.pieces[i]);
    const std::string_view want = text.substr(markers[i].begin, markers[i].end - markers[i].begin);
    if (static_cast<size_t>(cut.markers[i]) != want.size() || masked.compare(at, want.size(), want) != 0) {
      std::abort();
    }
    if ((i < cut.secret.size() && cut.secret[i] != 0) != markers[i].password) std::abort();
    at += static_cast<size_t>(cut.markers[i]);
  }
  if (at + static_cast<size_t>(cut.pieces.back()) != masked.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const uint8_t mode = in.Next();
  qz::cstar::SetQueryDigestFlags(kFlags[mode % 4]);
  qz::cstar::SetKeepQueryText(true);

  const std::string prefix = Tokens(in, 12);
  std::string text = prefix, want, head;
  bool clear = true, textMasked = true;
  if (mode & 0x10) {
    // A password written as a tag of a comment.
    const Tagged& t = Pick(in, kTags);
    text += t.text;
    text += Tokens(in, 8);
    clear = false;
    textMasked = t.quoted;
  } else {
    // The value: the keyword after a blank, blanks and comments, maybe "=", then the value.
    text += " ";
    text += Pick(in, kKeywords);
    std::string gap(Pick(in, kGaps));
    for (size_t k = in.Next() % 3; k > 0; --k) gap += Pick(in, kGaps);
    if (in.Next() & 1) {
      gap += "=";
      for (size_t k = in.Next() % 3; k > 0; --k) gap += Pick(in, kGaps);
    }
    text += gap;
    head = text + std::string(qz::cstar::kPasswordMask);
    want = text;
    clear = (mode & 0x20) == 0;
    text += clear ? Pick(in, kClear) : Pick(in, kUnclear);
    const size_t tail = text.size();
    // After a clear value, something that cannot join it.
    text += clear ? " AND LOGIN = true " : " ";
    text += Tokens(in, 12);
    want += qz::cstar::kPasswordMask;
    want += std::string_view(text).substr(tail);
  }

  std::string kept, reason;
  qz::cstar::KeptText(text, "", &kept, &reason);
  const qz::cstar::StatementDigest d = qz::cstar::DigestStatement(text);
  if ((textMasked && Holds(kept, kPw)) || Holds(d.digest, kPw) || Holds(d.digest, kLit)) std::abort();
  for (const auto& t : d.tags) {
    if (Holds(t.Name, kPw) || Holds(t.Value, kPw)) std::abort();
  }
  // Outside the value the text is kept as it was: whole after a clear value, up to the value
  // after an unclear one.
  if (clear && kept != want) std::abort();
  if (!clear && !head.empty() && kept.compare(0, head.size(), head) != 0) std::abort();
  CheckMarkers(text);
  return 0;
}
