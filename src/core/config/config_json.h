// Reading a JSON configuration document into option texts.
#pragma once

#include <string_view>

#include "core/config/config.h"

namespace qz::config::detail {

// The members of one JSON object, each value as the text its option reads: a string unchanged,
// true/false, an integer literal digit for digit (never through a double), another number with
// an integral value in plain decimal (1e6 gives 1000000), any other number in the shortest text
// that reads back to the same double, and null, arrays and objects as compact
// JSON. Fails on bad JSON and on a document that is not an object. A repeated key keeps its last
// value.
Result<Settings> JsonMembers(std::string_view text);

}  // namespace qz::config::detail
