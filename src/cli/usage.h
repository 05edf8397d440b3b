// The usage text of the tunnel command.
#pragma once

#include <string_view>

namespace cli {

// Printed for "tunnel", "tunnel help" and after an unknown subcommand.
extern const std::string_view kUsage;

}  // namespace cli
