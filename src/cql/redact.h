// Hiding of passwords in kept query texts. What a PASSWORD value is, and where it ends, is
// decided in one place, digest/passwords.h, which the digest, its tags and collected comments
// read as well.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "digest/passwords.h"

namespace qz::cstar {

inline constexpr std::string_view kPasswordMask = digest::kPasswordMask;

// Whether the text holds "password" in any letter case anywhere (in a literal or a longer word
// too): the cheap test that keeps most texts off the masking scan. One pass, no allocation.
bool MentionsPassword(std::string_view text);

// The text with every PASSWORD value replaced by kPasswordMask into *out (its capacity reused);
// false with *out untouched when the text holds no PASSWORD value.
bool MaskPasswords(std::string_view text, std::string* out);

// The text with every PASSWORD value masked.
std::string RedactPasswords(std::string_view text);
// The same into *out, reusing its capacity.
void RedactPasswordsInto(std::string_view text, std::string* out);
// Masks *text in place (through a buffer of this thread's when something is masked).
void RedactPasswordsInPlace(std::string* text);

// The text s with each of its spans (in order, apart) replaced by kPasswordMask into *out, and
// each marker of *markers (in order, apart) moved to where it stands in *out. False when a
// marker lies in a span: the masked text lost it (the others are moved all the same).
bool MaskSpans(std::string_view s, const std::vector<digest::SecretSpan>& spans, std::string* out,
               std::vector<digest::BindMarker>* markers);

}  // namespace qz::cstar
