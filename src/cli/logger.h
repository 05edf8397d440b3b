// The logger of a tunnel run.
#pragma once

#include <memory>
#include <string_view>

#include "base/logger.h"

namespace cli {

// A logger on standard error at level INFO and above: one JSON object per
// record when format is exactly "json", otherwise one key=value line.
std::shared_ptr<base::Logger> newLogger(std::string_view format);

}  // namespace cli
