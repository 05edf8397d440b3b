// Loading KEY=VALUE assignments from a dotenv file into the environment.
#pragma once

#include <string>

#include "base/error.h"

namespace config {

// Lines longer than this (without the line break) stop the load.
constexpr std::size_t kMaxDotenvLine = 64 * 1024 - 1;

// Sets each variable assigned in the file at path that the environment does
// not have yet (an empty value counts as having it). A missing file is
// success. Stops at the first bad line: earlier lines stay applied. Not safe
// while other threads use the environment.
base::Error LoadDotenv(const std::string& path);

}  // namespace config
