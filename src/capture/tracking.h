// Per-packet connection tracking: the capture loop's callback classifies a packet, keeps the
// byte totals, finds or makes its connection (evicting the least recently used one when the
// table is full), ends connections on FIN or RST and hands the packet to stream assembly.
#pragma once

#include <algorithm>
#include <array>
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
      if (std::find(all_.begin(), all_.end(), k) == all_.end()) all_.push_back(k);
    }
    if (all_.size() > kLinear) {
      big_.insert(all_.begin(), all_.end());
    } else {
      std::copy(all_.begin(), all_.end(), linear_.begin());
      n_ = uint32_t(all_.size());
    }
  }
  bool Contains(tcpConnectionKey k) const {
    if (n_ == 0) [[unlikely]] return !big_.empty() && big_.count(k) != 0;
    // Checked per packet: a fixed array, no vector bounds to load.
    for (uint32_t i = 0; i < n_; ++i) {
      if (linear_[i] == k) return true;
    }
    return false;
  }
  size_t Size() const { return all_.size(); }

 private:
  static constexpr size_t kLinear = 8;
  std::vector<tcpConnectionKey> all_;
  std::array<tcpConnectionKey, kLinear> linear_{};
  uint32_t n_ = 0;  // keys in linear_; 0 when they are in big_ (or there are none)
  std::unordered_set<tcpConnectionKey> big_;
};

}  // namespace qz::sniffer
