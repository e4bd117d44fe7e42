#include <typeinfo>

#include "cql/digesting.h"
#include "cql/event.h"
#include "cql/idcache.h"
#include "cql/settings.h"
#include "digest/cstar.h"

namespace qz::cstar {

namespace {

// Copies text into a per-thread buffer that keeps at most 64 KiB between uses.
std::string& CopyInto(std::string& buf, std::string_view text) {
  constexpr size_t kKept = 64 << 10;
  if (buf.capacity() > kKept && text.size() <= kKept) std::string().swap(buf);
  buf.assign(text);
  return buf;
}

// This thread's copy of the statement being digested (the digester writes over its input).
std::string& WorkBuffer(std::string_view text) {
  thread_local std::string work;
  return CopyInto(work, text);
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
  // One result per thread, copied out: the event's own verb, tags and comments keep their room.
  thread_local digest::DigestResult r;
  digest::cstar::CustomDigestInto(work, QueryDigestFlags(), r);
  e.digest.assign(r.Text());
  if (e.digest.empty()) return false;
  e.verb.assign(r.verb);
  e.tags.assign(r.tags.begin(), r.tags.end());
  comments->assign(r.comments);
  // What one odd statement grew is not kept.
  if (r.tags.capacity() > 16) std::vector<digest::Tag>().swap(r.tags);
  if (r.comments.capacity() > (64 << 10)) std::string().swap(r.comments);
  e.truncated = r.truncated;
  e.query = ThreadQueryIdCache().Id(e.digest);
  return true;
}

bool FinishDigest(const query::QueryEvent& ev) {
  // QueryEvent is final: its exact type is the only match.
  if (typeid(ev) != typeid(QueryEvent)) return true;
  auto* c = static_cast<const QueryEvent*>(&ev);
  if (!c->digestPending) return true;
  // The event was made mutable by its decoder and has a single holder here.
  QueryEvent& e = const_cast<QueryEvent&>(*c);
  e.digestPending = false;
  // The statement moves out of the event, which is rewritten from it into this thread's spare
  // buffer; the statement's buffer is the spare of the next event (at most 64 KiB kept).
  thread_local std::string statement;
  statement.clear();
  statement.swap(e.text);
  thread_local std::string comments;
  const bool ok = DigestInto(statement, e, &comments);
  if (ok) KeptText(statement, comments, &e.text, &e.textEmptyReason);
  if (statement.capacity() > (64 << 10)) std::string().swap(statement);
  return ok;
}

}  // namespace qz::cstar
