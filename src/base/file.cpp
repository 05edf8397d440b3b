// Whole writes, bounded reads and the open-file limit over plain system calls.
#include "base/file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace base {

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const auto n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // Nothing was written, so the same bytes are tried again.
      if (errno == EINTR) {
        continue;
      }
      return FromErrno(errno);
    }
    // After a short write the loop goes on with the rest: 4 of 10 bytes taken leaves 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path, std::size_t limit, FileWait wait) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | (wait == FileWait::No ? O_NONBLOCK : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    return std::unexpected(FromErrno(errno));
  }
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    // Never asks for more than the limit allows: with 20000, a full first read of 16384 leaves
    // 3616 for the next.
    const auto n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // close may change errno, so the read's failure is saved first.
      const int err = errno;
      ::close(fd);
      return std::unexpected(FromErrno(err));
    }
    if (n == 0) {
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

void RaiseOpenFileLimit() {
  rlimit lim{};
  // Skips the call when the limits are already equal.
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace base
