// The kernel release text, and process-wide signal settings.
#pragma once

#include <string>

#include "core/kit/error.h"

namespace qz::sys {

// The content of the file up to its first newline.
core::Result<std::string> GetOsRelease(const std::string& path = "/proc/sys/kernel/osrelease");

// Ignores SIGPIPE in the whole process (every thread, now and later), so that a pipe or socket
// whose reader went away fails the write with EPIPE instead of ending the process. Call it
// first in main, before any output. The agent starts no child processes, so nothing inherits it.
void IgnoreBrokenPipes();

}  // namespace qz::sys
