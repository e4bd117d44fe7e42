// Small readers of /proc-style files shared by the bindings and namespace code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/kit/error.h"

namespace qz::ps::procfs {

// "open <path>: <strerror>", as the errors of failed opens read.
core::Error OpenError(const std::string& path, int err);
// The entry names of a directory (without "." and ".."), sorted in byte order.
core::Result<std::vector<std::string>> ListDir(const std::string& dir);
// The target of a symbolic link, of any length.
core::Result<std::string> Readlink(const std::string& path);
// The whole content of a file.
core::Result<std::string> ReadFile(const std::string& path);
// Splits at runs of white space, dropping empty fields.
std::vector<std::string> Fields(std::string_view s);
// Removes leading and trailing white space.
std::string_view Trim(std::string_view s);

}  // namespace qz::ps::procfs
