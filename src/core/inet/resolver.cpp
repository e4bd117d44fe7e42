/*
 * Resolves host names in the background and caches the answers as raw address bytes. Names queue
 * in requests_; Run takes them one at a time, calls lookup_ and stores the answer in cache_, where
 * Lookup finds it without waiting for a resolution. A second task empties the cache at each
 * interval, after which a name must be sent again. The mutex mu_ guards cache_.
 */
#include "core/inet/resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "core/kit/task.h"

namespace qz::common {

const re2::RE2& HostPortPattern() {
  // Never freed, so the reference stays valid for threads still running while the process exits.
  static const re2::RE2* re = new re2::RE2("(.*):(\\d+)");
  return *re;
}

const std::set<std::string>& LocalAddresses() {
  static const auto* s =
      new std::set<std::string>{"localhost", "127.0.0.1", "0.0.0.0", "%", "'%'", "[::]", "::1", "[::1]", "::", "0"};
  return *s;
}

const std::set<std::string>& LoopbackAddresses() {
  static const auto* s = new std::set<std::string>{"localhost", "127.0.0.1", "::1"};
  return *s;
}

std::optional<std::string> SystemLookup(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  std::vector<std::string> v4, v6;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      v4.emplace_back(reinterpret_cast<const char*>(&sin->sin_addr), 4);
    } else if (a->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      const auto* b = reinterpret_cast<const char*>(&sin6->sin6_addr);
      // An IPv4-mapped answer is an IPv4 address.
      static const char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xff', '\xff'};
      if (std::memcmp(b, kMapped, 12) == 0) {
        v4.emplace_back(b + 12, 4);
      } else {
        v6.emplace_back(b, 16);
      }
    }
  }
  ::freeaddrinfo(res);
  bool want6 = name.find(':') != std::string::npos;
  if (want6 && !v6.empty()) return v6.front();
  if (!want6 && !v4.empty()) return v4.front();
  // Nothing of the preferred family was found, so the other one is used.
  if (!v4.empty()) return v4.front();
  if (!v6.empty()) return v6.front();
  return std::nullopt;
}

Resolver::Resolver(LookupFunc lookup, std::chrono::nanoseconds flushEvery)
    : lookup_(std::move(lookup)), flushEvery_(flushEvery) {
  Flush();
  flusher_ = core::Spawn("resolver-flush", [this] { FlushLoop(); });
  resolver_ = core::Spawn("resolver", [this] { Run(); });
}

// Closing ends both loops, and the joins keep the members alive until the tasks are done. Names
// already queued are still looked up first, since Recv drains a closed channel.
Resolver::~Resolver() {
  requests_.Close();
  stop_.Close();
  if (resolver_.joinable()) resolver_.join();
  if (flusher_.joinable()) flusher_.join();
}

std::optional<std::string> Resolver::Lookup(const std::string& name) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = cache_.find(name);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

void Resolver::Flush() {
  // Declared before the lock, so the old entries are freed after mu_ is released.
  std::map<std::string, std::string> old;
  std::lock_guard<std::mutex> g(mu_);
  old.swap(cache_);
}

size_t Resolver::CacheSize() const {
  std::lock_guard<std::mutex> g(mu_);
  return cache_.size();
}

void Resolver::FlushLoop() {
  // Exactly one pending flush at any time.
  while (!stop_.WaitFor(flushEvery_)) Flush();
}

void Resolver::Run() {
  while (auto name = requests_.Recv()) {
    // Runs without mu_, so a slow look-up does not block readers; a failure is stored as an empty
    // text.
    std::string addr = lookup_(*name).value_or("");
    std::lock_guard<std::mutex> g(mu_);
    cache_.insert_or_assign(*name, std::move(addr));
  }
}

Resolver& ProcessResolver() {
  static Resolver* r = new Resolver();
  return *r;
}

}  // namespace qz::common
