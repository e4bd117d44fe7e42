#include "cql/redact.h"

#include "digest/passwords.h"

namespace qz::cstar {

namespace {

// This thread's spans, kept between calls (what a huge text grew is let go).
std::vector<digest::SecretSpan>& Spans() {
  thread_local std::vector<digest::SecretSpan> spans;
  if (spans.capacity() > 4096) std::vector<digest::SecretSpan>().swap(spans);
  return spans;
}

// MaskPasswords past the word search.
bool MaskScanned(std::string_view s, std::string* out) {
  std::vector<digest::SecretSpan>& spans = Spans();
  digest::FindPasswords(s, &spans);
  if (spans.empty()) return false;
  MaskSpans(s, spans, out, nullptr);
  return true;
}

}  // namespace

bool MentionsPassword(std::string_view s) { return digest::MentionsPassword(s); }

bool MaskPasswords(std::string_view s, std::string* out) {
  return digest::MaySecret(s) && MaskScanned(s, out);
}

void RedactPasswordsInto(std::string_view s, std::string* out) {
  if (!MaskPasswords(s, out)) out->assign(s);
}

std::string RedactPasswords(std::string_view s) {
  std::string out;
  RedactPasswordsInto(s, &out);
  return out;
}

void RedactPasswordsInPlace(std::string* text) {
  if (!digest::MaySecret(*text)) return;
  // Masked into this thread's buffer, which then trades places with the text's.
  thread_local std::string masked;
  if (!MaskScanned(*text, &masked)) return;
  text->swap(masked);
  if (masked.capacity() > (64 << 10)) std::string().swap(masked);
}

bool MaskSpans(std::string_view s, const std::vector<digest::SecretSpan>& spans, std::string* out,
               std::vector<digest::BindMarker>* markers) {
  out->clear();
  size_t copied = 0, m = 0;
  const size_t nm = markers != nullptr ? markers->size() : 0;
  bool kept = true;
  // Markers that end by `upto` stand in the bytes copied next: moved by what the output grew or
  // shrank so far (their place past copied, plus the output's length).
  auto move = [&](size_t upto) {
    for (; m < nm && (*markers)[m].end <= upto; ++m) {
      digest::BindMarker& x = (*markers)[m];
      if (x.begin < copied) {
        kept = false;
        continue;
      }
      const auto len = x.end - x.begin;
      x.begin = static_cast<uint32_t>(out->size() + (x.begin - copied));
      x.end = x.begin + len;
    }
  };
  for (const digest::SecretSpan& x : spans) {
    if (x.end <= copied) continue;  // spans come in order and apart; never copy a byte twice
    const size_t begin = x.begin > copied ? x.begin : copied;
    move(begin);
    out->append(s.substr(copied, begin - copied));
    // Markers that reach into the span are lost with it.
    for (; m < nm && (*markers)[m].begin < x.end; ++m) kept = false;
    out->append(kPasswordMask);
    copied = x.end;
  }
  move(s.size());
  out->append(s.substr(copied));
  return kept;
}

}  // namespace qz::cstar
