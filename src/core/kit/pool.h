// SharedPool<T>: objects handed out as std::shared_ptr<T> and recycled when their last holder
// lets go, on whatever thread that is. One owner thread takes objects (Get); any thread may
// release them. A warm pool allocates nothing: the object, its shared_ptr control block and
// whatever capacity the object's members kept all come back for the next Get. An optional
// reset function runs on the releasing thread before the object goes back, so that the owner
// gets it ready for use without paying for it.
//
// Released objects are pushed onto a lock-free stack; the owner takes the whole stack at once
// when its private list is empty (push-only compare-and-swap plus take-all exchange, so no ABA).
// When the owner goes away, objects still out are freed by their last holders, and the last of
// them frees the pool's state.
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace qz::core {

template <class T>
class SharedPool {
  struct State;

  // One pooled object with room for its shared_ptr control block. The links and the block fill
  // the node's first cache line and the object starts on the next one: holders on other cores
  // count their references on a line of its own.
  static constexpr size_t kHeaderBytes = 64;
  struct alignas(kHeaderBytes) Node {
    static constexpr size_t kBlockBytes = 48;
    Node* next = nullptr;
    State* state = nullptr;
    alignas(std::max_align_t) unsigned char block[kBlockBytes];
    T obj;
  };
  static_assert(alignof(T) <= kHeaderBytes, "the object must start right after the node's header");

  struct State {
    std::atomic<Node*> returned{nullptr};  // released nodes; kOrphan once the owner left
    std::atomic<int64_t> outstanding{0};   // used only once orphaned
    void (*reset)(T&) noexcept = nullptr;  // set before the first Get, never changed
    Node* free = nullptr;                  // owner only
    size_t created = 0;                    // owner only: nodes alive
    size_t maxCached = 0;
  };

  static constexpr size_t kPrefetchBytes = 1024;

  static Node* Orphan() { return reinterpret_cast<Node*>(uintptr_t{1}); }

  static void Release(Node* n) {
    State* s = n->state;
    Node* head = s->returned.load(std::memory_order_acquire);
    // Done before the push, which publishes it to the owner's take-all. An orphaned node is
    // deleted instead (a reset just before the owner leaves is merely wasted).
    if (head != Orphan() && s->reset) s->reset(n->obj);
    for (;;) {
      if (head == Orphan()) {
        delete n;
        if (s->outstanding.fetch_sub(1, std::memory_order_acq_rel) == 1) delete s;
        return;
      }
      n->next = head;
      if (s->returned.compare_exchange_weak(head, n, std::memory_order_release, std::memory_order_acquire)) return;
    }
  }

  // Places the control block in its node; the node goes back to the pool when the block is
  // freed, which the shared_ptr does last.
  template <class U>
  struct BlockAllocator {
    using value_type = U;
    Node* node;
    explicit BlockAllocator(Node* n) : node(n) {}
    template <class V>
    BlockAllocator(const BlockAllocator<V>& o) : node(o.node) {}  // NOLINT(google-explicit-constructor)
    U* allocate(size_t n) {
      static_assert(sizeof(U) <= Node::kBlockBytes && alignof(U) <= alignof(std::max_align_t),
                    "the control block does not fit its node");
      if (n != 1) throw std::bad_alloc();
      return reinterpret_cast<U*>(node->block);
    }
    void deallocate(U*, size_t) { Release(node); }
    template <class V>
    bool operator==(const BlockAllocator<V>& o) const {
      return node == o.node;
    }
  };

  struct NoDelete {
    void operator()(T*) const {}
  };

 public:
  using Reset = void (*)(T&) noexcept;

  // maxCached bounds the objects the pool keeps: past it, objects that come back after a burst
  // are freed. reset, when given, runs on each released object, on the releasing thread.
  explicit SharedPool(size_t maxCached = 4096, Reset reset = nullptr) : s_(new State) {
    s_->maxCached = maxCached;
    s_->reset = reset;
  }
  SharedPool(const SharedPool&) = delete;
  SharedPool& operator=(const SharedPool&) = delete;

  ~SharedPool() {
    State* s = s_;
    // Counted as if every node were out, plus the owner; corrected below by what comes back.
    s->outstanding.fetch_add(int64_t(s->created) + 1, std::memory_order_relaxed);
    Node* back = s->returned.exchange(Orphan(), std::memory_order_acq_rel);
    int64_t held = 0;
    for (Node* lists[2] = {s->free, back}; Node* n : lists) {
      while (n) {
        Node* next = n->next;
        delete n;
        ++held;
        n = next;
      }
    }
    if (s->outstanding.fetch_sub(held + 1, std::memory_order_acq_rel) == held + 1) delete s;
  }

  // An object: a released one as the reset left it (without a reset: as its last holder left
  // it), or a new default-constructed one.
  std::shared_ptr<T> Get() {
    State* s = s_;
    if (s->free == nullptr) {
      s->free = s->returned.exchange(nullptr, std::memory_order_acquire);
      // After a burst: back to maxCached objects (those still out included).
      while (s->created > s->maxCached && s->free != nullptr) {
        Node* n = s->free;
        s->free = n->next;
        delete n;
        --s->created;
      }
    }
    Node* n = s->free;
    if (n) {
      s->free = n->next;
      // The next node was last written on the thread that released it: fetch it while this
      // one is in use, so its first writes do not wait for it.
      if (Node* next = s->free) {
        const char* b = reinterpret_cast<const char*>(next);
        for (size_t off = 0; off < sizeof(Node) && off < kPrefetchBytes; off += 64) __builtin_prefetch(b + off, 1, 3);
      }
    } else {
      n = new Node;
      assert(reinterpret_cast<char*>(&n->obj) - reinterpret_cast<char*>(n) == kHeaderBytes);
      n->state = s;
      ++s->created;
    }
    n->next = nullptr;
    return std::shared_ptr<T>(&n->obj, NoDelete{}, BlockAllocator<T>(n));
  }

  // Fetches, for writing, the line of a pooled object's node that holds its reference counts,
  // so that a holder on another core lets go of it without waiting for the line. A prefetch
  // never faults; for objects of a pool only.
  static void PrefetchCounts(const void* obj) {
    __builtin_prefetch(static_cast<const char*>(obj) - kHeaderBytes, 1);
  }

  // Objects alive that belong to the pool (out or kept for reuse); owner thread only.
  size_t Created() const { return s_->created; }

 private:
  State* s_;
};

}  // namespace qz::core
