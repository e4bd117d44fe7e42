// Restriction of sample texts to the comments of a query (query-comment-pattern).
#pragma once

#include <string>
#include <string_view>

#include "core/kit/error.h"

namespace qz::query {

// Sets the restriction: "" off, "*" whole comments, anything else a regular expression (RE2
// syntax) selecting the part to keep. A pattern that does not compile leaves the setting as it
// was and returns the compiler's error text.
core::Status SetCommentPattern(std::string_view pattern);
std::string CommentPattern();

// Replaces a non-empty text by (a part of) the comments the digester collected from it, when the
// restriction is on. Returns whether it applied.
bool ApplyCommentsToSample(std::string& text, std::string_view comments);

}  // namespace qz::query
