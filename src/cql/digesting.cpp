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
  // The digester masked the comments one by one before it joined them: masking the joined text
  // again would pair quotes of different comments.
  query::ApplyCommentsToSample(*text, comments);
}

void KeepText(std::string* text, std::string_view comments, std::string* reason) {
  if (!KeepQueryText()) {
    text->clear();
    reason->assign("sampling-disabled");
    return;
  }
  RedactPasswordsInPlace(text);
  reason->clear();
  query::ApplyCommentsToSample(*text, comments);
}

}  // namespace qz::cstar
