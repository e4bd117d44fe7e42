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
  out->clear();
  size_t copied = 0;
  for (const digest::SecretSpan& x : spans) {
    if (x.end <= copied) continue;  // spans come in order and apart; never copy a byte twice
    out->append(s.substr(copied, x.begin > copied ? x.begin - copied : 0));
    out->append(kPasswordMask);
    copied = x.end;
  }
  out->append(s.substr(copied));
  return true;
}

}  // namespace

bool MentionsPassword(std::string_view s) { return digest::MentionsPassword(s); }

bool MaskPasswords(std::string_view s, std::string* out) {
  return MentionsPassword(s) && MaskScanned(s, out);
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
  if (!MentionsPassword(*text)) return;
  // Masked into this thread's buffer, which then trades places with the text's.
  thread_local std::string masked;
  if (!MaskScanned(*text, &masked)) return;
  text->swap(masked);
  if (masked.capacity() > (64 << 10)) std::string().swap(masked);
}

std::vector<uint8_t> PasswordMarkers(std::string_view s) {
  std::vector<uint8_t> flags;
  if (!MentionsPassword(s)) return flags;
  digest::FindPasswords(s, &Spans(), &flags);
  bool any = false;
  for (uint8_t f : flags) any = any || f != 0;
  if (!any) flags.clear();
  return flags;
}

}  // namespace qz::cstar
