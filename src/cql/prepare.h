// Bind markers of prepared statements.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qz::cstar {

// The kept text of a statement cut at its bind markers: "?" and ":name" (or :"quoted name")
// outside string literals ('...' and $$...$$), quoted names ("...") and comments (/* */, and --
// or // to the end of the line, LF or CR), as digest::FindPasswords reads them. pieces[i] is the
// byte length of the text before marker i (the last piece follows the last marker), markers[i]
// the byte length of marker i: pieces has one entry more than markers, or both are empty when
// the statement has no marker. secret[i] is set when marker i stands as a PASSWORD value (empty
// when none does). lost: a marker lay inside a PASSWORD value, so the kept text has fewer
// markers than the statement and no cut is given.
struct MarkerCut {
  std::vector<int32_t> pieces;
  std::vector<int32_t> markers;
  std::vector<uint8_t> secret;
  bool lost = false;
};

// One reading of the statement: its text with every PASSWORD value masked into *text (its
// capacity reused) and the cut of that text into *cut. True when something was masked.
bool MaskAndCut(std::string_view statement, std::string* text, MarkerCut* cut);

}  // namespace qz::cstar
