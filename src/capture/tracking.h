// Per-packet connection tracking: the capture loop's callback classifies a packet, keeps the
// byte totals, finds or makes its connection (evicting the least recently used one when the
// table is full), ends connections on FIN or RST and hands the packet to stream assembly.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "capture/connection.h"

namespace qz::sniffer {

// Set when a tracked request / response packet with payload was seen; cleared by the capture
// watchdog with compare-and-swap.
extern std::atomic<uint32_t> requestSeen;
extern std::atomic<uint32_t> responseSeen;

// The server endpoint keys of a device, each with its slot: its place among the distinct keys
// (0 for the first). A handful of binds is searched linearly.
class BindingMap {
 public:
  static constexpr int kNotBound = -1;

  BindingMap() = default;
  explicit BindingMap(std::vector<tcpConnectionKey> keys) {
    for (tcpConnectionKey k : keys) {
      if (std::find(all_.begin(), all_.end(), k) == all_.end()) all_.push_back(k);
    }
    if (all_.size() > kLinear) {
      for (size_t i = 0; i < all_.size(); ++i) big_.emplace(all_[i], int(i));
    } else {
      std::copy(all_.begin(), all_.end(), linear_.begin());
      n_ = uint32_t(all_.size());
    }
  }
  // The slot of a server endpoint, or kNotBound.
  int Slot(tcpConnectionKey k) const {
    if (n_ == 0) [[unlikely]] {
      if (big_.empty()) return kNotBound;
      auto it = big_.find(k);
      return it == big_.end() ? kNotBound : it->second;
    }
    // Checked per packet: a fixed array, no vector bounds to load.
    for (uint32_t i = 0; i < n_; ++i) {
      if (linear_[i] == k) return int(i);
    }
    return kNotBound;
  }
  bool Contains(tcpConnectionKey k) const { return Slot(k) != kNotBound; }
  size_t Size() const { return all_.size(); }

 private:
  static constexpr size_t kLinear = 8;
  std::vector<tcpConnectionKey> all_;
  std::array<tcpConnectionKey, kLinear> linear_{};
  uint32_t n_ = 0;  // keys in linear_; 0 when they are in big_ (or there are none)
  std::unordered_map<tcpConnectionKey, int> big_;
};

// The table key of a connection: its client endpoint key with the server's binding slot in the
// top 16 bits. One client endpoint may talk to several bound servers at once (the kernel hands
// out an ephemeral port again for another destination); each of those is a connection of its
// own. An IPv4 key leaves these bits free, so the key stays exact there (the first binding keeps
// the plain endpoint key); an IPv6 key folds the slot into its address hash.
inline tcpConnectionKey ConnectionKey(tcpConnectionKey client, int serverSlot) {
  return client ^ (uint64_t(uint16_t(serverSlot)) << 48);
}

}  // namespace qz::sniffer
