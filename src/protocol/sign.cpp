// HMAC-SHA256 through OpenSSL.
#include "protocol/sign.h"

#include <cassert>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace protocol {

Mac Sign(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce) {
  // OpenSSL treats a null key pointer as "no key" rather than an empty one.
  static const std::uint8_t kNothing = 0;
  Mac out{};
  unsigned int len = 0;
  const auto* ok = HMAC(EVP_sha256(), key.empty() ? &kNothing : key.data(), static_cast<int>(key.size()),
                        nonce.empty() ? &kNothing : nonce.data(), nonce.size(), out.data(), &len);
  assert(ok != nullptr && len == out.size() && "HMAC-SHA256 is always available");
  (void)ok;
  return out;
}

Mac Sign(std::string_view key, std::span<const std::uint8_t> nonce) {
  return Sign(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()), nonce);
}

}  // namespace protocol
