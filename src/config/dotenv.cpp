// The dotenv loader: one KEY=VALUE per line, "#" comments, an optional
// "export " prefix and one pair of surrounding quotes; nothing is expanded.
#include "config/dotenv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/scope_guard.h"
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
base::Error applyLine(const std::string& path, std::size_t n, std::string_view raw, const DotenvEnv& env) {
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
  if (env.has(key)) {
    return {};
  }
  // The environment holds C strings: a NUL would silently cut the value.
  if (value.find('\0') != std::string_view::npos) {
    return base::Wrap(base::FromErrno(EINVAL), fmt::format("config: setenv {}", key));
  }
  if (auto err = env.set(key, std::string(value))) {
    return base::Wrap(err, fmt::format("config: setenv {}", key));
  }
  return {};
}

// Cuts text fed in pieces of any size into lines and applies each complete
// line at once; holds no more than one line (up to the limit) in between.
class lineReader {
 public:
  lineReader(const std::string& path, const DotenvEnv& env) : path_(path), env_(env) {}

  base::Error feed(std::string_view chunk) {
    pending_.append(chunk);
    std::size_t start = 0;
    for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n', start)) {
      if (auto err = apply(std::string_view(pending_).substr(start, nl - start))) {
        return err;
      }
      start = nl + 1;
    }
    pending_.erase(0, start);
    // Even a final carriage return would leave it too long.
    if (pending_.size() > kMaxDotenvLine + 1) {
      return tooLong(lineNo_ + 1);
    }
    return {};
  }

  // Applies a last line that has no line feed.
  base::Error finish() {
    if (pending_.empty()) {
      return {};
    }
    return apply(pending_);
  }

 private:
  base::Error apply(std::string_view line) {
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    ++lineNo_;
    if (line.size() > kMaxDotenvLine) {
      return tooLong(lineNo_);
    }
    return applyLine(path_, lineNo_, line, env_);
  }

  base::Error tooLong(std::size_t n) const {
    return base::Wrap(base::Errorf("line {} is too long ({} bytes or more)", n, kMaxDotenvLine + 1),
                      fmt::format("config: read {}", path_));
  }

  const std::string& path_;
  const DotenvEnv& env_;
  std::string pending_;
  std::size_t lineNo_ = 0;
};

const DotenvEnv kProcessEnv{
    [](const std::string& key) { return std::getenv(key.c_str()) != nullptr; },
    [](const std::string& key, const std::string& value) -> base::Error {
      if (::setenv(key.c_str(), value.c_str(), 1) != 0) {
        return base::FromErrno(errno);
      }
      return {};
    },
};

}  // namespace

base::Error LoadDotenv(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      return {};
    }
    return base::Wrap(base::FromErrno(errno), fmt::format("config: open {}", path));
  }
  const base::ScopeGuard closer([fd] { ::close(fd); });

  lineReader reader(path, kProcessEnv);
  char buf[16384];
  for (;;) {
    const auto got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return base::Wrap(base::FromErrno(errno), fmt::format("config: read {}", path));
    }
    if (got == 0) {
      return reader.finish();
    }
    if (auto err = reader.feed(std::string_view(buf, static_cast<std::size_t>(got)))) {
      return err;
    }
  }
}

base::Error ApplyDotenv(std::string_view text, const std::string& name, const DotenvEnv& env) {
  lineReader reader(name, env);
  if (auto err = reader.feed(text)) {
    return err;
  }
  return reader.finish();
}

}  // namespace config
