// The global allocation functions, every form, through the heap profile's sampling. They are
// weak and live apart from the profile, so a program that defines its own (a test counting
// allocations) keeps those.
#include <cstddef>
#include <new>

namespace qz::prof {
void* Allocate(size_t n, size_t align, bool nothrow);
void Release(void* p);
}  // namespace qz::prof

// Referenced by the heap profile, so that linking the profile links these too (an archive
// member is otherwise skipped where a sanitizer runtime already defines operator new).
extern "C" {
char qz_prof_newdelete_anchor = 0;
}

__attribute__((weak)) void* operator new(size_t n) { return qz::prof::Allocate(n, 0, false); }
__attribute__((weak)) void* operator new[](size_t n) { return qz::prof::Allocate(n, 0, false); }
__attribute__((weak)) void* operator new(size_t n, const std::nothrow_t&) noexcept { return qz::prof::Allocate(n, 0, true); }
__attribute__((weak)) void* operator new[](size_t n, const std::nothrow_t&) noexcept { return qz::prof::Allocate(n, 0, true); }
__attribute__((weak)) void* operator new(size_t n, std::align_val_t a) { return qz::prof::Allocate(n, static_cast<size_t>(a), false); }
__attribute__((weak)) void* operator new[](size_t n, std::align_val_t a) { return qz::prof::Allocate(n, static_cast<size_t>(a), false); }
__attribute__((weak)) void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return qz::prof::Allocate(n, static_cast<size_t>(a), true);
}
__attribute__((weak)) void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return qz::prof::Allocate(n, static_cast<size_t>(a), true);
}
__attribute__((weak)) void operator delete(void* p) noexcept { qz::prof::Release(p); }
__attribute__((weak)) void operator delete[](void* p) noexcept { qz::prof::Release(p); }
__attribute__((weak)) void operator delete(void* p, size_t) noexcept { qz::prof::Release(p); }
__attribute__((weak)) void operator delete[](void* p, size_t) noexcept { qz::prof::Release(p); }
__attribute__((weak)) void operator delete(void* p, const std::nothrow_t&) noexcept { qz::prof::Release(p); }
__attribute__((weak)) void operator delete[](void* p, const std::nothrow_t&) noexcept { qz::prof::Release(p); }
__attribute__((weak)) void operator delete(void* p, std::align_val_t) noexcept { qz::prof::Release(p); }
__attribute__((weak)) void operator delete[](void* p, std::align_val_t) noexcept { qz::prof::Release(p); }
__attribute__((weak)) void operator delete(void* p, size_t, std::align_val_t) noexcept { qz::prof::Release(p); }
__attribute__((weak)) void operator delete[](void* p, size_t, std::align_val_t) noexcept { qz::prof::Release(p); }
__attribute__((weak)) void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { qz::prof::Release(p); }
__attribute__((weak)) void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { qz::prof::Release(p); }
