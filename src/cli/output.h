// Writing to the terminal: standard output and standard error, one write
// per call so that lines of two writers never mix.
#pragma once

#include <functional>
#include <string_view>

namespace cli {

// Somewhere text goes: standard output or error, or a test's capture.
using Output = std::function<void(std::string_view)>;

// Writes to standard error, in one write per call.
void WriteStderr(std::string_view text);
// Writes to standard output, in one write per call.
void WriteStdout(std::string_view text);

}  // namespace cli
