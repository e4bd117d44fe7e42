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
  // The comments that replace the text may hold passwords of their own.
  if (query::ApplyCommentsToSample(*text, comments)) RedactPasswordsInPlace(text);
}

void KeepText(std::string* text, std::string_view comments, std::string* reason) {
  if (!KeepQueryText()) {
    text->clear();
    reason->assign("sampling-disabled");
    return;
  }
  RedactPasswordsInPlace(text);
  reason->clear();
  if (query::ApplyCommentsToSample(*text, comments)) RedactPasswordsInPlace(text);
}

}  // namespace qz::cstar
