// Feeds arbitrary bytes to the credentials file decoder. Every input must end
// with a record or a clear error; a record that decodes must survive being
// written as `tunnel login` saves it and read back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/text.h"
#include "check.h"
#include "config/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto creds = config::DecodeCredentials(text);
  if (!creds) {
    fuzz::Require(creds.error().Text().starts_with("yaml: "), "error without the reader's prefix");
    return 0;
  }
  auto saved = config::EncodeCredentials(*creds);
  if (!saved) {
    // The only refusal: text that is not UTF-8 (escapes can produce it).
    const bool utf8 = base::ValidUTF8(creds->ServerAddr) && base::ValidUTF8(creds->Token) &&
                      base::ValidUTF8(creds->PublicHostApex) && base::ValidUTF8(creds->ClientID);
    fuzz::Require(!utf8, "a decoded record could not be written");
    return 0;
  }
  auto back = config::DecodeCredentials(*saved);
  fuzz::Require(back.has_value(), "written credentials do not read back");
  fuzz::Require(*back == *creds, "written credentials read back different");
  return 0;
}
