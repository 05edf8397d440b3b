// Feeds arbitrary bytes to the configuration file decoder (the strict YAML
// reader under `tunnel run --config`). Every input must end with a record or
// a clear error, and a failed decode must leave the record as it was.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "config/client_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const config::ClientConfig defaults = config::DefaultClientConfig();
  config::ClientConfig cfg = defaults;
  if (auto err = config::DecodeClientYAML(text, cfg)) {
    fuzz::Require(cfg == defaults, "a failed decode changed the record");
    fuzz::Require(err == base::ErrEOF || err.Text().starts_with("yaml: "), "error without the reader's prefix");
    return 0;
  }
  // Whatever decoded can be checked; the rules only look at fields.
  (void)cfg.Validate();
  return 0;
}
