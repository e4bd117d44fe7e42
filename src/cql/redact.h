// Hiding of passwords in kept query texts.
#pragma once

#include <string>
#include <string_view>

namespace qz::cstar {

inline constexpr std::string_view kPasswordMask = "*******";

// In CREATE/ALTER ROLE/USER statements, the literal after each PASSWORD keyword becomes
// "*******" (an unterminated literal is masked to the end). Other texts come back unchanged.
std::string RedactPasswords(std::string_view text);

}  // namespace qz::cstar
