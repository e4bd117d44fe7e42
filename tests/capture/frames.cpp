/*
 * Makes temporary file paths unique: the process id separates concurrent test processes, the
 * atomic counter separates calls within one.
 */
#include "frames.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>

namespace qz::testframes {

std::string TempPath(const std::string& name) {
  static std::atomic<int> counter{0};
  std::filesystem::path dir = std::filesystem::temp_directory_path();
  return (dir / ("qz_capture_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
                 name))
      .string();
}

}  // namespace qz::testframes
