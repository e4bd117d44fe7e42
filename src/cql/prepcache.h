// The process-wide prepared-statement cache: prepared id -> what executions of it need.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cql/processors.h"

namespace qz::cstar {

struct prepStmt {
  uint64_t queryID = 0;
  std::string verb;
  std::string db;
  std::string text;                // empty unless validText
  std::vector<fieldType> fields;   // bound variable types; empty unless the text was cut
  // Byte length of each piece between bind markers; empty unless cut.
  std::vector<int32_t> partsLen;
  // Byte length of the marker after piece i ("?" or ":name"); a missing entry is one byte.
  std::vector<int32_t> markersLen;
  // One flag per bound variable, set for a value that stands as a password: it is written as
  // the mask. Empty when none does (or the text was not cut).
  std::vector<uint8_t> secret;
  bool validText = false;
};

using prepStmtPtr = std::shared_ptr<const prepStmt>;

inline constexpr size_t kPrepStmtCacheSize = 100000;

// Bounded, least recently used first out. One short lock per call (a lookup moves its entry to
// the front, so it writes too); entries are immutable and handed out by reference count, so a
// lookup copies no text.
class PrepStmtCache {
 public:
  explicit PrepStmtCache(size_t capacity = kPrepStmtCacheSize);

  prepStmtPtr Lookup(std::string_view id) const;

  // Where a lookup found its entry, for a later lookup of the same id.
  struct Ticket {
    const void* node = nullptr;         // the entry, or null when none was found
    const std::string* key = nullptr;   // its key
    uint64_t generation = 0;
  };
  // Lookup(id) that also fills *t.
  prepStmtPtr Lookup(std::string_view id, Ticket* t) const;
  // The same as held = Lookup(id) (result and recency alike) for `held` and `t` from an earlier
  // Lookup(id, &t): while the cache has not changed since, the entry is touched through the
  // ticket without hashing the id, and `held` is kept; without a lock when it is the most
  // recent entry still.
  void Relookup(std::string_view id, const Ticket& t, prepStmtPtr& held) const;
  // Lookup(id, t), answered without a lock from this thread's last such lookup when it was of
  // the same id, the cache has not changed since and its entry is the most recent still.
  prepStmtPtr LookupRecent(std::string_view id, Ticket* t) const;

  // Stores or replaces; the least recently used entry goes when the cache is full.
  void Insert(std::string_view id, prepStmtPtr stmt);
  size_t Size() const;
  void Clear();

 private:
  // Ids are short (16 bytes as servers make them): hashed 8 bytes at a time.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const {
      uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
      size_t i = 0;
      for (; i + 8 <= s.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        h = Mix(h ^ w);
      }
      if (i < s.size()) {
        uint64_t w = 0;
        std::memcpy(&w, s.data() + i, s.size() - i);
        h = Mix(h ^ w);
      }
      return static_cast<size_t>(h);
    }
    static uint64_t Mix(uint64_t x) {
      x *= 0xBF58476D1CE4E5B9ull;
      x ^= x >> 31;
      x *= 0x94D049BB133111EBull;
      return x ^ (x >> 29);
    }
  };
  struct Node {
    prepStmtPtr stmt;
    std::list<const std::string*>::iterator lru;
  };
  using Map = std::unordered_map<std::string, Node, Hash, std::equal_to<>>;

  size_t capacity_;
  mutable std::mutex mu_;  // the map and the list
  Map map_;
  mutable std::list<const std::string*> lru_;  // most recent first; points at map keys
  // Changes with every change of the map (stores, replacements, evictions, clears), to a value
  // no cache of the process had before: a ticket of the current generation points at a live
  // node holding what its lookup returned. Written under mu_, read without it.
  std::atomic<uint64_t> generation_;
  // The key of the most recent entry (lru_.front()), or null. Written under mu_.
  mutable std::atomic<const std::string*> front_{nullptr};

  // Whether the entry of t is, at one moment during the call, the most recent of an unchanged
  // cache: a lookup of its id would then return what t's lookup did and move nothing.
  bool StillFront(const Ticket& t) const;
  void SetFront() const { front_.store(lru_.empty() ? nullptr : lru_.front(), std::memory_order_release); }
  void Bump();
};

// The one cache of the process.
PrepStmtCache& prepStmtCache();

}  // namespace qz::cstar
