#include <typeinfo>

#include "cql/digesting.h"
#include "cql/event.h"
#include "cql/idcache.h"
#include "cql/settings.h"
#include "digest/cstar.h"

namespace qz::cstar {

namespace {

// Buffers of this thread's that keep at most 64 KiB between uses.
constexpr size_t kKeptBuffer = 64 << 10;

// Copies text into a per-thread buffer that keeps at most 64 KiB between uses.
std::string& CopyInto(std::string& buf, std::string_view text) {
  if (buf.capacity() > kKeptBuffer && text.size() <= kKeptBuffer) std::string().swap(buf);
  buf.assign(text);
  return buf;
}

// This thread's copy of the statement being digested (the digester writes over its input).
std::string& WorkBuffer(std::string_view text) {
  thread_local std::string work;
  return CopyInto(work, text);
}

// Whether the event is a CQL event whose digest is still to be made.
inline QueryEvent* Pending(const query::QueryEvent& ev) {
  // QueryEvent is final: its exact type is the only match.
  if (typeid(ev) != typeid(QueryEvent)) return nullptr;
  auto* c = static_cast<const QueryEvent*>(&ev);
  if (!c->digestPending) return nullptr;
  // The event was made mutable by its decoder and has a single holder here.
  return const_cast<QueryEvent*>(c);
}

bool Finish(QueryEvent& e) {
  if (e.execStmt) return FinishExecution(e);
  e.digestPending = false;
  // The statement stays in the event's text, which is the kept text unless a password is
  // masked or comments replace it.
  thread_local std::string comments;
  bool no_secrets = false;
  const bool ok = DigestInto(e.text, e, &comments, &no_secrets);
  if (ok) KeepText(&e.text, comments, &e.textEmptyReason, no_secrets);
  if (comments.capacity() > kKeptBuffer) std::string().swap(comments);
  return ok;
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

bool DigestInto(std::string_view text, QueryEvent& e, std::string* comments, bool* no_secrets) {
  // The digester rewrites a copy of the statement made in the event's digest, whose prefix the
  // digest is. One result per thread for the rest, copied out: the event's own verb and tags
  // keep their room.
  e.digest.assign(text);
  thread_local digest::DigestResult r;
  digest::cstar::CustomDigestInto(e.digest, QueryDigestFlags(), r);
  const size_t n = r.digest.size();
  if (no_secrets != nullptr) *no_secrets = r.no_secrets;
  e.digest.resize(n);
  // The room of a long statement is not kept for its short digest.
  if (e.digest.capacity() > 4096 && e.digest.capacity() > 2 * n) [[unlikely]] e.digest.shrink_to_fit();
  if (n == 0) return false;
  e.verb.assign(r.verb);
  if (!r.tags.empty() || !e.tags.empty()) e.tags.assign(r.tags.begin(), r.tags.end());
  if (!r.comments.empty() || !comments->empty()) comments->assign(r.comments);
  // What one odd statement grew is not kept.
  if (r.tags.capacity() > 16) [[unlikely]] std::vector<digest::Tag>().swap(r.tags);
  if (r.comments.capacity() > kKeptBuffer) [[unlikely]] std::string().swap(r.comments);
  e.truncated = r.truncated;
  e.query = ThreadQueryIdCache().Id(e.digest);
  return true;
}

bool FinishDigest(const query::QueryEvent& ev) {
  QueryEvent* e = Pending(ev);
  return e == nullptr || Finish(*e);
}

void FinishDigests(std::vector<query::EventPtr>& batch) {
  const size_t n = batch.size();
  // The events were written on the decoder's core: their records are fetched a few events ahead
  // (with the line of their counts, which the outputs' references change), the statement and the
  // digest's buffer of the next one once its record is in.
  constexpr size_t kAhead = 4;
  auto fetch = [&](size_t k) {
    if (k < n && batch[k]) PrefetchEvent(batch[k].get());
  };
  for (size_t k = 0; k < kAhead; ++k) fetch(k);
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    fetch(i + kAhead);
    if (i + 1 < n && batch[i + 1]) {
      if (const QueryEvent* next = Pending(*batch[i + 1])) {
        if (next->execStmt) {
          __builtin_prefetch(next->execParams.data());
          __builtin_prefetch(next->execStmt.get());
        } else {
          __builtin_prefetch(next->text.data());
          __builtin_prefetch(next->digest.data(), 1);
        }
      }
    }
    query::EventPtr& ev = batch[i];
    QueryEvent* e = ev ? Pending(*ev) : nullptr;
    if (e != nullptr && !Finish(*e)) continue;
    if (kept != i) batch[kept] = std::move(ev);
    ++kept;
  }
  batch.resize(kept);
}

}  // namespace qz::cstar
