/*
 * Keeps each setting in an atomic of its own, so threads can read and write them without a lock.
 * Relaxed order keeps each value whole but orders nothing between them: a reader that sees one new
 * setting may still see the old value of another.
 */
#include "cql/settings.h"

#include <atomic>
#include <chrono>

namespace qz::cstar {

namespace {
std::atomic<bool> g_keepText{true};
std::atomic<uint32_t> g_digestFlags{0};
std::atomic<bool> g_deferDigest{false};
// A plain nanosecond count; the default is 100000000.
std::atomic<int64_t> g_slowNs{std::chrono::nanoseconds(std::chrono::milliseconds(100)).count()};
}  // namespace

void SetKeepQueryText(bool keep) { g_keepText.store(keep, std::memory_order_relaxed); }
bool KeepQueryText() { return g_keepText.load(std::memory_order_relaxed); }

void SetQueryDigestFlags(uint32_t flags) { g_digestFlags.store(flags, std::memory_order_relaxed); }
uint32_t QueryDigestFlags() { return g_digestFlags.load(std::memory_order_relaxed); }

void SetDeferQueryDigest(bool defer) { g_deferDigest.store(defer, std::memory_order_relaxed); }
bool DeferQueryDigest() { return g_deferDigest.load(std::memory_order_relaxed); }

void SetSlowQueryTime(core::Duration d) { g_slowNs.store(d.count(), std::memory_order_relaxed); }
core::Duration SlowQueryTime() { return core::Duration(g_slowNs.load(std::memory_order_relaxed)); }

}  // namespace qz::cstar
