// Reading a small file whole.
#pragma once

#include <string>

#include "base/error.h"

namespace config {

// Files we read whole (configuration, credentials) are small; anything larger
// is refused rather than read into memory without end (think /dev/zero).
constexpr std::size_t kMaxFileSize = 16 << 20;

// The file's bytes. A missing file gives an error that wraps base::ErrNotExist;
// other failures carry the system's message ("Is a directory", ...).
base::Result<std::string> ReadFile(const std::string& path);

}  // namespace config
