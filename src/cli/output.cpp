// Writing to the standard streams.
#include "cli/output.h"

#include <unistd.h>

#include "base/file.h"

namespace cli {

void WriteStderr(std::string_view text) { base::Ignore(base::WriteAll(STDERR_FILENO, text)); }
void WriteStdout(std::string_view text) { base::Ignore(base::WriteAll(STDOUT_FILENO, text)); }

}  // namespace cli
