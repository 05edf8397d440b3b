// Feeds arbitrary bytes to the dotenv reader with an environment of its own
// (the process environment is never touched). Every input must end with
// success or a clear error, and what was set must obey the reader's rules:
// valid keys only, no NUL in a value, nothing that existed overwritten.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "check.h"
#include "config/dotenv.h"

namespace {

bool validKey(std::string_view k) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (k.empty() || !letter(k[0])) {
    return false;
  }
  for (char c : k) {
    if (!letter(c) && !(c >= '0' && c <= '9')) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Variables present before the load, one of them empty.
  const std::map<std::string, std::string> before{{"HOME", "/nonexistent"}, {"FOO", ""}};
  std::map<std::string, std::string> env = before;
  int sets = 0;
  const config::DotenvEnv fake{
      [&env](const std::string& key) { return env.contains(key); },
      [&env, &sets](const std::string& key, const std::string& value) -> base::Error {
        fuzz::Require(!env.contains(key), "a variable was set twice");
        env[key] = value;
        ++sets;
        return {};
      },
  };
  auto err = config::ApplyDotenv(text, ".env", fake);
  fuzz::Require(!err || err.Text().starts_with("config: "), "error without the config prefix");
  for (const auto& [key, value] : before) {
    fuzz::Require(env.at(key) == value, "an existing variable was overwritten");
  }
  fuzz::Require(env.size() == before.size() + static_cast<std::size_t>(sets), "set count differs");
  for (const auto& [key, value] : env) {
    fuzz::Require(validKey(key), "an invalid key was set");
    fuzz::Require(value.find('\0') == std::string::npos, "a value holds a NUL");
    fuzz::Require(value.find('\n') == std::string::npos, "a value spans lines");
  }
  return 0;
}
