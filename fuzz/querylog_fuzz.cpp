// Fuzz target of the query log's CSV rows: any query text (and digest) must come back whole from
// a strict CSV reader, as one row of four fields; the pattern filter searches it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/filter/pattern/pattern.h"
#include "metrics/querylog.h"

namespace {

// RFC 4180 with LF rows: returns the fields of the one row, or aborts on anything else.
std::vector<std::string> ReadRow(std::string_view s) {
  std::vector<std::string> fields;
  size_t i = 0;
  for (;;) {
    std::string f;
    if (i < s.size() && s[i] == '"') {
      ++i;
      for (;;) {
        if (i >= s.size()) std::abort();  // unterminated quote
        if (s[i] == '"') {
          if (i + 1 < s.size() && s[i + 1] == '"') {
            f += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        f += s[i++];
      }
    } else {
      while (i < s.size() && s[i] != ',' && s[i] != '\n') {
        if (s[i] == '"' || s[i] == '\r') std::abort();  // must have been quoted
        f += s[i++];
      }
    }
    fields.push_back(std::move(f));
    if (i >= s.size()) std::abort();  // a row ends with a line feed
    if (s[i] == '\n') {
      if (i + 1 != s.size()) std::abort();  // exactly one row
      return fields;
    }
    if (s[i] != ',') std::abort();
    ++i;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t cut = in.find('\x01');
  std::string_view digest = cut == std::string_view::npos ? std::string_view() : in.substr(0, cut);
  std::string_view text = cut == std::string_view::npos ? in : in.substr(cut + 1);

  std::string row;
  qz::queryagent::AppendCsvField(row, "2024-03-05 14:07:09 +0000 UTC");
  row += ",12345,";
  qz::queryagent::AppendCsvField(row, digest);
  row += ',';
  qz::queryagent::AppendCsvField(row, text);
  row += '\n';
  std::vector<std::string> f = ReadRow(row);
  if (f.size() != 4 || f[2] != digest || f[3] != text) std::abort();

  static auto pattern = qz::filter::pattern::New(R"((?i)select\s+\*)", "secret|password").value();
  (void)pattern->CanSample(text);
  return 0;
}
