// Capture counters of one capture handle.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace qz::stat {

struct Stat {
  std::map<std::string, uint32_t> DecodeErr;  // refused packets per decode status name
  uint32_t Captured = 0;                      // packets handed to the packet handler
  uint32_t Received = 0;                      // libpcap: received
  uint32_t Dropped = 0;                       // libpcap: dropped for lack of buffer space
  uint32_t IfDropped = 0;                     // libpcap: dropped by the interface
  uint32_t ConnTracked = 0;                   // connections in the sniffer's table

  // "Captured: %d\nDecodeErr: %v\nReceived: %d\nDropped: %d\nIfDropped: %d", DecodeErr summed.
  std::string String() const;
};

}  // namespace qz::stat
