#include "core/ident.h"
#include "cql/digesting.h"
#include "cql/settings.h"
#include "digest/cstar.h"

namespace qz::cstar {

StatementDigest DigestStatement(std::string_view text) {
  // The digester writes over its input: work on a copy of the statement.
  std::string work(text);
  auto r = digest::cstar::CustomDigest(work, QueryDigestFlags());
  StatementDigest d;
  d.digest = std::string(r.Text());
  if (d.digest.empty()) return d;
  d.verb = std::move(r.verb);
  d.tags = std::move(r.tags);
  d.comments = std::move(r.comments);
  d.truncated = r.truncated;
  d.id = ident::IDFromBytes(d.digest);
  return d;
}

}  // namespace qz::cstar
