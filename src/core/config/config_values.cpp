// Value kinds of the option registry and its custom values.
#include <string>

#include "core/config/config.h"

namespace qz::config {

namespace {

const char kParseError[] = "parse error";
const char kRangeError[] = "value out of range";

// The readers' own errors carry the value; option errors name it themselves.
Error NumError(const Error& e) {
  const std::string& t = e.Text();
  // Compares the end of the message, since the readers put the value in front. The length test
  // comes first because the subtraction would otherwise wrap around; sizeof counts the closing
  // zero, hence the minus one.
  if (t.size() >= sizeof kRangeError - 1 && t.compare(t.size() - (sizeof kRangeError - 1), std::string::npos, kRangeError) == 0)
    return Error(kRangeError);
  return Error(kParseError);
}

}  // namespace

namespace kinds {

// A text that does not parse leaves the bound variable as it was. The float and duration kinds do
// the same.
Status BoolValue::Set(std::string_view text) {
  auto r = core::ParseBool(text);
  if (!r.ok()) return Error(kParseError);
  *p_ = *r;
  return core::Ok();
}

Status FloatValue::Set(std::string_view text) {
  auto r = core::ParseFloat(text);
  if (!r.ok()) return NumError(r.error());
  *p_ = *r;
  return core::Ok();
}

Status DurationValue::Set(std::string_view text) {
  auto r = core::ParseDuration(text);
  if (!r.ok()) return Error(kParseError);
  *p_ = *r;
  return core::Ok();
}

Result<int64_t> ParseSigned(std::string_view text, int bits) {
  auto r = core::ParseInt(text, 0, bits);
  if (!r.ok()) return NumError(r.error());
  return *r;
}

Result<uint64_t> ParseUnsigned(std::string_view text, int bits) {
  auto r = core::ParseUint(text, 0, bits);
  if (!r.ok()) return NumError(r.error());
  return *r;
}

}  // namespace kinds

// On failure the previous choice stays in force.
Status StringChoose::Set(std::string_view text) {
  auto it = options.find(std::string(text));
  if (it == options.end()) return Error("value not allowed");
  choice = it->first;
  return core::Ok();
}

// Gives the number mapped to the choice, or 0 if it has none. Objects from NewStringChoose map
// everything to 0, so the number tells choices apart only with NewStringChooseMap.
int StringChoose::Int() const {
  auto it = options.find(choice);
  return it == options.end() ? 0 : it->second;
}

StringChoose NewStringChoose(const std::string& def, std::initializer_list<std::string> alternatives) {
  // The default is always among the allowed values, and repeating it in the alternatives changes
  // nothing.
  std::map<std::string, int> options{{def, 0}};
  for (const auto& a : alternatives) options[a] = 0;
  return StringChoose(std::move(options), def);
}

StringChoose NewStringChooseMap(std::map<std::string, int> options, const std::string& def) {
  if (options.find(def) == options.end()) core::Panic("Invalid StringChoose map default option [" + def + "]");
  return StringChoose(std::move(options), def);
}

// Replaces the whole list and drops empty parts: "a,,b," gives "a" and "b". The old items are gone
// even when the call fails, as it does for "" or ",".
Status StringSlice::Set(std::string_view text) {
  items.clear();
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > start) items.emplace_back(text.substr(start, comma - start));
    // Without a further comma this becomes size + 1, which ends the loop.
    start = comma + 1;
  }
  if (items.empty()) return Error("empty list");
  return core::Ok();
}

std::string StringSlice::String() const {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out;
}

Status Bundle::Set(std::string_view text) {
  auto it = options.find(std::string(text));
  if (it == options.end()) return Error("invalid bundle value " + std::string(text));
  selected = it->first;
  return core::Ok();
}

// Each entry is split at its first '=', so "x=a=b" sets x to "a=b", and a bare "x" means "true". A
// later entry for the same name wins; with no bundle selected the result is empty.
Settings Bundle::BundleSettings() const {
  Settings out;
  if (selected.empty()) return out;
  auto it = options.find(selected);
  if (it == options.end()) return out;
  for (const auto& entry : it->second) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) {
      out[entry] = "true";
    } else {
      out[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  return out;
}

}  // namespace qz::config
