// Process-wide settings the decoder reads; set once by the agent before capture starts
// (slow-query-time may be read at any time).
#pragma once

#include <cstdint>

#include "core/kit/clock.h"

namespace qz::cstar {

// Whether events keep their query texts (false: empty text, reason "sampling-disabled").
void SetKeepQueryText(bool keep);
bool KeepQueryText();

// The digest option bits passed with every query text.
void SetQueryDigestFlags(uint32_t flags);
uint32_t QueryDigestFlags();

// Whether QUERY events leave the capture thread with their digest pending, and EXECUTE events
// with their text still to rebuild, to be finished by FinishDigest on the thread that takes them
// off the decoder's queue (default false: the decoder finishes them itself). Only for a reader
// that calls FinishDigest on every event.
void SetDeferQueryDigest(bool defer);
bool DeferQueryDigest();

// Above this duration an event is slow (default 100 ms).
void SetSlowQueryTime(core::Duration d);
core::Duration SlowQueryTime();

}  // namespace qz::cstar
