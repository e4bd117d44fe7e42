// Top-level members of a JSON configuration document, with exact numbers.
#include "core/config/config_json.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "core/kit/jsonerror.h"

namespace qz::config::detail {

namespace {

using json = nlohmann::json;

std::string JsonString(const std::string& s) {
  return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

// An integer literal (no fraction, no exponent) is kept as written.
bool IsIntegerLiteral(const std::string& raw) { return raw.find_first_of(".eE") == std::string::npos; }

// A number with an integral value in plain decimal (8388608.0, 1e6 and 2.5e7 give 8388608,
// 1000000 and 25000000); any other in the shortest text that reads back to the same double.
std::string NumberText(double v) {
  if (std::isfinite(v) && v == std::trunc(v)) {
    if (v == 0) return "0";
    return core::FormatFloatFmt(v, 'f', -1);
  }
  return core::FormatFloat(v);
}

class MembersReader {
 public:
  Settings members;
  bool not_object = false;
  core::JsonErrorRecord error;

  bool null() { return Scalar("null"); }
  bool boolean(bool b) { return Scalar(b ? "true" : "false"); }
  bool number_integer(json::number_integer_t v) { return Scalar(std::to_string(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return Scalar(std::to_string(v)); }
  bool number_float(json::number_float_t v, const std::string& raw) {
    if (IsIntegerLiteral(raw)) return Scalar(raw);
    return Scalar(NumberText(v));
  }
  bool string(std::string& s) {
    if (depth_ == 0) {
      not_object = true;
      return false;
    }
    if (depth_ == 1) return Member(s);
    return Nested(JsonString(s));
  }
  bool binary(json::binary_t&) { return Scalar("null"); }
  bool start_object(std::size_t) { return Open('{'); }
  bool end_object() { return Close('}'); }
  bool start_array(std::size_t) { return Open('['); }
  bool end_array() { return Close(']'); }
  bool key(std::string& k) {
    if (depth_ == 1) {
      key_ = k;
      return true;
    }
    if (comma_.back()) nested_ += ',';
    comma_.back() = true;
    nested_ += JsonString(k);
    nested_ += ':';
    after_key_ = true;
    return true;
  }
  bool parse_error(std::size_t position, const std::string& lastRead, const nlohmann::detail::exception& ex) {
    return error.Record(position, lastRead, ex);
  }

 private:
  bool Scalar(const std::string& text) {
    if (depth_ == 0) {
      not_object = true;
      return false;
    }
    if (depth_ == 1) return Member(text);
    return Nested(text);
  }
  bool Member(const std::string& text) {
    members[key_] = text;
    return true;
  }
  void Separate() {
    // Inside an array every value but the first follows a comma; after a key none does.
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!comma_.empty()) {
      if (comma_.back()) nested_ += ',';
      comma_.back() = true;
    }
  }
  bool Nested(const std::string& text) {
    Separate();
    nested_ += text;
    return true;
  }
  bool Open(char c) {
    if (depth_ == 0) {
      if (c != '{') {
        not_object = true;
        return false;
      }
      depth_ = 1;
      return true;
    }
    if (depth_ >= 2) Separate();
    else nested_.clear();
    nested_ += c;
    comma_.push_back(false);
    ++depth_;
    return true;
  }
  bool Close(char c) {
    --depth_;
    if (depth_ == 0) return true;
    nested_ += c;
    comma_.pop_back();
    if (depth_ == 1) members[key_] = nested_;
    return true;
  }

  int depth_ = 0;
  std::string key_;
  std::string nested_;
  std::vector<bool> comma_;  // per open nested container: a value was written
  bool after_key_ = false;
};

}  // namespace

Result<Settings> JsonMembers(std::string_view text) {
  MembersReader r;
  bool ok = json::sax_parse(text.begin(), text.end(), &r, json::input_format_t::json, true);
  if (r.not_object) return Error("JSON document is not an object");
  if (!ok) {
    if (!r.error.failed) return Error("invalid JSON");
    // The file may hold a secret: where and what, never the bytes read.
    return Error(r.error.Text(text));
  }
  return std::move(r.members);
}

}  // namespace qz::config::detail
