#include "cql/digesting.h"

#include "cql/comment.h"
#include "cql/redact.h"
#include "cql/settings.h"

namespace qz::cstar {

void KeptText(std::string_view statement, std::string_view comments, std::string* text, std::string* reason,
              bool no_secrets) {
  if (!KeepQueryText()) {
    text->clear();
    reason->assign("sampling-disabled");
    return;
  }
  if (no_secrets) {
    text->assign(statement);
  } else {
    RedactPasswordsInto(statement, text);
  }
  reason->clear();
  // The digester masked the comments one by one before it joined them: masking the joined text
  // again would pair quotes of different comments.
  query::ApplyCommentsToSample(*text, comments);
}

void KeepText(std::string* text, std::string_view comments, std::string* reason, bool no_secrets) {
  if (!KeepQueryText()) {
    text->clear();
    reason->assign("sampling-disabled");
    return;
  }
  if (!no_secrets) RedactPasswordsInPlace(text);
  reason->clear();
  query::ApplyCommentsToSample(*text, comments);
}

}  // namespace qz::cstar
