// Feeds arbitrary bytes to the unit-file parser behind `tunnel list` and
// `tunnel doctor`, and the input itself, as a command line, to the helpers
// that read subcommand and ports from ExecStart. Nothing here may fail: the
// values are trimmed single lines taken from the input, ports in range.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "diag/unit.h"

namespace {

void checkValue(std::string_view input, std::string_view v) {
  fuzz::Require(v.find('\n') == std::string_view::npos, "a directive value spans lines");
  fuzz::Require(input.find(v) != std::string_view::npos, "a directive value is not in the file");
}

void checkPort(int port, int def) { fuzz::Require(port == def || (port >= 1 && port <= 65535), "port out of range"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const diag::Unit u = diag::ParseSystemdUnit(input);
  fuzz::Require(u.Name.empty() && u.Path.empty(), "the parser set Name or Path");
  checkValue(input, u.ExecStart);
  checkValue(input, u.User);
  const auto sub = u.Subcommand();
  fuzz::Require(sub.empty() || sub == "ssh" || sub == "tcp" || sub == "http", "unknown subcommand");
  checkPort(u.PublicPort(), sub == "ssh" ? 2222 : 0);
  checkPort(u.LocalSSHPort(), sub == "ssh" ? 22 : 0);

  checkPort(diag::ExtractFlagInt(input, "--port", -1), -1);
  checkPort(diag::parsePortOrDefault(input, -1), -1);
  const auto whole = diag::SubcommandFrom(input);
  fuzz::Require(whole.empty() || input.find(whole) != std::string_view::npos, "subcommand not in the input");
  return 0;
}
