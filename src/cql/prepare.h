// Bind markers of prepared statements.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace qz::cstar {

// A statement cut at its bind markers: "?" and ":name" (or :"quoted name") outside string
// literals ('...' and $$...$$), quoted names ("...") and comments (/* */, and -- or // to the
// end of the line, LF or CR). pieces[i] is the byte length of the text before marker i (the
// last piece follows the last marker), markers[i] the byte length of marker i: pieces has one
// entry more than markers.
struct MarkerCut {
  std::vector<int32_t> pieces;
  std::vector<int32_t> markers;
};
MarkerCut CutAtMarkers(std::string_view statement);

}  // namespace qz::cstar
