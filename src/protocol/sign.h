// The answer to the server's authentication challenge.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace protocol {

using Mac = std::array<std::uint8_t, 32>;

// HMAC-SHA256 of nonce keyed with key. Any key and nonce, empty ones included.
Mac Sign(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce);
// The same with the key given as text (a token or a shared secret, as bytes).
Mac Sign(std::string_view key, std::span<const std::uint8_t> nonce);

}  // namespace protocol
