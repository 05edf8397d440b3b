// Discovery of installed tunnel units.
#include "diag/unit.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "base/file.h"
#include "base/text.h"

namespace diag {
namespace {

// Finds the tunnel units in one directory and works out, from each command line, which subcommand
// runs and on which ports. ListUnitsInDir gathers the matching names first and closes the
// directory before it reads a file; ParseSystemdUnit then fills in the command and user, and the
// lister adds name and path. The port and subcommand helpers split the stored command line afresh,
// so changing ExecStart changes their answers.
constexpr std::string_view kPrefix = "tunnel-";
constexpr std::string_view kSuffix = ".service";

// Fields separated by runs of Unicode white space, as written (no unquoting).
std::vector<std::string_view> fields(std::string_view s) {
  // The views point into s, so the text must outlive the result. start is npos between fields and
  // otherwise the offset where the current field began.
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = base::DecodeRune(s, i);
    // A real U+FFFD takes three bytes in UTF-8, so one of length 1 marks an undecodable byte,
    // which counts as field text.
    bool space = !(r == 0xFFFD && n == 1) && base::IsSpaceRune(r);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) {
    out.push_back(s.substr(start));
  }
  return out;
}

bool isDirectory(const std::string& dir, const dirent* e) {
  // Some file systems report no type, and only then is lstat needed. It does not follow links, so
  // a symlink to a directory is no directory on either path.
  if (e->d_type != DT_UNKNOWN) {
    return e->d_type == DT_DIR;
  }
  struct stat st {};
  std::string path = dir + "/" + e->d_name;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string Unit::Subcommand() const { return SubcommandFrom(ExecStart); }

int Unit::PublicPort() const {
  auto sub = Subcommand();
  // The default also covers an unusable value: "app ssh --port 70000" gives 2222.
  if (sub == "ssh") {
    return ExtractFlagInt(ExecStart, "--port", 2222);
  }
  if (sub == "tcp") {
    return ExtractFlagInt(ExecStart, "--port", 0);
  }
  return 0;
}

int Unit::LocalSSHPort() const {
  if (Subcommand() == "ssh") {
    return ExtractFlagInt(ExecStart, "--local", 22);
  }
  return 0;
}

base::Result<std::vector<Unit>> ListUnitsInDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return std::unexpected(base::Wrap(base::FromErrno(errno), fmt::format("open {}", dir)));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix) || isDirectory(dir, e)) {
      continue;
    }
    // Copied because the next readdir may overwrite the entry that name points into.
    names.emplace_back(name);
  }
  // Saved before closedir, which may set errno itself.
  int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) {
    return std::unexpected(base::Wrap(base::FromErrno(read_errno), fmt::format("readdirent {}", dir)));
  }

  std::vector<Unit> units;
  for (const auto& name : names) {
    std::string path = (std::filesystem::path(dir) / name).lexically_normal().string();
    // No waiting: a FIFO named like a unit must not hang the open or the read.
    auto file = base::ReadFile(path, kUnitFileLimit, base::FileWait::No);
    if (!file) {
      continue;
    }
    Unit u = ParseSystemdUnit(*file);
    // Drops the 8 characters of the suffix: "tunnel-web.service" becomes "tunnel-web".
    u.Name = name.substr(0, name.size() - kSuffix.size());
    u.Path = std::move(path);
    units.push_back(std::move(u));
  }
  // Order is by bytes, not by number: "tunnel-10" comes before "tunnel-2".
  std::sort(units.begin(), units.end(), [](const Unit& a, const Unit& b) { return a.Name < b.Name; });
  return units;
}

Unit ParseSystemdUnit(std::string_view data) {
  Unit u;
  while (!data.empty()) {
    auto nl = data.find('\n');
    std::string_view raw = data.substr(0, nl);
    // A last line without a newline empties data, which ends the loop.
    data = nl == std::string_view::npos ? std::string_view{} : data.substr(nl + 1);
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') {
      continue;
    }
    // An empty value leaves the field empty, so a later line can still fill it.
    if (u.ExecStart.empty()) {
      if (auto v = directiveValue(line, "ExecStart")) {
        u.ExecStart = std::move(*v);
      }
    }
    if (u.User.empty()) {
      if (auto v = directiveValue(line, "User")) {
        u.User = std::move(*v);
      }
    }
  }
  return u;
}

std::optional<std::string> directiveValue(std::string_view line, std::string_view key) {
  if (!line.starts_with(key)) {
    return std::nullopt;
  }
  std::string_view rest = line.substr(key.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) {
    rest.remove_prefix(1);
  }
  if (rest.empty() || rest.front() != '=') {
    return std::nullopt;
  }
  // Only the first "=" separates, so "ExecStart=/bin/app ssh --port=22" keeps its "--port=22".
  return std::string(base::TrimSpace(rest.substr(1)));
}

std::string SubcommandFrom(std::string_view command_line) {
  auto f = fields(command_line);
  // Field 0 is the program. A flag ahead of the subcommand, as in "app -v ssh", therefore yields
  // empty.
  if (f.size() >= 2 && (f[1] == "ssh" || f[1] == "tcp" || f[1] == "http")) {
    return std::string(f[1]);
  }
  return {};
}

int ExtractFlagInt(std::string_view command_line, std::string_view flag, int def) {
  auto f = fields(command_line);
  for (std::size_t i = 0; i < f.size(); i++) {
    std::string_view field = f[i];
    // The size test keeps the index in range, and the "=" test stops "--portal=1" from matching
    // "--port". The first match decides: "--port=x --port=80" gives def.
    if (field.size() > flag.size() && field.starts_with(flag) && field[flag.size()] == '=') {
      return parsePortOrDefault(field.substr(flag.size() + 1), def);
    }
    if (field == flag && i + 1 < f.size()) {
      return parsePortOrDefault(f[i + 1], def);
    }
  }
  return def;
}

int parsePortOrDefault(std::string_view text, int def) {
  // from_chars takes a minus but no plus, so the plus is stripped by hand.
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    // "+-5" is no number.
    if (!digits.empty() && digits.front() == '-') {
      return def;
    }
  }
  long long n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The end check rejects trailing text such as "80a"; a number too large for long long shows up
  // in ec.
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
    return def;
  }
  if (n < 1 || n > 65535) {
    return def;
  }
  return static_cast<int>(n);
}

}  // namespace diag
