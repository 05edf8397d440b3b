// Standard Base64 (RFC 4648 alphabet, "=" padding), as byte fields travel in
// control messages.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace protocol {

std::string Base64Encode(std::span<const std::uint8_t> data);

// Decodes padded standard Base64. Line feeds and carriage returns are skipped;
// anything else outside the alphabet, a missing or misplaced "=" and trailing
// text fail with "illegal base64 data at input byte N".
base::Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

}  // namespace protocol
