#include "core/kit/stackwalk.h"

#include <pthread.h>

namespace qz::prof {

namespace {

// Plain thread-locals in static TLS: readable from a signal handler.
__attribute__((tls_model("initial-exec"))) thread_local uintptr_t t_stackLo = 0;
__attribute__((tls_model("initial-exec"))) thread_local uintptr_t t_stackHi = 0;

// The main thread registers before main() runs.
__attribute__((constructor)) void RegisterMainThread() { RegisterThreadStack(); }

}  // namespace

void RegisterThreadStack() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* addr = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr && size != 0) {
    t_stackLo = reinterpret_cast<uintptr_t>(addr);
    t_stackHi = t_stackLo + size;
  }
  pthread_attr_destroy(&attr);
}

bool ThreadStackKnown() { return t_stackHi != 0; }

int WalkFrames(uintptr_t fp, uintptr_t sp, uintptr_t* out, int max) {
  uintptr_t lo = t_stackLo > sp ? t_stackLo : sp;
  uintptr_t hi = t_stackHi;
  int n = 0;
  while (n < max) {
    // A frame holds the caller's frame pointer and the return address: both must lie within
    // the stack, aligned, and each frame above the one before.
    if (fp < lo || fp > hi - 2 * sizeof(uintptr_t) || (fp & (sizeof(uintptr_t) - 1)) != 0 || hi == 0) break;
    const uintptr_t* frame = reinterpret_cast<const uintptr_t*>(fp);
    uintptr_t next = frame[0];
    uintptr_t ret = frame[1];
    if (ret == 0) break;
    out[n++] = ret - 1;
    if (next <= fp) break;
    fp = next;
  }
  return n;
}

__attribute__((noinline)) int CurrentStack(uintptr_t* out, int max, int skip) {
  if (t_stackHi == 0) RegisterThreadStack();
  uintptr_t tmp[kMaxFrames + 16];
  int want = max + skip;
  if (want > static_cast<int>(sizeof tmp / sizeof tmp[0])) want = sizeof tmp / sizeof tmp[0];
  uintptr_t fp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  int n = WalkFrames(fp, fp, tmp, want);
  int k = 0;
  for (int i = skip; i < n && k < max; ++i) out[k++] = tmp[i];
  return k;
}

}  // namespace qz::prof
