#include "core/util/version.h"

#include <cstdio>
#include <optional>
#include <vector>

#include "core/kit/gofmt.h"

namespace qz::version {

namespace {

std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// A signed decimal (Go's Atoi) within 0..9999.
std::optional<int> Number(std::string_view part) {
  auto v = core::ParseInt(part, 10, 64);
  if (!v.ok() || *v < 0 || *v > 9999) return std::nullopt;
  return static_cast<int>(*v);
}

core::Error Invalid(std::string_view text) {
  return core::Error("invalid version string '" + std::string(text) + "'");
}

std::string Canonical(int a, int b, int c) {
  return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}

}  // namespace

core::Result<Version> New(std::string_view text) {
  auto parts = Split(text);
  if (parts.size() != 3) return Invalid(text);
  int n[3];
  for (int i = 0; i < 3; ++i) {
    auto v = Number(parts[i]);
    if (!v) return Invalid(text);
    n[i] = *v;
  }
  Version out;
  out.text_ = Canonical(n[0], n[1], n[2]);
  return out;
}

core::Result<Version> NewGeneric(std::string_view text) {
  size_t cut = 0;
  while (cut < text.size() && ((text[cut] >= '0' && text[cut] <= '9') || text[cut] == '.')) ++cut;
  std::string_view rest = text.substr(0, cut);
  auto parts = Split(rest);
  int n[3] = {0, 0, 0};
  for (size_t i = 0; i < 3 && i < parts.size(); ++i) {
    auto v = Number(parts[i]);
    if (!v) return Invalid(rest);
    n[i] = *v;
  }
  Version out;
  out.text_ = Canonical(n[0], n[1], n[2]);
  return out;
}

core::Status Version::Set(std::string_view text) {
  auto v = New(text);
  if (!v.ok()) return v.error();
  *this = *v;
  return core::Ok();
}

std::string Version::Padded(int width) const {
  if (width < 1) width = 4;
  // The numbers of the strict reading; from a part that fails on, 0.
  int n[3] = {0, 0, 0};
  auto parts = Split(text_);
  for (size_t i = 0; i < 3 && i < parts.size(); ++i) {
    auto v = Number(parts[i]);
    if (!v) break;
    n[i] = *v;
  }
  std::string out;
  for (int i = 0; i < 3; ++i) {
    if (i) out += '.';
    std::string d = std::to_string(n[i]);
    if (static_cast<int>(d.size()) < width) d.insert(0, static_cast<size_t>(width) - d.size(), '0');
    out += d;
  }
  return out;
}

int Compare(const Version& a, const Version& b) {
  int c = a.Padded(4).compare(b.Padded(4));
  return c > 0 ? 1 : c < 0 ? -1 : 0;
}

}  // namespace qz::version
