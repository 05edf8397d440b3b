// Splits the input at NUL bytes into an argument vector (a real one never
// holds a NUL) and parses it with a flag set shaped like a quick tunnel's.
// Parse must return, never exit; on a refusal its message is the first line
// written; on success, the flags and arguments it found, written back as
// --name=value words and "--" before the arguments, must parse to the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "cli/flags.h"

namespace {

struct Quick {
  cli::FlagSet set{"ssh", cli::FlagSet::OnError::Return};
  std::string output;
  std::string& server = set.String("server", "", "tunnel server address");
  std::string& name = set.String("name", "ssh", "tunnel name");
  std::int64_t& port = set.Int("port", 2222, "public port");
  std::int64_t& local = set.Int("local", 22, "local SSH port");
  bool& insecure = set.Bool("insecure", false, "skip certificate checks");
  bool& dev = set.Bool("dev", true, "development mode");

  Quick() {
    set.SetOutput([this](std::string_view s) { output += s; });
  }

  // The parsed state as a command line that leaves no room for doubt.
  std::vector<std::string> canonical() const {
    std::vector<std::string> out;
    auto add = [&](std::string_view flag, std::string value) {
      if (set.IsSet(flag)) {
        out.push_back("--" + std::string(flag) + "=" + std::move(value));
      }
    };
    add("server", server);
    add("name", name);
    add("port", std::to_string(port));
    add("local", std::to_string(local));
    add("insecure", insecure ? "true" : "false");
    add("dev", dev ? "true" : "false");
    out.push_back("--");
    out.insert(out.end(), set.Args().begin(), set.Args().end());
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  if (size > 0) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (std::size_t start = 0;;) {
      const auto end = input.find('\0', start);
      args.emplace_back(input.substr(start, end - start));
      if (end == std::string_view::npos) {
        break;
      }
      start = end + 1;
    }
  }

  Quick q;
  if (auto err = q.set.Parse(args)) {
    if (err == cli::ErrHelp) {
      fuzz::Require(q.output == q.set.UsageText(), "help printed something else than the listing");
      return 0;
    }
    fuzz::Require(q.output == err.Text() + "\n" + q.set.UsageText(), "refusal printed something else");
    return 0;
  }
  fuzz::Require(q.output.empty(), "a successful parse printed something");
  fuzz::Require(q.set.NArg() <= args.size(), "more arguments than words");

  Quick again;
  auto err = again.set.Parse(q.canonical());
  fuzz::Require(!err, "the canonical command line was refused");
  fuzz::Require(again.server == q.server && again.name == q.name && again.port == q.port && again.local == q.local &&
                    again.insecure == q.insecure && again.dev == q.dev,
                "the canonical command line gave other values");
  fuzz::Require(again.set.Args() == q.set.Args(), "the canonical command line gave other arguments");
  return 0;
}
