// Loading KEY=VALUE assignments from a dotenv file into the environment.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace config {

// Lines longer than this (without the line break) stop the load.
constexpr std::size_t kMaxDotenvLine = 64 * 1024 - 1;

// Sets each variable assigned in the file at path that the environment does
// not have yet (an empty value counts as having it). A missing file is
// success. Stops at the first bad line: earlier lines stay applied. Not safe
// while other threads use the environment.
base::Error LoadDotenv(const std::string& path);

// The environment the loader works on.
struct DotenvEnv {
  // True when the variable exists, even with an empty value.
  std::function<bool(const std::string& key)> has;
  std::function<base::Error(const std::string& key, const std::string& value)> set;
};

// Applies the assignments of a dotenv file's text to env, by the rules and
// with the messages of LoadDotenv; name stands for the file's path.
base::Error ApplyDotenv(std::string_view text, const std::string& name, const DotenvEnv& env);

}  // namespace config
