/*
 * Reads the environment on each call; an empty value counts as unset.
 */
#include "core/sys/supervisor.h"

#include <cstdlib>

namespace qz::options {

bool IsSupervisorChild() {
  const char* v = std::getenv(kSupervisorEnv);
  return v != nullptr && v[0] != '\0';
}

}  // namespace qz::options
