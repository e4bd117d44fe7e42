#include "cql/digesting.h"

#include "cql/comment.h"
#include "cql/redact.h"
#include "cql/settings.h"

namespace qz::cstar {

void KeptText(std::string_view statement, std::string_view comments, std::string* text, std::string* reason) {
  if (!KeepQueryText()) {
    text->clear();
    reason->assign("sampling-disabled");
    return;
  }
  RedactPasswordsInto(statement, text);
  reason->clear();
  query::ApplyCommentsToSample(*text, comments);
}

void KeepText(std::string* text, std::string_view comments, std::string* reason) {
  if (!KeepQueryText()) {
    text->clear();
    reason->assign("sampling-disabled");
    return;
  }
  if (MayHoldPassword(*text)) {
    // Masked into this thread's buffer, which then trades places with the statement's.
    thread_local std::string masked;
    RedactPasswordsInto(*text, &masked);
    text->swap(masked);
    if (masked.capacity() > (64 << 10)) std::string().swap(masked);
  }
  reason->clear();
  query::ApplyCommentsToSample(*text, comments);
}

}  // namespace qz::cstar
