// `tunnel install` / `tunnel uninstall`: systemd units for quick tunnels.
#include "cli/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/file.h"
#include "base/text.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "config/read_file.h"

namespace cli {
namespace {

// Bytes that both shellQuote and systemdQuote leave bare. Blanks, quotes, backslash, % and $ are
// absent, so a word made only of these reads the same in a shell and in a unit file: --port=2222
// qualifies, a*b does not.
bool safeShellChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '/' || c == ':' || c == '=';
}

// For the name web this gives /etc/systemd/system/tunnel-web.service. runInstall and runUninstall
// check the name with validUnitName first; it admits no slash, so the path stays directly inside
// kUnitDir.
std::string unitPath(std::string_view name) { return fmt::format("{}/tunnel-{}.service", kUnitDir, name); }

// The executable's path is written bare, so it must not contain anything that
// systemd would split, unquote, unescape or expand.
base::Error checkExecutablePath(std::string_view exe) {
  bool ok = !exe.empty() && exe.front() == '/' && base::ValidUTF8(exe);
  // Read as unsigned, the bytes of a multi-byte UTF-8 character are 0x80 or more and pass; as
  // signed chars they would be negative and count as blanks.
  for (unsigned char c : exe) {
    if (c <= ' ' || c == 0x7f || c == '"' || c == '\'' || c == '\\' || c == '%' || c == '$') {
      ok = false;
    }
  }
  if (!ok) {
    return base::Errorf("executable path {} cannot be used in a unit file (blank, quote, backslash, % or $)",
                        base::Quote(exe));
  }
  return {};
}

// User= is one line of the unit: a line break would start a new directive.
base::Error checkUserName(std::string_view user) {
  for (unsigned char c : user) {
    // A % is refused because systemd expands specifiers in User= as well.
    if (c <= ' ' || c == 0x7f || c == '%') {
      return base::Errorf("invalid user name {} for the unit file", base::Quote(user));
    }
  }
  return {};
}

// Replaces path as a whole: the text goes to a new file beside it, which is
// synced and then renamed over path, so a write that fails half-way (a full
// disk) leaves the old unit as it was. A new unit gets exactly 0644 whatever
// the umask, so that every user can read it back (`tunnel list`); one that
// existed keeps its permission bits. Failures name path, not the temporary.
base::Error writeFile(const std::string& path, std::string_view data) {
  mode_t mode = 0644;
  struct stat st {};
  // When stat fails, as it does for a new unit, mode stays 0644. The mask drops the file type bits
  // and keeps the permission, setuid, setgid and sticky bits.
  if (::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  }
  // The temporary has to share the directory of path, since rename replaces a file atomically only
  // within one file system.
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  // Hidden, and not ending in .service, so that nothing takes it for a unit.
  std::string tmp = fmt::format("{}/.{}.XXXXXX", dir, file);
  // mkostemp fills in the XXXXXX inside tmp itself, so tmp is the real file name for the rename
  // and unlink below. It creates the file with mode 0600, which is why fchmod has to follow.
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    return base::Wrap(base::FromErrno(errno), fmt::format("open {}", path));
  }
  base::Error err;
  if (::fchmod(fd, mode) != 0) {
    err = base::FromErrno(errno);
  }
  // From here the first error is kept and each later step is skipped once err is set, except
  // close, which has to run in any case to release fd.
  if (!err) {
    err = base::WriteAll(fd, data);
  }
  // Without the sync before the rename, a crash could leave the new name pointing at a file whose
  // data never reached the disk.
  if (!err && ::fsync(fd) != 0) {
    err = base::FromErrno(errno);
  }
  if (::close(fd) != 0 && !err) {
    err = base::FromErrno(errno);
  }
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = base::Wrap(base::FromErrno(errno), "rename");
  }
  // After a successful rename the temporary name is gone; on any failure it still exists and is
  // removed here.
  if (err) {
    ::unlink(tmp.c_str());
  }
  return err;
}

}  // namespace

// The allowed bytes are a subset of safeShellChar, so the name can go into the unit path and the
// printed shell commands without quoting.
bool validUnitName(std::string_view name) {
  if (name.empty() || name.size() > 32) {
    return false;
  }
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) {
      return false;
    }
  }
  return true;
}

// OnError::Return hands a bad flag back to runInstall instead of ending the process. The flag
// names and types must match those in runSSH, runTCP and runHTTP: a flag added only there would be
// rejected at install. Just syntax and types are checked here; port ranges are left to those
// functions.
base::Error dryRunSubcommand(std::string_view mode, const std::vector<std::string>& args) {
  if (mode == "ssh") {
    FlagSet fs("ssh", FlagSet::OnError::Return);
    fs.SetOutput(stderrSink);
    fs.Int("port", 2222, "");
    fs.Int("local", 22, "");
    return fs.Parse(args);
  }
  if (mode == "tcp") {
    FlagSet fs("tcp", FlagSet::OnError::Return);
    fs.SetOutput(stderrSink);
    fs.Int("port", 0, "");
    if (auto err = fs.Parse(args)) {
      return err;
    }
    if (fs.NArg() < 1) {
      return base::New("tcp needs a local port");
    }
    return {};
  }
  if (mode == "http") {
    FlagSet fs("http", FlagSet::OnError::Return);
    fs.SetOutput(stderrSink);
    fs.String("hostname", "", "");
    if (auto err = fs.Parse(args)) {
      return err;
    }
    if (fs.NArg() < 1) {
      return base::New("http needs a local port");
    }
    return {};
  }
  return base::Errorf("unknown mode {} (use ssh, http, or tcp)", base::Quote(mode));
}

std::string shellQuote(std::string_view s) {
  // An empty word has to be written as two quotes, or the shell would see no argument at all.
  if (s.empty()) {
    return "''";
  }
  if (std::all_of(s.begin(), s.end(), safeShellChar)) {
    return std::string(s);
  }
  std::string out = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so the quoted part is closed, an escaped quote
    // added and a new part opened: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

base::Result<std::string> systemdQuote(std::string_view s) {
  if (!base::ValidUTF8(s)) {
    return std::unexpected(
        base::Errorf("argument {} cannot be written to a unit file: not valid UTF-8", base::Quote(s)));
  }
  // Neither an empty string nor a word of bare characters holds anything systemd would expand, so
  // the shell form serves unchanged.
  if (s.empty() || std::all_of(s.begin(), s.end(), safeShellChar)) {
    return shellQuote(s);
  }
  // Inside and outside quotes systemd expands %specifiers and C escapes when
  // it reads the line, and $VARIABLES when it starts the command.
  std::string out = "'";
  // Each special byte is replaced on its own, so 50% $x comes out as '50%% $$x'.
  for (char c : s) {
    switch (c) {
      case '\'': out += "'\\''"; break;
      case '\\': out += "\\\\"; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        // The cast keeps bytes of 0x80 and above out of the control range, so multi-byte
        // characters are copied as they are. Byte 0x07 becomes \x07.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '\'';
  return out;
}

// With exe /usr/local/bin/tunnel, mode tcp and arguments 8080, --port, 9000 the result is
// /usr/local/bin/tunnel tcp 8080 --port 9000. mode is written unquoted; runInstall has by then
// limited it to ssh, tcp or http through dryRunSubcommand.
base::Result<std::string> composeCommandLine(std::string_view exe, std::string_view mode,
                                             const std::vector<std::string>& args) {
  if (auto err = checkExecutablePath(exe)) {
    return std::unexpected(err);
  }
  std::string line = fmt::format("{} {}", exe, mode);
  for (const auto& a : args) {
    auto q = systemdQuote(a);
    if (!q) {
      return std::unexpected(q.error());
    }
    line += ' ';
    line += *q;
  }
  // systemd refuses unit file lines of a mebibyte or more.
  if (line.size() + std::string_view("ExecStart=").size() >= (1 << 20)) {
    // The limit is 1048576 bytes and ExecStart= takes 10, so the longest command accepted is
    // 1048565 bytes.
    return std::unexpected(base::New("command line too long for a unit file"));
  }
  return line;
}

// The three values are inserted as given, so they must be checked beforehand: name by
// validUnitName, user by checkUserName, command by composeCommandLine. Wants= pulls the network
// target in, while After= only sets the order, so both are needed. ProtectHome=read-only still
// lets the service read home directories.
std::string unitText(std::string_view name, std::string_view user, std::string_view command) {
  return fmt::format(
      "[Unit]\n"
      "Description=glimmerwharf persistent tunnel ({})\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "User={}\n"
      "ExecStart={}\n"
      "Restart=always\n"
      "RestartSec=5s\n"
      "NoNewPrivileges=true\n"
      "ProtectSystem=strict\n"
      "ProtectHome=read-only\n"
      "PrivateTmp=true\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      name, user, command);
}

base::Error runInstall(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    return base::New("usage: tunnel install <name> ssh|http|tcp <args...>");
  }
  const std::string& name = args[0];
  if (!validUnitName(name)) {
    return base::Errorf("invalid name {} (use [a-z0-9._-], <=32 chars)", base::Quote(name));
  }
  const std::string& mode = args[1];
  std::vector<std::string> rest(args.begin() + 2, args.end());
  // Mistakes in the arguments surface now, before anything is written, rather than in a service
  // that Restart=always would start again every five seconds.
  if (auto err = dryRunSubcommand(mode, rest)) {
    return base::Wrap(err, "invalid subcommand args");
  }
  std::error_code ec;
  // The link gives the absolute path of the running binary, independent of the working directory
  // and of how the command was typed, as ExecStart= needs.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return base::Wrap(base::FromErrorCode(ec), "locate tunnel binary");
  }
  return runInstallLinux(name, mode, rest, exe.string());
}

base::Error runInstallLinux(const std::string& name, const std::string& mode, const std::vector<std::string>& args,
                            const std::string& exe) {
  // The command is composed before the file is touched, so an argument that cannot be quoted
  // leaves an existing unit unchanged.
  auto command = composeCommandLine(exe, mode, args);
  if (!command) {
    return command.error();
  }
  std::string path = unitPath(name);
  if (auto err = writeUnit(path, *command, name)) {
    return err;
  }
  WriteStdout(
      fmt::format("\u2713 wrote {0}\n"
                  "\nEnable + start with:\n"
                  "  sudo systemctl daemon-reload\n"
                  "  sudo systemctl enable --now tunnel-{1}\n"
                  "\nLogs:\n  sudo journalctl -u tunnel-{1} -f\n"
                  "\nRemove with:\n  sudo tunnel uninstall {1}\n",
                  path, name));
  return {};
}

base::Error writeUnit(const std::string& path, const std::string& command, const std::string& name) {
  std::string user;
  // Under sudo the process has uid 0 and userName would answer root; SUDO_USER names the account
  // that called sudo. An empty value counts as unset.
  if (const char* sudo = std::getenv("SUDO_USER"); sudo != nullptr && *sudo != '\0') {
    user = sudo;
  } else {
    auto u = userName();
    if (!u) {
      return u.error();
    }
    user = std::move(*u);
  }
  // Names from either source pass this check before they reach the template.
  if (auto err = checkUserName(user)) {
    return err;
  }
  if (auto err = writeFile(path, unitText(name, user, command))) {
    return base::Wrap(err, fmt::format("write {}", path));
  }
  return {};
}

base::Result<std::string> userName() {
  unsigned uid = ::getuid();
  if (uid == 0) {
    return std::string("root");
  }
  auto passwd = config::ReadFile("/etc/passwd");
  if (!passwd) {
    return std::unexpected(passwd.error());
  }
  return userNameFromPasswd(*passwd, uid);
}

base::Result<std::string> userNameFromPasswd(std::string_view passwd, unsigned uid) {
  // The colons on both sides make the uid match whole: for uid 100 the needle is :x:100:, which is
  // not found in web:x:1000:1000::/home/web:/bin/sh. For uid 1000 that line matches and yields
  // web, the text before its first colon.
  std::string needle = fmt::format(":x:{}:", uid);
  while (!passwd.empty()) {
    auto nl = passwd.find('\n');
    std::string_view line = passwd.substr(0, nl);
    // A last line without a newline leaves an empty view, which ends the loop.
    passwd = nl == std::string_view::npos ? std::string_view{} : passwd.substr(nl + 1);
    if (line.find(needle) != std::string_view::npos) {
      return std::string(line.substr(0, line.find(':')));
    }
  }
  return std::unexpected(base::Errorf("could not find user for uid {}", uid));
}

base::Error runUninstall(const std::vector<std::string>& args) {
  if (args.empty()) {
    return base::New("usage: tunnel uninstall <name>");
  }
  if (!validUnitName(args[0])) {
    return base::Errorf("invalid name {}", base::Quote(args[0]));
  }
  return runUninstallLinux(args[0]);
}

base::Error runUninstallLinux(const std::string& name) {
  std::string path = unitPath(name);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return base::Errorf("no such unit: {}", path);
  }
  // The printed order matters: systemctl disable reads the [Install] section, so it comes before
  // rm, and daemon-reload comes last so that systemd drops the deleted unit.
  WriteStdout(
      fmt::format("Stop + disable + remove unit at {0}. Run:\n\n"
                  "  sudo systemctl disable --now tunnel-{1}\n"
                  "  sudo rm {0}\n"
                  "  sudo systemctl daemon-reload\n",
                  path, name));
  return {};
}

}  // namespace cli
