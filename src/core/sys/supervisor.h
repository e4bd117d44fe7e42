// Whether the agent was started by the vendor's supervising agent.
#pragma once

namespace qz::options {

// The environment variable that marks a supervised child.
inline constexpr const char* kSupervisorEnv = "__QZ_SUPERVISOR";

// True when __QZ_SUPERVISOR is set to a non-empty value.
bool IsSupervisorChild();

}  // namespace qz::options
