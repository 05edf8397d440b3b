/*
 * Tests the install, uninstall and list commands at two levels. Table tests call the name check,
 * the quoting functions, the dry-run parser and the passwd lookup directly. The InstallCommand
 * tests run the real executable with dir_ standing in for the system unit directory, then compare
 * exit status, output and the files left behind. The last part closes the loop on quoting:
 * arguments full of special characters are installed, systemd-analyze parses the unit, and its
 * dump is decoded and compared with what was typed.
 */
#include "cli/install.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/tunnel_process.h"

namespace cli {
namespace {

using testing_support::PrivateUnitDir;
using testing_support::ProcessOptions;
using testing_support::RunProcess;
using testing_support::RunTunnel;
using testing_support::SlurpFile;
using testing_support::TempDir;

TEST(ValidUnitName, Cases) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The limit of 32 is inclusive. "." and "-x" may pass because the file name puts "tunnel-" in
  // front, so neither ends up as a special path or an option.
  const Case cases[] = {
      {"ssh", true},
      {"my-web_1.0", true},
      {".", true},
      {"-x", true},
      {std::string(32, 'a'), true},
      {std::string(33, 'a'), false},
      {"", false},
      {"My", false},
      {"a b", false},
      {"a/b", false},
      {"caf\xC3\xA9", false},
      {"a\n", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(validUnitName(tc.name), tc.ok);
  }
}

TEST(ShellQuote, Cases) {
  struct Case {
    std::string_view in, want;
  };
  // Words made of harmless characters stay bare, others go in single quotes. An empty argument
  // becomes '' because it would otherwise vanish from the line. A single quote can't be escaped
  // inside single quotes, so the quoted part is closed, \' added and a new part opened: it's
  // becomes 'it'\''s'.
  const Case cases[] = {
      {"", "''"},
      {"--port=2222", "--port=2222"},
      {"/srv/app:8080", "/srv/app:8080"},
      {"my site", "'my site'"},
      {"it's", "'it'\\''s'"},
      {"a\"b", "'a\"b'"},
      {"$HOME", "'$HOME'"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'"},
      {"a\\b", "'a\\b'"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(shellQuote(tc.in), tc.want);
  }
}

// systemd reads escapes, %specifiers and $variables inside quotes too, so the
// unit gets its own quoting; for everything else it equals shellQuote.
TEST(SystemdQuote, Cases) {
  struct Case {
    std::string_view in;
    std::optional<std::string_view> want;  // nullopt: refused
  };
  // "%" and "$" are doubled, which systemd reads back as one character. Control characters become
  // escapes, since a raw newline would end the ExecStart line. Bytes that are not UTF-8 are
  // refused instead of being altered.
  const Case cases[] = {
      {"", "''"},
      {"--port=2222", "--port=2222"},
      {"my site", "'my site'"},
      {"it's", "'it'\\''s'"},
      {"50%", "'50%%'"},
      {"$HOME", "'$$HOME'"},
      {"a\\b", "'a\\\\b'"},
      {"two\nlines", "'two\\nlines'"},
      {"cr\rtab\t", "'cr\\rtab\\t'"},
      {"\x01\x7f", "'\\x01\\x7f'"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'"},
      {"\xff", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto got = systemdQuote(tc.in);
    // Stops the test on a mismatch, so the dereferences of got and tc.want below are valid.
    ASSERT_EQ(got.has_value(), tc.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *tc.want);
    } else {
      // The text is fixed because the table has one refused input; another one would need its own
      // expected message.
      EXPECT_EQ(got.error().Text(), "argument \"\\xff\" cannot be written to a unit file: not valid UTF-8");
    }
  }
}

TEST(ComposeCommandLine, PathBareArgumentsQuoted) {
  auto got = composeCommandLine("/usr/bin/tunnel", "http", {"3000", "--hostname", "my site", ""});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "/usr/bin/tunnel http 3000 --hostname 'my site' ''");

  EXPECT_EQ(*composeCommandLine("/usr/bin/tunnel", "ssh", {}), "/usr/bin/tunnel ssh");

  // The path is written without quotes, so one that would need quoting or escaping is refused, as
  // is a relative path. Linux adds " (deleted)" to the /proc/self/exe link once the binary has
  // been removed, and that suffix is caught here too.
  for (std::string_view bad :
       {"/opt/my tools/tunnel", "/usr/bin/tunnel (deleted)", "/x/50%/t", "/x/$y/t", "/x\\y", "relative/tunnel"}) {
    SCOPED_TRACE(bad);
    auto r = composeCommandLine(bad, "ssh", {});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Text().starts_with("executable path ")) << r.error().Text();
  }
  // One argument of 1 << 20 = 1048576 bytes makes the line too long. Only the refusal is checked,
  // not its message.
  auto huge = composeCommandLine("/t", "http", {"1", std::string(1 << 20, 'a')});
  EXPECT_FALSE(huge.has_value());
}

TEST(DryRunSubcommand, Cases) {
  struct Case {
    std::string mode;
    std::vector<std::string> args;
    std::string want_err;  // empty: accepted
  };
  // http and tcp take the local port as a positional, so "--port 15432" alone does not satisfy
  // tcp. After "--" the word "--port" is itself a positional and is accepted, which shows that the
  // dry run does not require a number there. Mode names are case-sensitive.
  const Case cases[] = {
      {"ssh", {}, ""},
      {"ssh", {"--port", "2222", "--local=22", "extra"}, ""},
      {"ssh", {"-h"}, "flag: help requested"},
      {"ssh", {"--port", "x"}, "invalid value \"x\" for flag -port: parse error"},
      {"ssh", {"--port"}, "flag needs an argument: -port"},
      {"ssh", {"--bogus"}, "flag provided but not defined: -bogus"},
      {"tcp", {"5432"}, ""},
      {"tcp", {"--port", "15432"}, "tcp needs a local port"},
      {"tcp", {"--", "--port"}, ""},
      {"http", {}, "http needs a local port"},
      {"http", {"3000", "--hostname", "demo"}, ""},
      {"http", {"--hostname", "demo"}, "http needs a local port"},
      {"SSH", {}, "unknown mode \"SSH\" (use ssh, http, or tcp)"},
      {"", {}, "unknown mode \"\" (use ssh, http, or tcp)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("{} {}", tc.mode, fmt::join(tc.args, " ")));
    auto err = dryRunSubcommand(tc.mode, tc.args);
    // A success has empty text, so accepted cases compare against "" without a separate branch.
    EXPECT_EQ(err.Text(), tc.want_err);
  }
}

TEST(UserNameFromPasswd, Cases) {
  // Uid 1001 appears twice and the first entry wins. bob's uid and gid differ, so a lookup by the
  // wrong field would miss him. The last line has no newline at its end.
  const std::string passwd =
      "root:x:0:0:root:/root:/bin/bash\n"
      "star:*:1000:1000::/home/star:/bin/sh\n"
      "alice:x:1001:1001::/home/alice:/bin/sh\n"
      "bob:x:1002:1001::/home/bob:/bin/sh\n"
      "alice2:x:1001:1001::/home/alice2:/bin/sh";
  struct Case {
    unsigned uid;
    std::string want;  // or the error text
    bool ok;
  };
  const Case cases[] = {
      {1001, "alice", true},
      {1002, "bob", true},
      {1000, "could not find user for uid 1000", false},  // password field not x
      {42, "could not find user for uid 42", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.uid);
    auto got = userNameFromPasswd(passwd, tc.uid);
    ASSERT_EQ(got.has_value(), tc.ok);
    EXPECT_EQ(got ? *got : got.error().Text(), tc.want);
  }
}

// ---- The executable, with a private directory over /etc/systemd/system ----

class InstallCommand : public testing_support::PrivateUnitDirTest {
 protected:
  // Runs tunnel with args where dir_ is /etc/systemd/system.
  testing_support::ProcessResult run(const std::vector<std::string>& args,
                                     std::map<std::string, std::optional<std::string>> env = {},
                                     std::vector<std::string> as_user = {}, const std::string& passwd = "") {
    ProcessOptions o;
    o.env = std::move(env);
    o.prefix = PrivateUnitDir(dir_.Str(), passwd);
    // as_user follows the directory setup, so a user switch or a limit given there applies to
    // tunnel and not to the setup before it.
    o.prefix.insert(o.prefix.end(), as_user.begin(), as_user.end());
    return RunTunnel(args, o);
  }

  std::string unit(const std::string& name) const { return SlurpFile(dir_.Join("tunnel-" + name + ".service")); }

  // Resolves symbolic links, because the unit is expected to hold the resolved path. canonical
  // throws if the binary does not exist.
  std::string exe() const { return std::filesystem::canonical(testing_support::kTunnelBin); }

  // gtest builds a new fixture object for each test, so units written by one test are not seen by
  // another.
  TempDir dir_;
};

TEST_F(InstallCommand, RefusedBeforeWritingAnything) {
  struct Case {
    std::vector<std::string> args;
    std::string want_err;
  };
  // Covers the refusals in stages: too few arguments, a bad name, arguments the subcommand would
  // reject, and finally text that can't be quoted. Dry-run errors get the prefix "invalid
  // subcommand args: ", quoting errors do not.
  const Case cases[] = {
      {{"install"}, "usage: tunnel install <name> ssh|http|tcp <args...>"},
      {{"install", "x"}, "usage: tunnel install <name> ssh|http|tcp <args...>"},
      {{"install", "Bad", "ssh"}, "invalid name \"Bad\" (use [a-z0-9._-], <=32 chars)"},
      {{"install", std::string(33, 'a'), "ssh"},
       fmt::format("invalid name \"{}\" (use [a-z0-9._-], <=32 chars)", std::string(33, 'a'))},
      {{"install", "x", "SSH"}, "invalid subcommand args: unknown mode \"SSH\" (use ssh, http, or tcp)"},
      {{"install", "x", "http"}, "invalid subcommand args: http needs a local port"},
      {{"install", "x", "ssh", "-h"}, "invalid subcommand args: flag: help requested"},
      {{"install", "x", "ssh", "--nope"}, "invalid subcommand args: flag provided but not defined: -nope"},
      {{"install", "x", "http", "3000", "bad\xff"},
       "argument \"bad\\xff\" cannot be written to a unit file: not valid UTF-8"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(tc.args, " ")));
    auto r = run(tc.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tunnel: " + tc.want_err + "\n");
  }
  // Checked once after the loop, since a file left by any of the cases would still be here.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Str()));
}

TEST_F(InstallCommand, WritesTheUnitAndPrintsTheNextSteps) {
  auto r = run({"install", "web", "http", "3000", "--hostname", "demo", "my site", ""});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string path = "/etc/systemd/system/tunnel-web.service";
  EXPECT_EQ(r.out, "\u2713 wrote " + path +
                       "\n"
                       "\nEnable + start with:\n"
                       "  sudo systemctl daemon-reload\n"
                       "  sudo systemctl enable --now tunnel-web\n"
                       "\nLogs:\n  sudo journalctl -u tunnel-web -f\n"
                       "\nRemove with:\n  sudo tunnel uninstall web\n");
  EXPECT_EQ(r.err, "");
  // The whole file is compared, so a change to a setting, its order or a blank line in the
  // template has to be repeated here. The empty last argument must survive as ''.
  EXPECT_EQ(unit("web"),
            "[Unit]\n"
            "Description=glimmerwharf persistent tunnel (web)\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "User=root\n"
            "ExecStart=" +
                exe() +
                " http 3000 --hostname demo 'my site' ''\n"
                "Restart=always\n"
                "RestartSec=5s\n"
                "NoNewPrivileges=true\n"
                "ProtectSystem=strict\n"
                "ProtectHome=read-only\n"
                "PrivateTmp=true\n"
                "\n"
                "[Install]\n"
                "WantedBy=multi-user.target\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Join("tunnel-web.service").c_str(), &st), 0);
  // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison, not just the
  // permissions.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(InstallCommand, NewFilesAre0644WhateverTheUmaskAndOverwritesKeepTheirMode) {
  ProcessOptions o;
  // The shell sets the umask and then becomes the rest of the command through exec. The final "sh"
  // fills $0; without it the first word of the real command would be lost from "$@". Creating a
  // file with mode 0644 under umask 077 would give 0600, so the expected 0644 needs an explicit
  // mode change.
  o.prefix = {"/bin/sh", "-c", "umask 077; exec \"$@\"", "sh"};
  auto inner = PrivateUnitDir(dir_.Str());
  o.prefix.insert(o.prefix.end(), inner.begin(), inner.end());
  auto r = RunTunnel({"install", "x", "ssh"}, o);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string file = dir_.Join("tunnel-x.service");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_NE(unit("x").find("ExecStart=" + exe() + " ssh\n"), std::string::npos);

  // 0600 differs from the mode of a new file, so finding it again after the second install shows
  // that the mode was carried over while the content changed.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  r = run({"install", "x", "ssh", "--port", "2222"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(unit("x").find("ExecStart=" + exe() + " ssh --port 2222\n"), std::string::npos);
}

TEST_F(InstallCommand, ServiceUser) {
  // Under sudo the invoking user runs the service.
  auto r = run({"install", "a", "ssh"}, {{"SUDO_USER", "alice"}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(unit("a").find("\nUser=alice\n"), std::string::npos);

  // A user name that would break the unit file is refused.
  r = run({"install", "b", "ssh"}, {{"SUDO_USER", "alice\nExecStartPre=/bin/evil"}});
  EXPECT_EQ(r.code, 1);
  // The newline shows as \n in the message, which keeps the error on one line.
  EXPECT_EQ(r.err, "tunnel: invalid user name \"alice\\nExecStartPre=/bin/evil\" for the unit file\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("tunnel-b.service")));

  // An ordinary user is looked up in /etc/passwd; only entries with an x
  // password field match.
  TempDir etc;
  etc.Write("passwd",
            "root:x:0:0:root:/root:/bin/bash\n"
            "starred:*:4242:4242::/:/bin/sh\n"
            "svc:x:4343:4343::/:/bin/sh\n");
  ::chmod(etc.Join("passwd").c_str(), 0644);
  ::chmod(dir_.Str().c_str(), 0777);  // writable for the ordinary users below
  // No SUDO_USER is passed, so the name has to come from the process's own uid: 4343 is svc in the
  // file above.
  r = run({"install", "c", "ssh"}, {}, {"setpriv", "--reuid=4343", "--regid=4343", "--clear-groups"},
          etc.Join("passwd"));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(unit("c").find("\nUser=svc\n"), std::string::npos);

  // Uid 4242 does have an entry, but its password field is "*", so it is reported as not found and
  // no unit is written.
  r = run({"install", "d", "ssh"}, {}, {"setpriv", "--reuid=4242", "--regid=4242", "--clear-groups"},
          etc.Join("passwd"));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "tunnel: could not find user for uid 4242\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("tunnel-d.service")));
}

// A write that fails half-way (here the file size limit stands in for a full
// disk) leaves the installed unit exactly as it was, and no stray file.
TEST_F(InstallCommand, FailedRewriteKeepsTheOldUnit) {
  const std::string file = dir_.Join("tunnel-x.service");
  // A unit with known content and an unusual mode, so that a change to either one shows after the
  // failed install.
  dir_.Write("tunnel-x.service", "old unit\n");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  // dash counts the limit in blocks of 512 bytes; the new unit is larger.
  auto r = run({"install", "x", "http", "3000", "--hostname", std::string(4000, 'h')}, {},
               {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 2; exec \"$@\"", "sh"});
  // The limit is 2 * 512 = 1024 bytes and the hostname alone takes 4000. Going over it normally
  // kills the process with SIGXFSZ; with that signal ignored the write fails instead, and tunnel
  // can report the error and tidy up.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "tunnel: write /etc/systemd/system/tunnel-x.service: File too large\n");
  EXPECT_EQ(unit("x"), "old unit\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Lists the whole directory, because a leftover temporary file could have any name.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir_.Str())) {
    left.push_back(e.path().filename());
  }
  EXPECT_EQ(left, std::vector<std::string>{"tunnel-x.service"});
}

TEST_F(InstallCommand, UnwritableDirectory) {
  ::chmod(dir_.Str().c_str(), 0755);
  // With mode 0755 only the directory's owner may create files, so uid 65534 is refused when the
  // file is opened. The path appears twice in the message, once for the write and once for the
  // open inside it.
  auto r = run({"install", "x", "ssh"}, {}, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(r.code, 1);
  const std::string path = "/etc/systemd/system/tunnel-x.service";
  EXPECT_EQ(r.err, fmt::format("tunnel: write {0}: open {0}: Permission denied\n", path));
  EXPECT_EQ(r.out, "");
}

TEST_F(InstallCommand, UninstallOnlyPrints) {
  auto r = run({"uninstall", "x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "tunnel: no such unit: /etc/systemd/system/tunnel-x.service\n");

  r = run({"uninstall"});
  EXPECT_EQ(r.err, "tunnel: usage: tunnel uninstall <name>\n");
  // Reported as an invalid name, not as a missing unit, although no such unit exists either.
  r = run({"uninstall", "X/y"});
  EXPECT_EQ(r.err, "tunnel: invalid name \"X/y\"\n");

  dir_.Write("tunnel-x.service", "[Unit]\n");
  r = run({"uninstall", "x", "ignored"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Stop + disable + remove unit at /etc/systemd/system/tunnel-x.service. Run:\n\n"
            "  sudo systemctl disable --now tunnel-x\n"
            "  sudo rm /etc/systemd/system/tunnel-x.service\n"
            "  sudo systemctl daemon-reload\n");
  // The printed commands are left for the user to run, so the unit must still be there.
  EXPECT_TRUE(std::filesystem::exists(dir_.Join("tunnel-x.service")));
}

// ---- systemd reads back exactly what was typed ----

// Decodes the "Command Line:" of a unit dump: words separated by blanks,
// either bare or in double quotes with backslash escapes.
std::vector<std::string> parseDumpCommandLine(std::string_view s) {
  std::vector<std::string> words;
  std::size_t i = 0;
  // Each pass starts at a blank or at the start of a word. A quoted word is pushed even when
  // empty, so `a "" "b c"` gives three words: a, an empty one and b c.
  while (i < s.size()) {
    if (s[i] == ' ') {
      i++;
      continue;
    }
    std::string w;
    if (s[i] != '"') {
      while (i < s.size() && s[i] != ' ') {
        w += s[i++];
      }
      words.push_back(w);
      continue;
    }
    i++;
    while (i < s.size() && s[i] != '"') {
      // A backslash that ends the input has nothing to escape and is kept as it is.
      if (s[i] != '\\' || i + 1 >= s.size()) {
        w += s[i++];
        continue;
      }
      char e = s[i + 1];
      i += 2;
      switch (e) {
        case 'n': w += '\n'; break;
        case 't': w += '\t'; break;
        case 'r': w += '\r'; break;
        case 'a': w += '\a'; break;
        case 'b': w += '\b'; break;
        case 'f': w += '\f'; break;
        case 'v': w += '\v'; break;
        case 'x':
          // i already points past the "x", so the two hex digits start at i.
          w += static_cast<char>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16));
          i += 2;
          break;
        default:
          if (e >= '0' && e <= '7') {
            // Here e is itself the first of three octal digits, so the number starts at i - 1 and
            // two more digits are skipped afterwards. \033 gives 3 * 8 + 3 = 27.
            w += static_cast<char>(std::stoi(std::string(s.substr(i - 1, 3)), nullptr, 8));
            i += 2;
          } else {
            // Any other escaped character stands for itself, which covers \" and \\.
            w += e;
          }
      }
    }
    i++;  // closing quote
    words.push_back(w);
  }
  return words;
}

// What systemd does to an argument when it starts the command: "$$" becomes
// "$"; any other variable reference would be expanded, which we flag.
std::optional<std::string> expandAtStart(const std::string& arg) {
  std::string out;
  for (std::size_t i = 0; i < arg.size(); i++) {
    if (arg[i] != '$') {
      out += arg[i];
      continue;
    }
    // Both dollars are consumed together, so "$$HOME" gives "$HOME" and the remaining text is not
    // taken for a variable. "$$$$" gives "$$".
    if (i + 1 < arg.size() && arg[i + 1] == '$') {
      out += '$';
      i++;
      continue;
    }
    // A dollar before a letter, "_" or "{" would start a variable, so it yields nullopt. Before
    // anything else, or at the end, it is kept.
    if (i + 1 < arg.size() &&
        (std::isalpha(static_cast<unsigned char>(arg[i + 1])) || arg[i + 1] == '_' || arg[i + 1] == '{')) {
      return std::nullopt;
    }
    out += '$';
  }
  return out;
}

TEST_F(InstallCommand, SystemdReadsBackTheArgumentsTyped) {
  if (RunProcess({"systemd-analyze", "--version"}, {}).code != 0) {
    GTEST_SKIP() << "systemd-analyze is not available";
  }
  // Each entry is text that a quoting step could damage: quotes, specifiers, variables,
  // backslashes, control characters, a lone semicolon, a leading "#", an empty word and repeated
  // or trailing blanks.
  const std::vector<std::string> typed = {
      "3000",         "--hostname", "my site",     "it's",        "say \"hi\"", "",           "50%",       "%n",
      "$HOME",        "${USER}",    "$$",          "back\\slash", "\\n",        "two\nlines", "tab\there", "cr\rhere",
      "\x01\x1b\x7f", ";",          "caf\xC3\xA9", "#hash",       "'",          "a b  c ",
  };
  std::vector<std::string> args = {"install", "quoted", "http"};
  args.insert(args.end(), typed.begin(), typed.end());
  auto r = run(args);
  ASSERT_EQ(r.code, 0) << r.err;

  ProcessOptions o;
  // At debug level verify dumps the units it loads, and the "Command Line:" text read below comes
  // from that dump. Colours are turned off so that no terminal codes get into it.
  o.env["SYSTEMD_LOG_LEVEL"] = "debug";
  o.env["SYSTEMD_COLORS"] = "0";
  auto v = RunProcess({"systemd-analyze", "verify", "--man=no", dir_.Join("tunnel-quoted.service")}, o);
  ASSERT_EQ(v.code, 0) << v.err << v.out;
  // An unknown escape is just a warning to systemd, so the exit status alone would not reveal it.
  EXPECT_EQ(v.err.find("Ignoring unknown escape"), std::string::npos) << v.err;
  auto at = v.out.find("Command Line: ");
  ASSERT_NE(at, std::string::npos) << v.out;
  auto end = v.out.find('\n', at);
  // 14 is the length of "Command Line: ", so the view runs from the first word up to the end of
  // that line.
  auto words = parseDumpCommandLine(std::string_view(v.out).substr(at + 14, end - at - 14));

  std::vector<std::string> want = {exe(), "http"};
  want.insert(want.end(), typed.begin(), typed.end());
  // Must stop the test on a mismatch, since the loop indexes words by the positions of want.
  ASSERT_EQ(words.size(), want.size()) << v.out.substr(at, end - at);
  for (std::size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE(want[i]);
    // Two layers are undone in turn: the dump's own quoting above, then the doubled dollars here.
    // A typed $HOME is written as $$HOME, comes back so in the dump, and ends as $HOME.
    auto started = expandAtStart(words[i]);
    ASSERT_TRUE(started.has_value()) << "systemd would expand " << words[i];
    EXPECT_EQ(*started, want[i]);
  }

  // The unit list reads the same unit back: name, subcommand and ports.
  ProcessOptions lo;
  lo.prefix = PrivateUnitDir(dir_.Str());
  // No programs can be found through this PATH, and the second column is expected to show "?".
  lo.env["PATH"] = "/nonexistent";
  auto l = RunTunnel({"list"}, lo);
  ASSERT_EQ(l.code, 0) << l.err;
  // Compares just the start of the line, up to the first argument, as the rest holds the special
  // characters.
  EXPECT_TRUE(l.out.starts_with("tunnel-quoted        ?          " + exe() + " http 3000 ")) << l.out;
}

TEST_F(InstallCommand, ListReadsBackPorts) {
  ASSERT_EQ(run({"install", "pinned", "ssh", "--port", "2201", "--local=2022"}).code, 0);
  ASSERT_EQ(run({"install", "plain", "ssh"}).code, 0);
  ASSERT_EQ(run({"install", "db", "tcp", "5432", "--port", "15432"}).code, 0);
  ProcessOptions lo;
  lo.prefix = PrivateUnitDir(dir_.Str());
  lo.env["PATH"] = "/nonexistent";
  auto l = RunTunnel({"list"}, lo);
  ASSERT_EQ(l.code, 0) << l.err;
  // The units come back sorted by name, not in the order installed, and arguments keep the form
  // typed, such as "--local=2022". The name column is 20 wide plus a blank: "tunnel-db" has 9
  // characters and is followed by 12 spaces.
  EXPECT_EQ(l.out, fmt::format("tunnel-db            ?          {0} tcp 5432 --port 15432\n"
                               "tunnel-pinned        ?          {0} ssh --port 2201 --local=2022\n"
                               "tunnel-plain         ?          {0} ssh\n",
                               exe()));
}

}  // namespace
}  // namespace cli
