// Looking up environment variables, through a function that tests replace.
#pragma once

#include <functional>
#include <string>

namespace base {

// Looks a variable up; empty when unset.
using Getenv = std::function<std::string(const std::string&)>;

// The process environment, as a Getenv.
std::string ProcessEnv(const std::string& name);

}  // namespace base
