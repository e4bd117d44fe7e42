// Where the PASSWORD values of a CQL text are: the one reading that the digest, the masked text,
// the tags and the collected comments all honour.
//
// A PASSWORD value is the keyword PASSWORD as a whole word in any letter case (HASHED PASSWORD
// too), then blanks, comments and '=' signs, then a quoted value: '...' or "..." or $$...$$. The
// text is read through the CQL token reader (digest/cqltoken.h), as every other reader of CQL in
// the digester reads it. A value whose end is unclear (a backslash right before its closing
// quote, a word or another quoted text glued to it or following it) runs to the end of its
// statement: the next ";" outside quotes and comments, or the end of the text. What is not read
// whole (a quote, quoted name, $$ text or block comment that never closes) is one value to the
// end of the text when the text mentions "password" anywhere. Comments are searched too, each to
// its own end: there the value of every credential name (IsCredentialName) counts, quoted, or
// unquoted after "=" or ":" (up to the next blank). A bind marker (? or :name) in the value's
// place is not a value: it is flagged instead, so that its bound value can be masked. The same
// pass tells where every bind marker is, so that bound values are written in where this reading
// puts them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qz::digest {

inline constexpr std::string_view kPasswordMask = "*******";

// Whether the text holds "password" in any letter case anywhere (in a literal or a longer word
// too): the cheap test that keeps most texts off the scan. One pass, no allocation.
bool MentionsPassword(std::string_view text);

// Whether a name (of a tag, a start-up option, or one in a comment) may carry a credential: it
// holds password, passwd, pwd, secret, token or credential in any letter case.
bool IsCredentialName(std::string_view name);

// Whether FindPasswords may find something in the text: it mentions "password", or it holds a
// comment mark and a credential name. One or two passes, no allocation.
bool MaySecret(std::string_view text);

// Bytes [begin, end) of one PASSWORD value, its quotes included.
struct SecretSpan {
  uint32_t begin;
  uint32_t end;
};

// One bind marker (? or :name, :"name") outside literals and comments: bytes [begin, end) and
// whether it stands as a PASSWORD value (in a value's place, or inside a value whose end is
// unclear, where it then lies within that value's span).
struct BindMarker {
  uint32_t begin;
  uint32_t end;
  bool password;
};

// Fills *spans (cleared first) with the PASSWORD values of the text, in order and apart, and,
// when markers is not null, *markers (cleared first) with the text's bind markers, in order and
// apart. One linear pass. Texts of 4 GiB or more are not scanned (nothing is found).
// after_keyword: the text is the rest of one right after a PASSWORD keyword (its first value is
// a password, and the text names the word).
void FindPasswords(std::string_view text, std::vector<SecretSpan>* spans,
                   std::vector<BindMarker>* markers = nullptr, bool after_keyword = false);

// The length of the blank (in the sense above) at text[i], 0 when none starts there.
size_t PasswordBlankAt(std::string_view text, size_t i);

}  // namespace qz::digest
