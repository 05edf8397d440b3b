/*
 * Table-driven checks of how a systemd unit's text becomes the values a diagnosis needs, followed
 * by tests that list real files from a temporary directory. The tables go from a single directive
 * line to whole unit texts, then to the subcommand and ports derived from ExecStart, and the
 * listing tests run file content through to those same derived values. Each table row stands
 * alone, and its input is put into the failure trace so that a failing row can be told apart.
 */
#include "diag/unit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace diag {
namespace {

namespace fs = std::filesystem;

using testing_support::TempDir;

TEST(DirectiveValue, Cases) {
  struct Case {
    std::string_view line, key;
    std::optional<std::string> want;
  };
  // The optional separates a directive that is present but empty from one that is absent:
  // "ExecStart=" gives "", while "ExecStart /x" gives nullopt. The key must match whole and in
  // exact case, so neither ExecStartPre nor XUser passes for a shorter key. Only the first =
  // splits the line, which is why "User=a=b" yields "a=b".
  const Case cases[] = {
      {"ExecStart=/x ssh", "ExecStart", "/x ssh"},
      {"ExecStart \t = /x ssh  ", "ExecStart", "/x ssh"},
      {"ExecStart=", "ExecStart", ""},
      {"ExecStart=   ", "ExecStart", ""},
      {"ExecStartPre=/bin/true", "ExecStart", std::nullopt},
      {"execstart=/x", "ExecStart", std::nullopt},
      {"ExecStart /x", "ExecStart", std::nullopt},
      {"ExecStart", "ExecStart", std::nullopt},
      {"User=a=b", "User", "a=b"},
      {"XUser=a", "User", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    EXPECT_EQ(directiveValue(tc.line, tc.key), tc.want);
  }
}

TEST(ParseSystemdUnit, Cases) {
  struct Case {
    const char* name;
    std::string text;
    std::string exec, user;
  };
  // An empty value does not claim the directive, so a later non-empty one still counts; after
  // that, repeats are ignored. The binary row passes its length, 12, because the text starts with
  // a NUL byte and would otherwise be cut to nothing.
  const Case cases[] = {
      {"indented, blanks around =", "[Service]\n   ExecStart =  /usr/bin/tunnel ssh --port 2200   \n",
       "/usr/bin/tunnel ssh --port 2200", ""},
      {"empty value, later one wins", "ExecStart=\nExecStart=/x tcp 80 --port=9000\n", "/x tcp 80 --port=9000", ""},
      {"first non-empty wins", "ExecStart=/a ssh\nExecStart=/b http 1\nUser=u1\nUser=u2\n", "/a ssh", "u1"},
      {"comments, lower case and Pre are ignored",
       "#ExecStart=/c ssh\n; ExecStart=/d ssh\nexecstart=/e ssh\nExecStartPre=/f ssh\n"
       "ExecStart=/g ssh\n",
       "/g ssh", ""},
      {"CRLF lines and any section", "[Install]\r\nUser=root\r\nExecStart=/h http 3000\r\n", "/h http 3000", "root"},
      {"continuation lines are not joined", "ExecStart=/i ssh \\\n  --port 2201\n", "/i ssh \\", ""},
      {"binary junk", std::string("\0\xff\xfe\nUser=\x80x\n", 12), "", "\x80x"},
      {"no directives", "[Unit]\nDescription=x\n", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Unit u = ParseSystemdUnit(tc.text);
    EXPECT_EQ(u.ExecStart, tc.exec);
    EXPECT_EQ(u.User, tc.user);
    // Text alone cannot tell where a unit came from, so name and path stay empty here; they are
    // filled when a directory is listed.
    EXPECT_EQ(u.Name, "");
    EXPECT_EQ(u.Path, "");
  }
}

TEST(UnitDerivedValues, Cases) {
  struct Case {
    std::string_view exec;
    std::string sub;
    int public_port, local_port;
  };
  // A bad port falls back to the subcommand's default: 2222 for ssh, 0 for tcp. The first --port
  // decides even when it is invalid, so "--port abc --port 2400" gives 2222 and not 2400. Words
  // are split at blanks with no regard for a path containing one: in "/opt/my tunnel/tunnel ssh"
  // the second word is "tunnel/tunnel", which is no known subcommand, so everything stays empty or
  // 0.
  const Case cases[] = {
      {"/usr/bin/tunnel ssh", "ssh", 2222, 22},
      {"/usr/bin/tunnel ssh --port 2200", "ssh", 2200, 22},
      {"/usr/bin/tunnel ssh --port=2201 --local=2022", "ssh", 2201, 2022},
      {"/usr/bin/tunnel ssh --port 0", "ssh", 2222, 22},
      {"/usr/bin/tunnel ssh --port 70000", "ssh", 2222, 22},
      {"/usr/bin/tunnel ssh --port abc", "ssh", 2222, 22},
      {"/usr/bin/tunnel ssh --port 2300 --port 2400", "ssh", 2300, 22},
      {"/usr/bin/tunnel ssh --port abc --port 2400", "ssh", 2222, 22},
      {"/usr/bin/tunnel ssh --local 2022 --port", "ssh", 2222, 2022},
      {"/usr/bin/tunnel ssh -port 2300", "ssh", 2222, 22},
      {"/usr/bin/tunnel\tssh\t--port\t2300", "ssh", 2300, 22},
      {"/usr/bin/tunnel tcp 5432 --port 15432", "tcp", 15432, 0},
      {"/usr/bin/tunnel tcp 5432", "tcp", 0, 0},
      {"/usr/bin/tunnel http 3000 --port 80", "http", 0, 0},
      {"/usr/bin/tunnel", "", 0, 0},
      {"/usr/bin/tunnel SSH --port 2300", "", 0, 0},
      {"/opt/my tunnel/tunnel ssh --port 2300", "", 0, 0},
      {"", "", 0, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.exec);
    Unit u;
    u.ExecStart = std::string(tc.exec);
    EXPECT_EQ(u.Subcommand(), tc.sub);
    EXPECT_EQ(u.PublicPort(), tc.public_port);
    EXPECT_EQ(u.LocalSSHPort(), tc.local_port);
  }
}

TEST(ParsePortOrDefault, Cases) {
  struct Case {
    std::string_view text;
    int want;
  };
  // The fallback 7 appears as no row's valid input, so a 7 can only mean rejection. One leading
  // plus and leading zeros are accepted, with 080 read as decimal 80. The last row exceeds 64 bits
  // and must be rejected, not wrapped into range.
  const Case cases[] = {
      {"1", 1},     {"65535", 65535}, {"+80", 80}, {"080", 80}, {"0", 7},
      {"65536", 7}, {"-1", 7},        {"", 7},     {"+", 7},    {"+-5", 7},
      {" 80", 7},   {"80 ", 7},       {"8o", 7},   {"1e3", 7},  {"99999999999999999999", 7},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(parsePortOrDefault(tc.text, 7), tc.want);
  }
}

TEST(ListUnitsInDir, PicksTunnelServiceFilesSortedByName) {
  TempDir dir;
  dir.Write("tunnel-b.service", "ExecStart=/x http 3000\nUser=bob\n");
  dir.Write("tunnel-a.service", "ExecStart=/x ssh --port 2201\n");
  dir.Write("other.service", "ExecStart=/x ssh\n");
  dir.Write("tunnel-x.conf", "ExecStart=/x ssh\n");
  dir.Write("tunnel-.service", "");
  fs::create_directory(dir.Str() + "/tunnel-d.service");
  // Entries that cannot be read are left out without a word.
  fs::create_symlink(dir.Str() + "/missing", dir.Str() + "/tunnel-dangling.service");
  fs::create_directory_symlink(dir.Str() + "/tunnel-d.service", dir.Str() + "/tunnel-dirlink.service");
  // A link to a readable file counts as a file.
  fs::create_symlink(dir.Str() + "/tunnel-b.service", dir.Str() + "/tunnel-link.service");
  // A FIFO must not hang the listing.
  ASSERT_EQ(::mkfifo((dir.Str() + "/tunnel-fifo.service").c_str(), 0644), 0);

  // The trailing slash is deliberate: the Path expected below has a single slash between directory
  // and file name.
  auto got = ListUnitsInDir(dir.Str() + "/");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  std::vector<std::string> names;
  for (const auto& u : *got) {
    names.push_back(u.Name);
  }
  // The indexes used below rely on this order. The bare "tunnel-" sorts first, being a prefix of
  // the others, and its empty file still makes a unit, as does the FIFO.
  EXPECT_EQ(names, (std::vector<std::string>{"tunnel-", "tunnel-a", "tunnel-b", "tunnel-fifo", "tunnel-link"}));
  const Unit& a = (*got)[1];
  EXPECT_EQ(a.Path, dir.Str() + "/tunnel-a.service");
  EXPECT_EQ(a.ExecStart, "/x ssh --port 2201");
  EXPECT_EQ(a.PublicPort(), 2201);
  const Unit& b = (*got)[2];
  EXPECT_EQ(b.User, "bob");
  EXPECT_EQ(b.Subcommand(), "http");
  EXPECT_EQ((*got)[4].ExecStart, "/x http 3000");
}

TEST(ListUnitsInDir, ReadsOnlyTheFirstMiB) {
  TempDir dir;
  std::string early = "ExecStart=/x ssh --port 2201\n" + std::string(2 << 20, '#') + "\nUser=late\n";
  // Exactly 1 MiB of blanks, so the ExecStart line begins just past the limit and must not be
  // seen. The unit is still listed, only with an empty ExecStart.
  std::string late(1 << 20, ' ');
  late += "\nExecStart=/x ssh\n";
  dir.Write("tunnel-early.service", early);
  dir.Write("tunnel-late.service", late);
  auto got = ListUnitsInDir(dir.Str());
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ExecStart, "/x ssh --port 2201");
  EXPECT_EQ((*got)[0].User, "");
  EXPECT_EQ((*got)[1].ExecStart, "");
}

TEST(ListUnitsInDir, EmptyAndMissingDirectories) {
  TempDir dir;
  auto empty = ListUnitsInDir(dir.Str());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  auto missing = ListUnitsInDir(dir.Str() + "/nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open " + dir.Str() + "/nope: No such file or directory");
  // The error stays matchable by kind, so callers need not compare its text.
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
}

}  // namespace
}  // namespace diag
