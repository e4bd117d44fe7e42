// The heap profile: a sampling global operator new/delete. A sampled allocation records its
// stack and enters a bounded live table; its delete is found there through a counting filter,
// so unsampled deletes cost one load once anything is live.
#include <cmath>
#include <cstdlib>
#include <new>

#include "core/prof/prof.h"
#include "core/prof/prof_internal.h"
#include "core/prof/prof_tables.h"

extern "C" {
extern char qz_prof_newdelete_anchor;
__attribute__((used)) char* const qz_prof_newdelete_ref = &qz_prof_newdelete_anchor;
}

namespace qz::prof {

namespace {

std::atomic<int64_t> g_heapRate{0};
// Last nonzero rate, so a profile written after sampling stops can still be scaled.
std::atomic<int64_t> g_lastRate{0};

// Initial-exec TLS is reached without a call into the loader, which could allocate and re-enter
// operator new.
__attribute__((tls_model("initial-exec"))) thread_local int64_t t_untilSample = 0;
// Set while this thread is inside the profiler: an allocation made there must not be sampled,
// since that would recurse and lock the table mutex twice.
__attribute__((tls_model("initial-exec"))) thread_local bool t_inHook = false;
__attribute__((tls_model("initial-exec"))) thread_local uint64_t t_heapRng = 0;

// Marks a deleted slot. Lookups stop at 0 but pass over this, so removing one entry doesn't hide
// those placed beyond it; no heap pointer is 1.
constexpr uintptr_t kTomb = 1;
constexpr size_t kLive = size_t{1} << 16;
constexpr size_t kFilter = size_t{1} << 18;
constexpr int kMaxProbe = 64;

struct Live {
  std::atomic<uintptr_t> ptr;
  uint64_t size;
  int bucket;
};
Live g_live[kLive];
std::atomic<uint8_t> g_filter[kFilter];
std::atomic<int64_t> g_liveCount{0};
uint64_t g_liveOverflow = 0;  // under the table mutex

// alloc objects, alloc bytes, free objects, free bytes (sampled, unscaled)
detail::StackTable<4096, 4> g_heap;

inline size_t SlotOf(uintptr_t p) { return static_cast<size_t>((p >> 4) * 0x9E3779B97F4A7C15ull >> 40) % kLive; }
inline size_t FilterOf(uintptr_t p) { return static_cast<size_t>((p >> 4) * 0xC2B2AE3D27D4EB4Full >> 40) % kFilter; }

// Per-thread xorshift. Zero means unseeded and can't serve as the state, since xorshift would then
// return zero for ever.
uint64_t NextHeapRandom() {
  if (t_heapRng == 0) t_heapRng = reinterpret_cast<uintptr_t>(&t_heapRng) ^ static_cast<uint64_t>(hooks::MonoNanos()) ^ 0x9E3779B97F4A7C15ull;
  t_heapRng ^= t_heapRng << 13;
  t_heapRng ^= t_heapRng >> 7;
  t_heapRng ^= t_heapRng << 17;
  return t_heapRng;
}

// Exponentially distributed, mean `rate`: sampled allocations are a Poisson process over bytes.
int64_t NextInterval(int64_t rate) {
  // The top 53 bits plus one give u in (0, 1], so the logarithm stays finite. With u = 0.5 and
  // rate 1000 the interval is 693 bytes; u = 1 gives 0, which is raised to 1.
  double u = (static_cast<double>(NextHeapRandom() >> 11) + 1.0) * (1.0 / 9007199254740992.0);
  double next = -std::log(u) * static_cast<double>(rate);
  return next < 1 ? 1 : static_cast<int64_t>(next);
}

__attribute__((noinline)) void SampleAlloc(void* p, size_t n, int64_t rate) {
  t_inHook = true;
  uintptr_t pcs[kMaxFrames];
  int depth = CurrentStack(pcs, kMaxFrames, 0);
  uintptr_t addr = reinterpret_cast<uintptr_t>(p);
  {
    std::lock_guard<std::mutex> g(g_heap.Mutex());
    int b = g_heap.FindOrAdd(pcs, depth);
    if (b >= 0) {
      g_heap.Add(b, 0, 1);
      g_heap.Add(b, 1, static_cast<int64_t>(n));
      size_t s = SlotOf(addr);
      bool placed = false;
      for (int i = 0; i < kMaxProbe; ++i) {
        Live& e = g_live[(s + i) % kLive];
        uintptr_t v = e.ptr.load(std::memory_order_relaxed);
        if (v == 0 || v == kTomb) {
          e.size = n;
          e.bucket = b;
          e.ptr.store(addr, std::memory_order_release);
          auto& f = g_filter[FilterOf(addr)];
          // A counter that reaches 255 sticks there, because its true count is no longer known; it
          // then just lets more deletes through to the table.
          if (f.load(std::memory_order_relaxed) < 255) f.fetch_add(1, std::memory_order_relaxed);
          g_liveCount.fetch_add(1, std::memory_order_relaxed);
          placed = true;
          break;
        }
      }
      // The allocation stays counted, but its delete will find no entry and so can't be counted as
      // a free.
      if (!placed) ++g_liveOverflow;
    }
  }
  t_untilSample = NextInterval(rate);
  t_inHook = false;
}

__attribute__((noinline)) void FreeSampled(uintptr_t addr) {
  auto& f = g_filter[FilterOf(addr)];
  if (f.load(std::memory_order_relaxed) == 0) return;
  size_t s = SlotOf(addr);
  for (int i = 0; i < kMaxProbe; ++i) {
    Live& e = g_live[(s + i) % kLive];
    uintptr_t v = e.ptr.load(std::memory_order_acquire);
    if (v == 0) return;
    if (v != addr) continue;
    std::lock_guard<std::mutex> g(g_heap.Mutex());
    // The probe ran without the lock, so the match is checked again before size and bucket are
    // used.
    if (e.ptr.load(std::memory_order_relaxed) != addr) return;
    g_heap.Add(e.bucket, 2, 1);
    g_heap.Add(e.bucket, 3, static_cast<int64_t>(e.size));
    e.ptr.store(kTomb, std::memory_order_release);
    uint8_t c = f.load(std::memory_order_relaxed);
    if (c > 0 && c < 255) f.store(static_cast<uint8_t>(c - 1), std::memory_order_relaxed);
    g_liveCount.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
}

inline void* AfterAlloc(void* p, size_t n) {
  int64_t rate = g_heapRate.load(std::memory_order_relaxed);
  if (rate > 0 && p != nullptr) {
    // Counts down even inside the hook. A thread starts at 0, so its first allocation with
    // sampling on is due at once.
    t_untilSample -= static_cast<int64_t>(n);
    if (t_untilSample <= 0 && !t_inHook) SampleAlloc(p, n, rate);
  }
  return p;
}

inline void BeforeFree(void* p) {
  // Tests the live count, not the rate, so frees of sampled memory are still recorded after
  // sampling is switched off.
  if (p != nullptr && g_liveCount.load(std::memory_order_relaxed) > 0) FreeSampled(reinterpret_cast<uintptr_t>(p));
}

}  // namespace

void* Allocate(size_t n, size_t align, bool nothrow) {
  // malloc(0) may return null, which would look like exhaustion.
  if (n == 0) n = 1;
  for (;;) {
    void* p = nullptr;
    if (align <= alignof(std::max_align_t)) {
      p = std::malloc(n);
    } else if (posix_memalign(&p, align, n) != 0) {
      p = nullptr;
    }
    if (p != nullptr) return AfterAlloc(p, n);
    std::new_handler h = std::get_new_handler();
    if (h == nullptr) {
      if (nothrow) return nullptr;
      throw std::bad_alloc();
    }
    if (nothrow) {
      // The nothrow operators are noexcept, so an exception from the handler must become null
      // here.
      try {
        h();
      } catch (...) {
        return nullptr;
      }
    } else {
      h();
    }
  }
}

void Release(void* p) {
  // Must precede the free: once released, the address could be handed to another thread and
  // sampled again, and this call would remove the new entry.
  BeforeFree(p);
  std::free(p);
}

int64_t SetHeapSampleRate(int64_t bytes) {
  if (bytes < 0) bytes = 0;
  if (bytes > 0) g_lastRate.store(bytes);
  return g_heapRate.exchange(bytes);
}

namespace detail {

core::Result<std::string> WriteHeapProfile() {
  int64_t rate = g_heapRate.load();
  if (rate <= 0) rate = g_lastRate.load();
  if (rate <= 0) rate = 1;
  ProfileBuilder b({{"alloc_objects", "count"}, {"alloc_space", "bytes"}, {"inuse_objects", "count"},
                    {"inuse_space", "bytes"}},
                   {"space", "bytes"}, rate);
  struct Row {
    std::vector<uintptr_t> pcs;
    int64_t v[4];
  };
  std::vector<Row> rows;
  uint64_t overflow, liveOverflow;
  {
    // Copy under the lock, symbolize outside it (dladdr may allocate).
    t_inHook = true;
    std::lock_guard<std::mutex> g(g_heap.Mutex());
    rows.reserve(512);
    g_heap.ForEach([&](const auto& bk) {
      Row r;
      r.pcs.assign(bk.pc, bk.pc + bk.n);
      for (int k = 0; k < 4; ++k) r.v[k] = bk.v[k];
      rows.push_back(std::move(r));
    });
    overflow = g_heap.Overflow();
    liveOverflow = g_liveOverflow;
    t_inHook = false;
  }
  for (const auto& r : rows) {
    int64_t allocs = r.v[0], allocBytes = r.v[1], frees = r.v[2], freeBytes = r.v[3];
    double avg = allocs > 0 ? static_cast<double>(allocBytes) / static_cast<double>(allocs) : 0;
    // An allocation of s bytes is sampled with probability 1 - exp(-s / rate), so counts are
    // divided by that for the bucket's mean size. With mean 512 and rate 1024 the factor is about
    // 2.54, turning 10 sampled objects into 25.
    double scale = avg > 0 ? 1.0 / (1.0 - std::exp(-avg / static_cast<double>(rate))) : 1.0;
    auto sc = [&](int64_t v) { return static_cast<int64_t>(std::llround(static_cast<double>(v) * scale)); };
    b.AddSample(r.pcs.data(), static_cast<int>(r.pcs.size()),
                {sc(allocs), sc(allocBytes), sc(allocs - frees), sc(allocBytes - freeBytes)});
  }
  b.SetTimeNanos(WallNanos());
  if (overflow != 0) b.AddComment("stacks dropped (table full): " + std::to_string(overflow));
  if (liveOverflow != 0) b.AddComment("live allocations not tracked (table full): " + std::to_string(liveOverflow));
  return b.Gzipped();
}

}  // namespace detail

}  // namespace qz::prof

