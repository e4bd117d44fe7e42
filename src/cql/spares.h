// Spare objects of one kind per thread: pending entries and parsed responses are taken from
// here and handed back when done, so a warm decoder allocates none of them and what their
// members hold (texts, value bytes) keeps its capacity. An object may be handed back on another
// thread than the one that took it (a connection that moves to its own decoding task).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace qz::cstar {

template <class T, size_t kMax = 256>
class Spares {
 public:
  // A spare object as Recycle() left it, or a new one.
  static T* Take() {
    List& l = Local();
    if (!l.items.empty()) {
      T* p = l.items.back();
      l.items.pop_back();
      return p;
    }
    return new T();
  }

  // Clears the object for its next use (T::Recycle) and keeps it, or frees it when the thread
  // holds enough or is ending.
  static void Give(T* p) noexcept {
    if (t_state == kEnded) {
      delete p;
      return;
    }
    List& l = Local();
    if (l.items.size() >= kMax) {
      delete p;
      return;
    }
    p->Recycle();
    l.items.push_back(p);
  }

 private:
  struct List {
    std::vector<T*> items;
    List() {
      items.reserve(kMax);
      t_state = kLive;
    }
    ~List() {
      t_state = kEnded;
      for (T* p : items) delete p;
    }
  };
  static List& Local() {
    thread_local List l;
    return l;
  }
  // Whether this thread's list was made or is gone already (a plain value outlives the list).
  enum State : unsigned char { kNone, kLive, kEnded };
  static inline thread_local State t_state = kNone;
};

// An allocator for node containers (the pending entries of a connection): single nodes of up to
// 64 bytes come from a per-thread free list, anything else from the heap.
template <class T>
struct SpareNodeAllocator {
  using value_type = T;
  SpareNodeAllocator() = default;
  template <class U>
  SpareNodeAllocator(const SpareNodeAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  T* allocate(size_t n) {
    if (n == 1 && sizeof(T) <= kBlock && alignof(T) <= alignof(std::max_align_t)) {
      return static_cast<T*>(Blocks::Take());
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n == 1 && sizeof(T) <= kBlock && alignof(T) <= alignof(std::max_align_t)) {
      Blocks::Give(p);
      return;
    }
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const SpareNodeAllocator<U>&) const noexcept {
    return true;
  }

 private:
  static constexpr size_t kBlock = 64;
  struct alignas(std::max_align_t) Block {
    unsigned char bytes[kBlock];
    void Recycle() noexcept {}
  };
  struct Blocks {
    static void* Take() { return Spares<Block, 4096>::Take(); }
    static void Give(void* p) noexcept { Spares<Block, 4096>::Give(static_cast<Block*>(p)); }
  };
};

}  // namespace qz::cstar
