#include "cql/comment.h"

#include <re2/re2.h>

#include <atomic>
#include <memory>

namespace qz::query {

namespace {

struct Restriction {
  std::string pattern;
  std::unique_ptr<re2::RE2> re;  // absent for "" and "*"
};

std::atomic<std::shared_ptr<const Restriction>> g_restriction{std::make_shared<const Restriction>()};
// Whether a restriction is set: texts skip the shared load while none is.
std::atomic<bool> g_restricted{false};

}  // namespace

core::Status SetCommentPattern(std::string_view pattern) {
  auto r = std::make_shared<Restriction>();
  r->pattern = std::string(pattern);
  if (!pattern.empty() && pattern != "*") {
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    r->re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
    if (!r->re->ok()) return core::Error(r->re->error());
  }
  const bool on = !r->pattern.empty();
  g_restriction.store(std::move(r));
  g_restricted.store(on);
  return core::Ok();
}

std::string CommentPattern() { return g_restriction.load()->pattern; }

bool ApplyCommentsToSample(std::string& text, std::string_view comments) {
  if (!g_restricted.load(std::memory_order_relaxed) || text.empty()) return false;
  const auto r = g_restriction.load();
  if (r->pattern.empty() || text.empty()) return false;
  if (comments.empty()) {
    text.clear();
    return true;
  }
  if (!r->re) {
    text.assign(comments);
    return true;
  }
  re2::StringPiece m;
  const re2::StringPiece in(comments.data(), comments.size());
  if (!r->re->Match(in, 0, in.size(), re2::RE2::UNANCHORED, &m, 1) || m.empty()) {
    text.clear();
    return true;
  }
  std::string out(m.data(), m.size());
  if (!out.starts_with("/*")) out = "/* " + out;
  if (!out.ends_with("*/")) out += " */";
  text = std::move(out);
  return true;
}

}  // namespace qz::query
