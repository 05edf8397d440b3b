// The dotenv loader: one KEY=VALUE per line, "#" comments, an optional
// "export " prefix and one pair of surrounding quotes; nothing is expanded.
#include "config/dotenv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"

namespace config {

namespace {

bool validKey(std::string_view k) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (k.empty() || !letter(k[0])) {
    return false;
  }
  for (char c : k) {
    if (!letter(c) && !(c >= '0' && c <= '9')) {
      return false;
    }
  }
  return true;
}

// Applies one line; n is its number in the file.
base::Error applyLine(const std::string& path, std::size_t n, std::string_view raw) {
  auto line = base::TrimSpace(raw);
  if (line.empty() || line[0] == '#') {
    return {};
  }
  if (line.starts_with("export ")) {
    line.remove_prefix(7);
  }
  const auto eq = line.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    return base::Errorf("config: {}:{}: malformed line (want KEY=VALUE)", path, n);
  }
  const std::string key(base::TrimSpace(line.substr(0, eq)));
  auto value = base::TrimSpace(line.substr(eq + 1));
  if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
    value = value.substr(1, value.size() - 2);
  }
  if (!validKey(key)) {
    return base::Errorf("config: {}:{}: invalid key {}", path, n, base::Quote(key));
  }
  if (std::getenv(key.c_str()) != nullptr) {
    return {};
  }
  // The environment holds C strings: a NUL would silently cut the value.
  if (value.find('\0') != std::string_view::npos) {
    return base::Wrap(base::FromErrno(EINVAL), fmt::format("config: setenv {}", key));
  }
  if (::setenv(key.c_str(), std::string(value).c_str(), 1) != 0) {
    return base::Wrap(base::FromErrno(errno), fmt::format("config: setenv {}", key));
  }
  return {};
}

}  // namespace

base::Error LoadDotenv(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      return {};
    }
    return base::Wrap(base::FromErrno(errno), fmt::format("config: open {}", path));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  auto readErr = [&path](base::Error cause) { return base::Wrap(cause, fmt::format("config: read {}", path)); };
  auto tooLong = [&](std::size_t n) {
    return readErr(base::Errorf("line {} is too long ({} bytes or more)", n, kMaxDotenvLine + 1));
  };
  std::string pending;
  std::size_t lineNo = 0;
  char buf[16384];
  for (;;) {
    const auto got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return readErr(base::FromErrno(errno));
    }
    if (got == 0) {
      break;
    }
    pending.append(buf, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      std::string_view line(pending.data() + start, nl - start);
      if (line.ends_with('\r')) {
        line.remove_suffix(1);
      }
      ++lineNo;
      if (line.size() > kMaxDotenvLine) {
        return tooLong(lineNo);
      }
      if (auto err = applyLine(path, lineNo, line)) {
        return err;
      }
      start = nl + 1;
    }
    pending.erase(0, start);
    // Even a final carriage return would leave it too long.
    if (pending.size() > kMaxDotenvLine + 1) {
      return tooLong(lineNo + 1);
    }
  }
  if (!pending.empty()) {
    std::string_view line(pending);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    ++lineNo;
    if (line.size() > kMaxDotenvLine) {
      return tooLong(lineNo);
    }
    return applyLine(path, lineNo, line);
  }
  return {};
}

}  // namespace config
