// How a subcommand's outcome becomes the process exit code.
#pragma once

#include "base/error.h"
#include "cli/flags.h"
#include "cli/output.h"

namespace cli {

// An error that carries only a process exit code; its text is "exit <code>".
// mustExit ends the process with that code and prints nothing.
base::Error errExit(int code);

// The exit code for a subcommand's result: 0 for success or a cancelled
// context (an interrupted run; an expired deadline is an ordinary failure),
// the carried code for an errExit, otherwise 1 after writing
// "tunnel: <text>\n" to errOut.
int exitCodeFor(const base::Error& err, const Output& errOut = WriteStderr);

// Returns only when err is empty or a cancellation; otherwise reports it on
// standard error as exitCodeFor does and ends the process.
void mustExit(const base::Error& err);

}  // namespace cli
