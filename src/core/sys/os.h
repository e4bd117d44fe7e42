// Small operating-system helpers: reading symbolic links and Go-style error texts.
#pragma once

#include <string>

#include "core/kit/error.h"

namespace qz::os {

// The target of a symbolic link, however long. Error: "readlink <path>: <reason>".
core::Result<std::string> Readlink(const std::string& path);

// The text of an errno value as Go prints it ("no such file or directory").
std::string ErrnoText(int err);

// "<op> <path>: <reason>", the text of a failed path operation.
core::Error PathError(const std::string& op, const std::string& path, int err);

}  // namespace qz::os
