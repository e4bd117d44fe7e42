// Hiding of passwords in kept query texts.
#pragma once

#include <string>
#include <string_view>

namespace qz::cstar {

inline constexpr std::string_view kPasswordMask = "*******";

// In CREATE/ALTER ROLE/USER statements, the literal after each PASSWORD keyword becomes
// "*******" (an unterminated literal is masked to the end). Other texts come back unchanged.
std::string RedactPasswords(std::string_view text);
// The same into *out (which must not hold text), reusing its capacity.
void RedactPasswordsInto(std::string_view text, std::string* out);
// Whether a text may hold a password to mask (a CREATE/ALTER ROLE/USER statement).
bool MayHoldPassword(std::string_view text);

}  // namespace qz::cstar
