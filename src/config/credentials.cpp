// The saved login record: where it lives, reading it back, and replacing it
// atomically with owner-only permissions.
#include "config/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/env.h"
#include "base/file.h"
#include "base/text.h"
#include "config/read_file.h"
#include "config/yaml_reader.h"

namespace config {

const base::Error ErrNotConfigured = base::New("credentials: not configured \u2014 run `tunnel login` first");

namespace {

// Lexical path cleaning: one slash between elements, no "." elements, ".."
// removing the element before it (and vanishing at the root), no trailing slash.
std::string cleanPath(std::string_view p) {
  if (p.empty()) {
    return ".";
  }
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    auto j = p.find('/', i);
    if (j == std::string_view::npos) {
      j = p.size();
    }
    auto part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) {
      out += '/';
    }
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Creates dir and its missing parents with mode (reduced by the umask);
// existing directories keep their permissions.
base::Error mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return {};
    }
    return base::Wrap(base::FromErrno(ENOTDIR), fmt::format("mkdir {}", dir));
  }
  if (const auto slash = dir.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto err = mkdirAll(dir.substr(0, slash), mode)) {
      return err;
    }
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return base::Wrap(base::FromErrno(errno), fmt::format("mkdir {}", dir));
  }
  return {};
}

// YAML 1.1 reads some plain words as numbers that 1.2 does not (1_000,
// 1:30); quote anything that starts like a number and stays number-like.
bool numberLike(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    s.remove_prefix(1);
  }
  if (s.empty() || !((s[0] >= '0' && s[0] <= '9') || s[0] == '.')) {
    return false;
  }
  return s.find_first_not_of("0123456789abcdefABCDEFxXoO._:+-") == std::string_view::npos;
}

// A text that a YAML reader reads back as exactly s: plain when that is
// unambiguous, otherwise double-quoted with escapes.
base::Result<std::string> scalar(std::string_view s) {
  if (!base::ValidUTF8(s)) {
    return std::unexpected(base::New("text is not valid UTF-8"));
  }
  // No indicator may start a plain scalar, and ": " or a final ":" would
  // read as a mapping; blanks and "#" are left out altogether.
  constexpr std::string_view kFirst = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_/";
  constexpr std::string_view kRest = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_/.:@+=~-";
  const bool plain = !s.empty() && kFirst.find(s[0]) != std::string_view::npos &&
                     s.find_first_not_of(kRest) == std::string_view::npos && s.back() != ':' &&
                     !yaml::ResolvesAsNonString(s) && !numberLike(s);
  if (plain) {
    return std::string(s);
  }
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
      continue;
    }
    out += ch;
  }
  out += '"';
  return out;
}

}  // namespace

base::Result<std::string> EncodeCredentials(const Credentials& c) {
  std::string out;
  auto line = [&out](std::string_view key, std::string_view value) -> base::Error {
    auto v = scalar(value);
    if (!v) {
      return base::Wrap(v.error(), key);
    }
    out += fmt::format("{}: {}\n", key, *v);
    return {};
  };
  if (auto err = line("server_addr", c.ServerAddr)) {
    return std::unexpected(err);
  }
  if (auto err = line("token", c.Token)) {
    return std::unexpected(err);
  }
  if (!c.PublicHostApex.empty()) {
    if (auto err = line("public_host_apex", c.PublicHostApex)) {
      return std::unexpected(err);
    }
  }
  if (!c.ClientID.empty()) {
    if (auto err = line("client_id", c.ClientID)) {
      return std::unexpected(err);
    }
  }
  if (c.TLSInsecure) {
    out += "tls_insecure: true\n";
  }
  return out;
}

base::Result<Credentials> DecodeCredentials(std::string_view text) {
  Credentials c;
  auto root = yaml::ParseFirstDocument(text);
  if (!root) {
    if (root.error() == base::ErrEOF) {
      return c;
    }
    return std::unexpected(root.error());
  }
  const yaml::Field fields[] = {
      yaml::TextField("server_addr", c.ServerAddr),          yaml::TextField("token", c.Token),
      yaml::TextField("public_host_apex", c.PublicHostApex), yaml::TextField("client_id", c.ClientID),
      yaml::BoolField("tls_insecure", c.TLSInsecure),
  };
  if (auto err = yaml::DecodeMapping(**root, fields, /*rejectUnknown=*/false)) {
    return std::unexpected(err);
  }
  return c;
}

namespace {

// Creates tmp afresh, owner-only, and writes data to it. A file left at that
// name by an earlier run is removed first rather than reused: it may carry
// looser permission bits, be a link to another file, or be held open by
// someone else, and the token must reach none of them.
base::Error writeTemp(const std::string& tmp, std::string_view data) {
  int fd = -1;
  for (int attempt = 1;; ++attempt) {
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
      return base::Wrap(base::FromErrno(errno), fmt::format("remove stale {}", tmp));
    }
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      break;
    }
    // Another save may have created it between the two calls; try again.
    if (errno != EEXIST || attempt == 3) {
      return base::Wrap(base::FromErrno(errno), fmt::format("open {}", tmp));
    }
  }
  auto err = base::WriteAll(fd, data);
  if (!err && ::fsync(fd) != 0) {
    err = base::FromErrno(errno);
  }
  if (::close(fd) != 0 && !err) {
    err = base::FromErrno(errno);
  }
  if (err) {
    return base::Wrap(err, fmt::format("write {}", tmp));
  }
  return {};
}

}  // namespace

base::Error Credentials::Validate() const {
  if (ServerAddr.empty()) {
    return base::New("credentials: server_addr is required");
  }
  if (Token.empty()) {
    return base::New("credentials: token is required");
  }
  return {};
}

base::Result<std::string> CredentialsPath() {
  if (auto xdg = base::ProcessEnv("XDG_CONFIG_HOME"); !xdg.empty()) {
    return cleanPath(xdg + "/tunnel/credentials.yaml");
  }
  auto home = base::ProcessEnv("HOME");
  if (home.empty()) {
    return std::unexpected(base::Wrap(base::New("$HOME is not defined"), "credentials: home dir"));
  }
  return cleanPath(home + "/.config/tunnel/credentials.yaml");
}

base::Result<Credentials> LoadCredentials() {
  auto path = CredentialsPath();
  if (!path) {
    return std::unexpected(path.error());
  }
  auto text = ReadFile(*path);
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist)) {
      return std::unexpected(ErrNotConfigured);
    }
    return std::unexpected(base::Wrap(text.error(), fmt::format("credentials: read {}", *path)));
  }
  auto creds = DecodeCredentials(*text);
  if (!creds) {
    return std::unexpected(base::Wrap(creds.error(), fmt::format("credentials: parse {}", *path)));
  }
  return creds;
}

base::Error SaveCredentials(const Credentials& creds) {
  auto path = CredentialsPath();
  if (!path) {
    return path.error();
  }
  const auto slash = path->rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path->substr(0, slash);
  if (auto err = mkdirAll(dir, 0700)) {
    return base::Wrap(err, "credentials: mkdir");
  }
  auto data = EncodeCredentials(creds);
  if (!data) {
    return base::Wrap(data.error(), "credentials: marshal");
  }
  const std::string tmp = *path + ".tmp";
  if (auto err = writeTemp(tmp, *data)) {
    return base::Wrap(err, "credentials: write");
  }
  if (::rename(tmp.c_str(), path->c_str()) != 0) {
    auto err = base::FromErrno(errno);
    ::unlink(tmp.c_str());
    return base::Wrap(err, "credentials: rename");
  }
  return {};
}

}  // namespace config
