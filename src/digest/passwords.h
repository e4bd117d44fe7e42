// Where the PASSWORD values of a CQL text are: the one reading that the digest, the masked text,
// the tags and the collected comments all honour.
//
// A PASSWORD value is the keyword PASSWORD as a whole word in any letter case (HASHED PASSWORD
// too), outside literals and quoted names, then blanks and comments, an optional "=" with more
// of them, then a quoted value: '...' or "..." (a doubled quote stays inside) or $$...$$. Blanks
// are every byte up to 0x20, DEL, a lone 0xA0, and the Unicode blanks and byte-order mark in
// UTF-8. The text is lexed as CQL: a backslash is an ordinary byte, "--" and "//" start line
// comments that end at LF or CR. A value whose end is unclear (unterminated, a backslash right
// before its closing quote, a word or another quoted text glued to it or following it) runs to
// the end of its statement: the next ";" outside quotes and comments, or the end of the text.
// Comments are searched too, each to its own end, where the value may also be unquoted after
// "=" (up to the next blank). A bind marker (? or :name) in the value's place is not a value:
// it is flagged instead, so that its bound value can be masked. The same pass tells where every
// bind marker is, so that bound values are written in where this reading puts them.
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
// a password).
void FindPasswords(std::string_view text, std::vector<SecretSpan>* spans,
                   std::vector<BindMarker>* markers = nullptr, bool after_keyword = false);

// The length of the blank (in the sense above) at text[i], 0 when none starts there.
size_t PasswordBlankAt(std::string_view text, size_t i);

}  // namespace qz::digest
