// Bounded stack tables of the run-time profiler (internal). Storage is static and a table never
// allocates, so it can be fed from operator new and from the kit's waits; a full table counts
// what it drops.
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/kit/stackwalk.h"

namespace qz::prof::detail {

inline uint64_t HashStack(const uintptr_t* pc, int n) {
  uint64_t h = 1469598103934665603ull;
  for (int i = 0; i < n; ++i) {
    h ^= pc[i];
    h *= 1099511628211ull;
  }
  return h ^ static_cast<uint64_t>(n);
}

// Trivial, so a static table is zero-filled storage that costs nothing until used.
template <int kValues>
struct Bucket {
  uint64_t hash;
  int n;
  bool used;
  uintptr_t pc[kMaxFrames];
  int64_t v[kValues];
};

// Buckets keyed by stack, each with kValues counters. Callers hold Mutex() around Add/At.
template <size_t kBuckets, int kValues>
class StackTable {
 public:
  std::mutex& Mutex() { return mu_; }

  // The bucket index of the stack (made on first use), or -1 when the table is full.
  int FindOrAdd(const uintptr_t* pc, int n) {
    uint64_t h = HashStack(pc, n);
    for (size_t probe = 0; probe < kBuckets; ++probe) {
      size_t i = (h + probe) % kBuckets;
      auto& b = buckets_[i];
      if (!b.used) {
        if (used_ * 4 >= kBuckets * 3) break;  // keep probes short
        b.used = true;
        b.hash = h;
        b.n = n;
        std::memcpy(b.pc, pc, sizeof(uintptr_t) * static_cast<size_t>(n));
        std::memset(b.v, 0, sizeof b.v);
        ++used_;
        return static_cast<int>(i);
      }
      if (b.hash == h && b.n == n && std::memcmp(b.pc, pc, sizeof(uintptr_t) * static_cast<size_t>(n)) == 0) {
        return static_cast<int>(i);
      }
    }
    ++overflow_;
    return -1;
  }
  void Add(int bucket, int k, int64_t v) { buckets_[bucket].v[k] += v; }
  // Adds the values to the stack's bucket; false (counted) when the table is full.
  bool Add(const uintptr_t* pc, int n, const int64_t* v) {
    int b = FindOrAdd(pc, n);
    if (b < 0) return false;
    for (int k = 0; k < kValues; ++k) buckets_[b].v[k] += v[k];
    return true;
  }
  template <class F>
  void ForEach(F&& f) const {
    for (const auto& b : buckets_) {
      if (b.used) f(b);
    }
  }
  uint64_t Overflow() const { return overflow_; }

 private:
  std::mutex mu_;
  Bucket<kValues> buckets_[kBuckets];
  size_t used_ = 0;
  uint64_t overflow_ = 0;
};

}  // namespace qz::prof::detail
