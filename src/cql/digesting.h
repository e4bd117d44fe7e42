// Digesting of statement texts for query events.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cql/query.h"

namespace qz::cstar {

class QueryEvent;

struct StatementDigest {
  std::string digest;  // empty: the text holds no statement
  std::string verb;
  std::vector<query::Tag> tags;
  std::string comments;  // collected when the comment-collecting bit is set
  bool truncated = false;
  uint64_t id = 0;  // query id of the digest
};

// Digests a statement with the process-wide digest flags and the CQL dialect bit (the text is
// left as it is).
StatementDigest DigestStatement(std::string_view text);

// The same straight into an event: digest, query id, verb, tags and truncated; the collected
// comments into *comments. False (the event's digest empty) when the text holds no statement.
// The digester rewrites a copy of the text made in the event's digest; verb, tags and comments
// are copied from one result this thread keeps: a warm call allocates only what the digester
// does. *no_secrets (when given) tells whether the digest proved that the text holds no PASSWORD
// value (digest::DigestResult::no_secrets), for KeptText and KeepText of the same text.
bool DigestInto(std::string_view text, QueryEvent& e, std::string* comments, bool* no_secrets = nullptr);

// Builds the text an event keeps: passwords masked, then the comment restriction applied (and
// passwords masked in what it leaves).
// Empty with reason "sampling-disabled" when texts are not kept. Writes into the strings given,
// reusing their capacity. no_secrets: the digest of this same statement proved that it holds no
// PASSWORD value, so the mask's own search is skipped (the comments are masked all the same).
void KeptText(std::string_view statement, std::string_view comments, std::string* text, std::string* reason,
              bool no_secrets = false);
// The same over a statement in *text, which becomes the kept text: the statement is copied only
// when a password is masked in it.
void KeepText(std::string* text, std::string_view comments, std::string* reason, bool no_secrets = false);

// FinishDigest of an execution left pending by the decoder: text (the prepared statement's with
// the request's values written in, passwords masked), verb and database; the event then lets go
// of the statement. Always true.
bool FinishExecution(QueryEvent& e);

// FinishDigest over a received batch, in order: events whose statement has no digest are
// removed, the rest (null entries included) keep their order. The next events' records and
// statements are fetched ahead of their turn.
void FinishDigests(std::vector<query::EventPtr>& batch);

}  // namespace qz::cstar
