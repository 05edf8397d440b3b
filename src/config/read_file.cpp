// Reads a configuration-sized file whole.
#include "config/read_file.h"

#include "base/file.h"

namespace config {

// Asks for one byte past the limit, so an oversized file shows by its length without being read
// whole.
base::Result<std::string> ReadFile(const std::string& path) {
  auto text = base::ReadFile(path, kMaxFileSize + 1);
  if (text && text->size() > kMaxFileSize) {
    return std::unexpected(base::Errorf("file larger than {} MiB", kMaxFileSize >> 20));
  }
  return text;
}

}  // namespace config
