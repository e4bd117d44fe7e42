#include "cql/digesting.h"
#include "cql/event.h"
#include "cql/idcache.h"
#include "cql/settings.h"
#include "digest/cstar.h"

namespace qz::cstar {

namespace {

// This thread's copy of the statement being digested (the digester writes over its input).
std::string& WorkBuffer(std::string_view text) {
  constexpr size_t kKept = 64 << 10;
  thread_local std::string work;
  if (work.capacity() > kKept && text.size() <= kKept) std::string().swap(work);
  work.assign(text);
  return work;
}

}  // namespace

StatementDigest DigestStatement(std::string_view text) {
  std::string& work = WorkBuffer(text);
  auto r = digest::cstar::CustomDigest(work, QueryDigestFlags());
  StatementDigest d;
  d.digest = std::string(r.Text());
  if (d.digest.empty()) return d;
  d.verb = std::move(r.verb);
  d.tags = std::move(r.tags);
  d.comments = std::move(r.comments);
  d.truncated = r.truncated;
  d.id = ThreadQueryIdCache().Id(d.digest);
  return d;
}

bool DigestInto(std::string_view text, QueryEvent& e, std::string* comments) {
  std::string& work = WorkBuffer(text);
  auto r = digest::cstar::CustomDigest(work, QueryDigestFlags());
  e.digest.assign(r.Text());
  if (e.digest.empty()) return false;
  e.verb = std::move(r.verb);
  e.tags = std::move(r.tags);
  *comments = std::move(r.comments);
  e.truncated = r.truncated;
  e.query = ThreadQueryIdCache().Id(e.digest);
  return true;
}

}  // namespace qz::cstar
