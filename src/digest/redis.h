// The Redis command table: argument rules per command, a lower-caser of ASCII capitals, and the
// current Redis digest flags (stepped between 1 and 4 by the Redis digest level).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qz::redis {

using DigestFlags = uint32_t;

// 1 from initialisation on; written only by atomic exchange (1 or 4).
extern std::atomic<DigestFlags> CurrentFlags;

inline constexpr uint32_t kUnbounded = 0xFFFFFFFFu;

using SubcmdType = std::map<std::string, int64_t>;

struct CmdType {
  std::optional<SubcmdType> subCmd;  // accepted sub-commands (each maps to 1), absent for most
  uint32_t minArgs = 0;
  uint32_t maxArgs = 0;  // kUnbounded: no upper bound
  std::optional<std::vector<int64_t>> digest;
};

using CmdMapType = std::unordered_map<std::string, CmdType>;

// The 154 commands, keyed by lower-case name.
const CmdMapType& CommandTable();

// Lower-cases ASCII capitals; every other byte passes unchanged.
std::string LowerCase(std::string_view s);

}  // namespace qz::redis
