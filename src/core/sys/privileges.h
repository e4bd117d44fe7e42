// Whether the process may capture packets: as the superuser, or holding CAP_NET_RAW.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qz::sys {

enum Privilege : uint8_t {
  PrivilegeNone = 0,     // always granted
  PrivilegeRoot = 1,     // effective user id 0
  PrivilegeCapture = 2,  // effective user id 0, or CAP_NET_RAW in the effective set
};

// What the check reads; members left empty take the real ones.
struct PrivilegeEnv {
  std::function<unsigned()> euid;  // geteuid
  std::string statusPath;          // "/proc/<own pid>/status"
};

bool CurrentProcessHasPrivileges(Privilege level, const PrivilegeEnv& env = {});

}  // namespace qz::sys
