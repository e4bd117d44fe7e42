// Usage output of the registry: the text table and the JSON document.
#include <nlohmann/json.hpp>

#include "core/config/config.h"

namespace qz::config {

namespace {

// Characters (UTF-8 code points) of a text, as padding counts them.
size_t Runes(const std::string& s) {
  // Bytes of the form 10xxxxxx continue a character and are not counted: "é" is 0xC3 0xA9, two
  // bytes but one character.
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Text already at or beyond the width is returned whole, never cut.
std::string PadRight(std::string s, size_t width) {
  size_t n = Runes(s);
  if (n < width) s.append(width - n, ' ');
  return s;
}

}  // namespace

std::string Config::UsageText(bool show_hidden) {
  std::string out = core::Sprintf("%s is %s\n\n", Name, Synopsis);
  const FlagSet& fs = Options();
  fs.VisitAll([&](const FlagSet::Flag& f) {
    if (!show_hidden && IsHidden(f.name)) return;
    std::string line = "  -" + f.name + "=" + core::Quote(ShownText(f.name, f.def_value));
    // An entry of up to 30 bytes shares its line with the description. A longer one gets a line of
    // its own, and the description starts below it in the same column.
    if (line.size() <= 30) {
      line = PadRight(std::move(line), 30);
    } else {
      line += "\n" + std::string(30, ' ');
    }
    out += line + " " + f.usage + "\n";
  });
  out += "\n  Flag                         Current value\n--------------------------------------------\n";
  fs.VisitAll([&](const FlagSet::Flag& f) {
    if (!show_hidden && IsHidden(f.name)) return;
    // A sensitive option shows a fixed word, so not even its length or whether it is empty can be
    // seen.
    std::string value = IsSensitive(f.name) ? "<sensitive>" : ShownText(f.name, f.value->String());
    out += "  -" + PadRight(f.name, 27) + " " + core::Quote(value) + "\n";
  });
  return out;
}

void Config::Usage(bool show_hidden) {
  Init();
  Out(UsageText(show_hidden));
}

std::string Config::JsonDocument(bool show_hidden) {
  // The ordered type keeps members in the order they are added here.
  nlohmann::ordered_json doc;
  doc["name"] = Name;
  doc["version"] = Version.String();
  if (!Synopsis.empty()) doc["synopsis"] = Synopsis;
  nlohmann::ordered_json options = nlohmann::ordered_json::array();
  Options().VisitAll([&](const FlagSet::Flag& f) {
    bool hidden = IsHidden(f.name);
    if (!show_hidden && hidden) return;
    nlohmann::ordered_json o;
    o["name"] = f.name;
    o["description"] = f.usage;
    o["default"] = ShownText(f.name, f.def_value);
    // The scope appears only in the full listing; without hidden options every entry would be
    // public.
    if (show_hidden) o["scope"] = hidden ? "hidden" : "public";
    options.push_back(std::move(o));
  });
  doc["options"] = std::move(options);
  // Invalid UTF-8 is replaced, so encoding cannot fail; "<", ">" and "&" stay as they are.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void Config::UsageJSON(bool show_hidden) {
  Init();
  Out(JsonDocument(show_hidden) + "\n");
}

// Includes hidden options and, unlike UsageJSON, returns the text without a closing newline.
std::string Config::MarshalJSON() {
  Init();
  return JsonDocument(true);
}

}  // namespace qz::config
