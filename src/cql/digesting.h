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
// Works in a buffer of this thread's, so a warm call allocates only what the digester does.
bool DigestInto(std::string_view text, QueryEvent& e, std::string* comments);

// Builds the text an event keeps: passwords masked, then the comment restriction applied.
// Empty with reason "sampling-disabled" when texts are not kept. Writes into the strings given,
// reusing their capacity.
void KeptText(std::string_view statement, std::string_view comments, std::string* text, std::string* reason);

}  // namespace qz::cstar
