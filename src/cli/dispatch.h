// Process entry: picks the subcommand from the first argument and turns its
// result into the exit code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cli {

using Args = std::vector<std::string>;

// A subcommand: takes its arguments, returns success or the error to report.
using Subcommand = base::Error (*)(const Args& args);

// Which arguments a subcommand is handed.
enum class Pass {
  Rest,   // everything after the subcommand word
  None,   // nothing; further words are ignored
  Whole,  // the whole list from the subcommand word on (the --config shortcut)
};

struct Command {
  std::string_view name;
  Subcommand run;
  Pass pass = Pass::Rest;
};

// Runs the command line args (without the program name) and returns the exit
// code; flag errors and failed subcommands end the process themselves.
int Main(const Args& args);

}  // namespace cli
