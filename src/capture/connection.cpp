/*
 * Builds the integer keys that identify connection endpoints and keeps the process-wide byte
 * counts. A running sniffer's totals stay attached so its thread can add without the lock;
 * detaching folds them into the global sums, and GetGlobalStats adds the two. The key functions
 * agree whether an address comes as bytes or as packet words.
 */
#include "capture/connection.h"

#include <algorithm>
#include <cstring>

#include "core/inet/inet.h"

namespace qz::sniffer {

std::mutex snifferMutex;
uint64_t totalRequestBytes = 0;
uint64_t totalResponseBytes = 0;

namespace {
std::vector<ByteTotals*> attachedTotals;  // guarded by snifferMutex
}  // namespace

void AttachByteTotals(ByteTotals* t) {
  if (std::find(attachedTotals.begin(), attachedTotals.end(), t) == attachedTotals.end()) {
    attachedTotals.push_back(t);
  }
}

void DetachByteTotals(ByteTotals* t) {
  auto it = std::find(attachedTotals.begin(), attachedTotals.end(), t);
  if (it == attachedTotals.end()) return;
  attachedTotals.erase(it);
  // Taking the counters down to zero means a later attach of the same object cannot count these
  // bytes twice.
  totalRequestBytes += t->request.exchange(0);
  totalResponseBytes += t->response.exchange(0);
}

std::pair<uint64_t, uint64_t> GetGlobalStats() {
  // One lock spans both sums, so a detach cannot move bytes between them halfway through.
  std::lock_guard<std::mutex> g(snifferMutex);
  uint64_t req = totalRequestBytes, rsp = totalResponseBytes;
  for (const ByteTotals* t : attachedTotals) {
    req += t->request.load(std::memory_order_relaxed);
    rsp += t->response.load(std::memory_order_relaxed);
  }
  return {req, rsp};
}

uint64_t ipv6hash48(const uint8_t* b) {
  uint64_t h = 0;
  h |= uint64_t(uint8_t(b[0] ^ b[6] ^ b[10])) << 40;
  h |= uint64_t(uint8_t(b[1] ^ b[7] ^ b[11])) << 32;
  h |= uint64_t(uint8_t(b[2] ^ b[8] ^ b[12])) << 24;
  h |= uint64_t(uint8_t(b[3] ^ b[9] ^ b[13])) << 16;
  // Bytes 6 to 9 enter a second time as sums that wrap at 8 bits: 0xff + 0x02 gives 0x01.
  h |= uint64_t(uint8_t(b[4] ^ uint8_t(b[6] + b[7]) ^ b[14])) << 8;
  h |= uint64_t(uint8_t(b[5] ^ uint8_t(b[8] + b[9]) ^ b[15]));
  return h;
}

uint64_t ipv6hash48_comp(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
  uint8_t b[16];
  const uint32_t w[4] = {w0, w1, w2, w3};
  for (int i = 0; i < 4; i++) {
    for (int k = 0; k < 4; k++) b[4 * i + k] = uint8_t(w[i] >> (8 * k));
  }
  return ipv6hash48(b);
}

tcpConnectionKey KeyOfAddr(std::span<const uint8_t> ip, uint16_t port) {
  const uint8_t* v4 = nullptr;
  if (ip.size() == 4) v4 = ip.data();
  if (ip.size() == 16 && core::IsIPv4Mapped(ip.data())) v4 = ip.data() + 12;
  if (v4 != nullptr) {
    uint32_t w = uint32_t(v4[0]) | (uint32_t(v4[1]) << 8) | (uint32_t(v4[2]) << 16) |
                 (uint32_t(v4[3]) << 24);
    return KeyIPv4(w, port);
  }
  if (ip.size() == 16) return KeyIPv6(ip.data(), port);
  // Any other length leaves the address part zero.
  return port;
}

std::string_view String(CapSyncMode m) {
  return m < kCapSyncModeNames.size() ? kCapSyncModeNames[m] : std::string_view("unknown");
}

}  // namespace qz::sniffer
