// Exit codes: 0 success or interruption, 1 an error, or the code of an errExit.
#include "cli/exit.h"

#include <cstdlib>

#include "base/text.h"

namespace cli {

namespace {

// Only an interruption ends quietly: a deadline that expired (a time-out) is a
// failure like any other.
bool endsQuietly(const base::Error& err) { return !err || base::Is(err, base::ErrCanceled); }

}  // namespace

base::Error errExit(int code) { return base::ErrExit(code); }

int exitCodeFor(const base::Error& err, const Output& errOut) {
  if (endsQuietly(err)) {
    return 0;
  }
  if (const auto* e = base::As<base::ExitError>(err)) {
    return e->code;
  }
  // Error texts may carry what a server said (a refusal's reason, say).
  errOut("tunnel: " + base::EscapeControl(err.Text()) + "\n");
  return 1;
}

void mustExit(const base::Error& err) {
  if (endsQuietly(err)) {
    return;
  }
  std::exit(exitCodeFor(err));
}

}  // namespace cli
