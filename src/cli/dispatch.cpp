// The subcommand table and dispatch.
#include "cli/dispatch.h"

#include <fmt/format.h>

#include "base/file.h"
#include "base/text.h"
#include "cli/account.h"
#include "cli/diag_commands.h"
#include "cli/exit.h"
#include "cli/flags.h"
#include "cli/install.h"
#include "cli/output.h"
#include "cli/run_commands.h"
#include "cli/usage.h"
#include "engine/version.h"

namespace cli {

namespace {

base::Error printUsage(const Args&) {
  WriteStdout(kUsage);
  return {};
}

// The same text the client sends to the server in its hello.
base::Error printVersion(const Args&) {
  WriteStdout(engine::ClientBinaryVersion() + "\n");
  return {};
}

// Names are matched exactly and case-sensitively; no abbreviations. To add a
// subcommand, add its row here (and include the header declaring it).
constexpr Command kCommands[] = {
    {"help", printUsage, Pass::None},
    {"-h", printUsage, Pass::None},
    {"--help", printUsage, Pass::None},
    {"version", printVersion, Pass::None},
    {"--version", printVersion, Pass::None},
    {"login", runLogin},
    {"whoami", runWhoami, Pass::None},
    {"dashboard", runDashboard},
    {"http", runHTTP},
    {"tcp", runTCP},
    {"ssh", runSSH},
    {"run", runConfigFile},
    {"--config", runConfigFile, Pass::Whole},
    {"-config", runConfigFile, Pass::Whole},
    {"install", runInstall},
    {"uninstall", runUninstall},
    {"status", runStatus},
    {"list", runList, Pass::None},
    {"doctor", runDoctor},
};

}  // namespace

int Main(const Args& args) {
  if (args.empty()) {
    WriteStdout(kUsage);
    return 0;
  }
  const auto& word = args[0];
  for (const auto& cmd : kCommands) {
    if (cmd.name != word) {
      continue;
    }
    // Every forwarded stream holds a local socket.
    base::RaiseOpenFileLimit();
    Args handed;
    switch (cmd.pass) {
      case Pass::Rest: handed.assign(args.begin() + 1, args.end()); break;
      case Pass::Whole: handed = args; break;
      case Pass::None: break;
    }
    mustExit(cmd.run(handed));
    return 0;
  }
  WriteStderr(fmt::format("tunnel: unknown subcommand {}\n\n{}", base::Quote(word), kUsage));
  return 2;
}

}  // namespace cli
