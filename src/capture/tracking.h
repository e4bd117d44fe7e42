// Per-packet connection tracking: the capture loop's callback classifies a packet, keeps the
// byte totals, finds or makes its connection (evicting the least recently used one when the
// table is full), ends connections on FIN or RST and hands the packet to stream assembly.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "capture/connection.h"

namespace qz::sniffer {

// Set when a tracked request / response packet with payload was seen; cleared by the capture
// watchdog with compare-and-swap.
extern std::atomic<uint32_t> requestSeen;
extern std::atomic<uint32_t> responseSeen;

// The server endpoint keys of a device. A handful of binds is searched linearly.
class BindingMap {
 public:
  BindingMap() = default;
  explicit BindingMap(std::vector<tcpConnectionKey> keys) {
    for (tcpConnectionKey k : keys) {
      if (std::find(small_.begin(), small_.end(), k) == small_.end()) small_.push_back(k);
    }
    if (small_.size() > kLinear) big_.insert(small_.begin(), small_.end());
  }
  bool Contains(tcpConnectionKey k) const {
    if (small_.size() > kLinear) return big_.count(k) != 0;
    for (tcpConnectionKey s : small_) {
      if (s == k) return true;
    }
    return false;
  }
  size_t Size() const { return small_.size(); }

 private:
  static constexpr size_t kLinear = 8;
  std::vector<tcpConnectionKey> small_;
  std::unordered_set<tcpConnectionKey> big_;
};

}  // namespace qz::sniffer
