// Counts this thread's heap allocations between alloc::Start and alloc::Stop. The header replaces the
// global operator new/delete: include it in exactly one source file of a test executable.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace qz::testing::alloc {
inline thread_local bool g_counting = false;
inline thread_local size_t g_count = 0;

// Counted allocations accumulate between Start and Stop, until Reset.
inline void Reset() { g_count = 0; }
inline void Start() { g_counting = true; }
inline void Stop() { g_counting = false; }
inline size_t Count() { return g_count; }
}  // namespace qz::testing::alloc

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (qz::testing::alloc::g_counting) ++qz::testing::alloc::g_count;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
