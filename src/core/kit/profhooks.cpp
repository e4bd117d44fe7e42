/*
 * Defines the two sampling settings; both profiles start switched off.
 */
#include "core/kit/profhooks.h"

namespace qz::prof::hooks {

std::atomic<int64_t> g_blockRate{0};
std::atomic<int64_t> g_mutexFraction{0};

}  // namespace qz::prof::hooks
