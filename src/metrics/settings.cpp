/*
 * Holds the process's single settings object, constructed on the first call.
 */
#include "metrics/settings.h"

namespace qz::queryagent {

Settings& GlobalSettings() {
  static Settings s;
  return s;
}

}  // namespace qz::queryagent
