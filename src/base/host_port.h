// Host and port in one text: "host:port", "[ipv6]:port".
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace base {

// Splits "host:port", "[ipv6]:port" or ":port" into host (brackets removed)
// and port. Fails with "address A: missing port in address", "too many
// colons in address", "missing ']' in address", "unexpected '[' in address"
// or "unexpected ']' in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// The reverse: brackets around a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);
// The text before the last colon, brackets and all (the whole text when it
// has none): where a host must be shown as the address has it.
std::string BeforeLastColon(std::string_view addr);

}  // namespace base
