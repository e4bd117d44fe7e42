/*
 * Collects points by name, flattens them into observations in name order, and rewrites free text
 * for use in metric names.
 */
#include "core/telemetry/aggregator.h"

namespace qz::aggregator {

void Sample::Add(std::string name, double value, uint8_t type) {
  // Copies the name before the next line moves it into the key.
  Specimen sp{name, value, type};
  Points.insert_or_assign(std::move(name), std::move(sp));
}

std::vector<Observation> Sample::GetObservations() const {
  std::vector<Observation> out;
  out.reserve(Points.size());
  for (const auto& [name, p] : Points) out.push_back(Observation{Host, p.Name, p.Value, p.Type, Timestamp, 0});
  return out;
}

// Runs of other bytes collapse and leading ones vanish, but a trailing one stays: " Foo, Bar!"
// becomes "foo_bar_".
void ScrubMetricNameComponentInto(std::string_view in, std::string& out) {
  out.clear();
  for (char c : in) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?') {
      out += c;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
}

std::string ScrubMetricNameComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  ScrubMetricNameComponentInto(s, out);
  return out;
}

void DigestNumbersInPlace(std::string& s) {
  size_t w = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') {
      s[w++] = c;
    } else if (i + 1 == s.size() || s[i + 1] < '0' || s[i + 1] > '9') {
      // Only the last digit of a run writes, so "id 123" becomes "id ?". The write index never
      // passes the read index, which makes working in place possible.
      s[w++] = '?';
    }
  }
  s.resize(w);
}

std::string DigestNumbers(std::string_view s) {
  std::string out(s);
  DigestNumbersInPlace(out);
  return out;
}

}  // namespace qz::aggregator
