// Process-wide helpers for protocol code: a background host-name resolver whose cache is
// emptied every 30 minutes, the texts that name the local host, a host:port pattern, and the
// fixed query ids of queries whose text cannot be known.
#pragma once

#include <re2/re2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core/kit/chan.h"
#include "core/kit/signal.h"

namespace qz::common {

// Query ids (first 8 bytes of the MD5, big-endian) of fixed texts.
inline constexpr uint64_t UnknownPreparedStatementID = 0x4cf73f7d53fb0056ULL;  // "unknown prepared statement"
inline constexpr uint64_t LoginID = 0xd56b699830e77ba5ULL;                     // "login"
inline constexpr uint64_t MalformedQueryID = 0xd4b19dbe58d566caULL;            // "malformed query"
inline constexpr uint64_t EmptyTextID = 0xd41d8cd98f00b204ULL;                 // ""

// "(.*):(\d+)": the last colon followed by digits separates host and port.
const re2::RE2& HostPortPattern();
// "localhost", "127.0.0.1", "0.0.0.0", "%", "'%'", "[::]", "::1", "[::1]", "::", "0".
const std::set<std::string>& LocalAddresses();
// "localhost", "127.0.0.1", "::1".
const std::set<std::string>& LoopbackAddresses();

// Resolves a name to the raw bytes of one address (4 for IPv4, 16 for IPv6); nullopt when
// the look-up fails. A name with ':' prefers an IPv6 answer, any other an IPv4 answer.
std::optional<std::string> SystemLookup(const std::string& name);

class Resolver {
 public:
  using LookupFunc = std::function<std::optional<std::string>(const std::string& name)>;
  static constexpr size_t kQueueCapacity = 256;

  explicit Resolver(LookupFunc lookup = SystemLookup,
                    std::chrono::nanoseconds flushEvery = std::chrono::minutes(30));
  // Stops the resolver and flush tasks (a process resolver is never destroyed).
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Asks for a look-up; waits while 256 names are queued. False once stopped.
  bool Send(std::string name) { return requests_.Send(std::move(name)); }
  core::Chan<std::string>& Requests() { return requests_; }
  // The cached answer: nullopt when not resolved yet (or flushed since); an empty text when
  // the last look-up failed.
  std::optional<std::string> Lookup(const std::string& name) const;
  // Replaces the cache by an empty one.
  void Flush();
  size_t CacheSize() const;

 private:
  void Run();
  void FlushLoop();

  LookupFunc lookup_;
  std::chrono::nanoseconds flushEvery_;
  core::Chan<std::string> requests_{kQueueCapacity};
  mutable std::mutex mu_;
  std::map<std::string, std::string> cache_;
  core::Signal stop_;
  std::thread resolver_;
  std::thread flusher_;
};

// The process's resolver, started on first use.
Resolver& ProcessResolver();

}  // namespace qz::common
