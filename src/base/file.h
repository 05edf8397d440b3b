// Plain system-call file helpers: the process's open-file limit.
#pragma once

namespace base {

// Raises the soft limit of open files to the hard limit; best effort (a
// process that cannot raise it keeps the limit it has).
void RaiseOpenFileLimit();

}  // namespace base
