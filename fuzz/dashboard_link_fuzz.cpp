// Feeds arbitrary bytes to the decoder of the dashboard-link reply (the body a
// server sends to `tunnel dashboard`). It must end with a link or an error;
// a link must be UTF-8 text and come back the same when written as a reply
// and decoded again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.h"
#include "cli/account.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto link = cli::decodeDashboardLink(body);
  if (!link) {
    return 0;
  }
  std::string text;
  try {
    // Strict: a decoded text that is not UTF-8 throws here.
    text = nlohmann::ordered_json{{"ok", link->ok}, {"url", link->url}}.dump();
  } catch (const nlohmann::json::exception& e) {
    fuzz::Require(false, e.what());
  }
  auto back = cli::decodeDashboardLink(text);
  fuzz::Require(back && back->ok == link->ok && back->url == link->url, "a decoded link does not read back the same");
  return 0;
}
