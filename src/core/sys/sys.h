// The kernel release text.
#pragma once

#include <string>

#include "core/kit/error.h"

namespace qz::sys {

// The content of the file up to its first newline.
core::Result<std::string> GetOsRelease(const std::string& path = "/proc/sys/kernel/osrelease");

}  // namespace qz::sys
