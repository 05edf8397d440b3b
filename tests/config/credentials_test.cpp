/*
 * Checks where the credentials file lives, how it is read and written, and which fields must be
 * filled in. The path tests drive CredentialsPath through XDG_CONFIG_HOME and HOME alone, while
 * the file tests share a fixture that points XDG_CONFIG_HOME at a temporary directory and keeps
 * the expected location in path_. Load tests put raw bytes at that location and compare the parsed
 * result or the error text. Save tests go the other way and inspect the bytes, permissions and
 * leftover files on disk. Table rows run under SCOPED_TRACE, so a failure names its row.
 */
#include "config/credentials.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "config_test_env.h"
#include "support/result.h"

namespace config {
namespace {

using config_test::ScopedEnv;
using config_test::SlurpFile;
using config_test::TempDir;

// Spells out every field, so tables stay short and warning-free.
Credentials C(std::string server = "", std::string token = "", std::string apex = "", std::string id = "",
              bool insecure = false) {
  // The braces fill Credentials by position, so the parameters must follow its field order. Four
  // of the five are strings, and swapping two of them would still compile.
  return {std::move(server), std::move(token), std::move(apex), std::move(id), insecure};
}

struct PathCase {
  const char* xdg;   // nullptr: unset
  const char* home;  // nullptr: unset
  const char* want;  // nullptr: the home-dir error
};

TEST(CredentialsPath, FromEnvironment) {
  // An empty variable counts as unset, and a relative XDG value is accepted. Paths are normalised
  // by their text: "/a//b/./c/../" loses the doubled slash and the dot, c cancels against "..",
  // and "/a/b" remains. A leading ".." stays in a relative path but disappears at the root.
  const PathCase cases[] = {
      {"/tmp/cfg/", "/home/u", "/tmp/cfg/tunnel/credentials.yaml"},
      {"", "/home/u", "/home/u/.config/tunnel/credentials.yaml"},
      {nullptr, "/home/u/", "/home/u/.config/tunnel/credentials.yaml"},
      {"cfg", nullptr, "cfg/tunnel/credentials.yaml"},
      {"./cfg/../other", nullptr, "other/tunnel/credentials.yaml"},
      {"../up", nullptr, "../up/tunnel/credentials.yaml"},
      {"/a//b/./c/../", nullptr, "/a/b/tunnel/credentials.yaml"},
      {"/..", nullptr, "/tunnel/credentials.yaml"},
      {nullptr, "/", "/.config/tunnel/credentials.yaml"},
      {nullptr, nullptr, nullptr},
      {"", "", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << "xdg=" << (tc.xdg ? tc.xdg : "(unset)")
                                    << " home=" << (tc.home ? tc.home : "(unset)"));
    ScopedEnv env;
    // Both variables are set or unset for each row, so neither the machine's own environment nor
    // the preceding row can decide the result.
    tc.xdg ? env.Set("XDG_CONFIG_HOME", tc.xdg) : env.Unset("XDG_CONFIG_HOME");
    tc.home ? env.Set("HOME", tc.home) : env.Unset("HOME");
    auto got = CredentialsPath();
    if (tc.want == nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), "credentials: home dir: $HOME is not defined");
      continue;
    }
    // This has to be an ASSERT, because the next line dereferences the result, which is not
    // allowed when it holds an error.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, tc.want);
  }
}

TEST(CredentialsPath, EveryOperationFailsWithoutHome) {
  ScopedEnv env;
  env.Unset("XDG_CONFIG_HOME");
  env.Unset("HOME");
  auto loaded = LoadCredentials();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().Text(), "credentials: home dir: $HOME is not defined");
  // SaveCredentials returns the error itself rather than a result wrapping one, so Text() is
  // called on it directly.
  EXPECT_EQ(SaveCredentials(C("s:1", "t")).Text(), "credentials: home dir: $HOME is not defined");
}

// Each test gets its own configuration directory.
class CredentialsFile : public testing::Test {
 protected:
  void SetUp() override {
    // XDG_CONFIG_HOME takes precedence over HOME, so HOME needs no setting here. path_ is built
    // without CredentialsPath and stops matching if a test changes the variable later.
    env_.Set("XDG_CONFIG_HOME", dir_.Str());
    path_ = dir_.Join("tunnel/credentials.yaml");
  }
  std::string Write(const std::string& data) { return dir_.Write("tunnel/credentials.yaml", data); }
  // Uses lstat so that a symbolic link is reported as itself, not as its target. The mask drops
  // the file type and keeps the permission, setuid, setgid and sticky bits, which lets callers
  // compare with plain values such as 0600. If lstat fails, the test is marked failed and the
  // zeroed struct yields 0.
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  // Members are destroyed in reverse order, so env_ goes before the directory its variable points
  // to.
  TempDir dir_;
  ScopedEnv env_;
  std::string path_;
};

TEST_F(CredentialsFile, MissingFileIsNotConfigured) {
  auto got = LoadCredentials();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), ErrNotConfigured);  // the sentinel itself, unwrapped
  EXPECT_EQ(got.error().Text(), "credentials: not configured \u2014 run `tunnel login` first");
}

TEST_F(CredentialsFile, DirectoryInPlaceOfFileIsAReadError) {
  // Something exists at the path but cannot be read as a file. That must stay distinct from
  // ErrNotConfigured, whose text would send the user to log in again.
  std::filesystem::create_directories(path_);
  auto got = LoadCredentials();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Text().starts_with("credentials: read " + path_ + ": ")) << got.error().Text();
  EXPECT_NE(got.error(), ErrNotConfigured);
}

struct LoadCase {
  const char* name;
  // A std::string with an explicit length can carry the NUL bytes of the "binary" row, which a
  // char pointer would cut short.
  std::string file;
  Credentials want;
  const char* err;  // expected text after "credentials: parse <path>: ", or nullptr
};

TEST_F(CredentialsFile, Load) {
  // Columns count from 1: "token: " takes seven characters, so a bad value after it is reported at
  // column 8. Scalars keep their spelling, so 0x1F loads as that text and not as 31. Unknown keys
  // are ignored, yet repeating one is still an error. In the "binary" row the literal is split
  // after \x7f because the E that follows is a hex digit and would join the escape.
  const LoadCase cases[] = {
      {"all keys",
       "server_addr: t.example.net:7443\ntoken: abc\npublic_host_apex: t.example.net\n"
       "client_id: laptop\ntls_insecure: true\n",
       C("t.example.net:7443", "abc", "t.example.net", "laptop", true), nullptr},
      {"unknown keys ignored", "server_addr: s:1\nextra: 1\nnested: {a: [1, 2]}\ntoken: t\n", C("s:1", "t"), nullptr},
      {"empty file", "", C(), nullptr},
      {"comments only", "# nothing here\n\n", C(), nullptr},
      {"null document", "~\n", C(), nullptr},
      {"scalars become text", "server_addr: 10\ntoken: true\nclient_id: 0x1F\n", C("10", "true", "", "0x1F"), nullptr},
      {"quoted values", "server_addr: 's:1'\ntoken: \"a \\\"b\\\" \\\\c\"\n", C("s:1", "a \"b\" \\c"), nullptr},
      {"yaml 1.1 yes", "tls_insecure: yes\n", C("", "", "", "", true), nullptr},
      {"yaml 1.1 On", "tls_insecure: On\n", C("", "", "", "", true), nullptr},
      {"yaml 1.1 Y", "tls_insecure: Y\n", C("", "", "", "", true), nullptr},
      {"capital TRUE", "tls_insecure: TRUE\n", C("", "", "", "", true), nullptr},
      {"yaml 1.1 OFF", "tls_insecure: OFF\n", C(), nullptr},
      {"only the first document", "token: one\n---\ntoken: two\n", C("", "one"), nullptr},
      {"duplicate key",
       "server_addr: a:1\ntoken: t\nserver_addr: b:2\n",
       {},
       "yaml: line 3, column 1: duplicate key \"server_addr\" (first given at line 1)"},
      {"duplicate unknown key", "x: 1\nx: 2\n", C(),
       "yaml: line 2, column 1: duplicate key \"x\" (first given at line 1)"},
      {"bad boolean",
       "tls_insecure: maybe\n",
       {},
       "yaml: line 1, column 15: tls_insecure: cannot read \"maybe\" as a boolean (use true or false)"},
      {"top level list", "- a\n- b\n", C(), "yaml: line 1, column 1: expected a mapping, found a sequence"},
      {"top level text", "hello\n", C(), "yaml: line 1, column 1: expected a mapping, found a single value"},
      {"text field given a mapping",
       "token: {a: 1}\n",
       {},
       "yaml: line 1, column 8: token: expected text, found a mapping"},
      {"not utf-8", "token: \xff\xfe\n", C(), "yaml: line 1, column 8: invalid UTF-8 (the file must be UTF-8 text)"},
      {"binary",
       std::string("\x7f"
                   "ELF\x02\x01\x01\0\0",
                   9),
       C(), "yaml: line 1, column 1: control character 0x7f is not allowed"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Write(tc.file);
    // The prefix is assembled here because the temporary path is known only at run time. An empty
    // string stands for a load that should succeed.
    const std::string err = tc.err != nullptr ? "credentials: parse " + path_ + ": " + tc.err : "";
    EXPECT_TRUE(testing_support::ResultIs(LoadCredentials(), tc.want, err));
  }
}

TEST_F(CredentialsFile, SyntaxErrorNamesTheLine) {
  Write("server_addr: s:1\ntoken: [unclosed\n");
  auto got = LoadCredentials();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Text().starts_with("credentials: parse " + path_ + ": yaml: line ")) << got.error().Text();
}

struct SaveCase {
  const char* name;
  Credentials in;
  const char* want;  // the file's bytes
};

TEST_F(CredentialsFile, SaveWritesKeysInOrderAndOmitsEmptyOnes) {
  // server_addr and token are written even when empty, while the other keys are left out when
  // empty or false. Saving does not demand complete credentials, as the "nothing set" row shows.
  // Words like yes, 123 or null gain quotes so that they stay text.
  const SaveCase cases[] = {
      {"minimal", C("t.example.net:7443", "abcd1234"), "server_addr: t.example.net:7443\ntoken: abcd1234\n"},
      {"all fields", C("s:1", "tok", "t.example.net", "laptop-1", true),
       "server_addr: s:1\ntoken: tok\npublic_host_apex: t.example.net\nclient_id: laptop-1\ntls_insecure: true\n"},
      {"empty token still written", C("s:1", ""), "server_addr: s:1\ntoken: \"\"\n"},
      {"nothing set", C(), "server_addr: \"\"\ntoken: \"\"\n"},
      {"words that read as other types are quoted", C("yes", "123", "null", "1e3"),
       "server_addr: \"yes\"\ntoken: \"123\"\npublic_host_apex: \"null\"\nclient_id: \"1e3\"\n"},
      {"special characters are escaped", C("a: b", "x\"y\\z\n\t"),
       "server_addr: \"a: b\"\ntoken: \"x\\\"y\\\\z\\n\\t\"\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A returned error converts to true when it is set, so false means the save succeeded.
    ASSERT_FALSE(SaveCredentials(tc.in));
    EXPECT_EQ(SlurpFile(path_), tc.want);
  }
}

TEST_F(CredentialsFile, SaveThenLoadRoundTrips) {
  const std::string awkward[] = {
      "",      "true",   "No",    "~",     "0x1F",  "1_000", "1:30", ".5",     "-",    "-x",        "#x",     "x #y",
      " lead", "trail ", "a: b",  "host:", "[x]",   "{x}",   "'q'",  "\"dq\"", "a\\b", "tab\there", "nl\nnl", "\x01",
      "\x7f",  "üñí ☃",  "*star", "&amp",  "!tag",  "%pct",  "@at",  "`bt`",   "|",    ">",         "? q",    "...",
      "---",   "=",      ",",     "a,b",   "ctl\r", "null",  ".inf", "-.5e-3", "0o17",
  };
  for (const auto& s : awkward) {
    SCOPED_TRACE(testing::Message() << "value: " << testing::PrintToString(s));
    // Puts each string in several positions: "#x" becomes "s#x", "#x", "#x" and "#xx", so it is
    // tried alone, after a letter and before one. For the empty string, the omitted
    // public_host_apex must load back as empty.
    const Credentials in = C("s" + s, s, s, s + "x", true);
    ASSERT_FALSE(SaveCredentials(in));
    auto got = LoadCredentials();
    ASSERT_TRUE(got.has_value()) << got.error().Text() << "\n" << SlurpFile(path_);
    EXPECT_EQ(*got, in) << SlurpFile(path_);
  }
}

TEST_F(CredentialsFile, SaveRefusesTextThatIsNotUTF8) {
  Write("server_addr: old:1\ntoken: old\n");
  auto err = SaveCredentials(C("s:1", "bad\xff"));
  EXPECT_EQ(err.Text(), "credentials: marshal: token: text is not valid UTF-8");
  // The text is rejected before the existing file is replaced, so the old credentials survive byte
  // for byte.
  EXPECT_EQ(SlurpFile(path_), "server_addr: old:1\ntoken: old\n");
}

TEST_F(CredentialsFile, SaveCreatesOwnerOnlyDirectoryAndFile) {
  // The mask belongs to the whole process, so it is restored before the first ASSERT, which could
  // return early and leave it changed for later tests. Under 022 the usual defaults would give
  // 0755 and 0644, so the modes below must come from the save itself.
  const mode_t old = ::umask(022);
  auto err = SaveCredentials(C("s:1", "secret"));
  ::umask(old);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Mode(dir_.Join("tunnel")), 0700u);
  EXPECT_EQ(Mode(path_), 0600u);
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
}

TEST_F(CredentialsFile, SaveKeepsPermissionsOfExistingDirectories) {
  std::filesystem::create_directories(dir_.Join("tunnel"));
  ::chmod(dir_.Join("tunnel").c_str(), 0755);
  ASSERT_FALSE(SaveCredentials(C("s:1", "secret")));
  // The 0700 mode is for a directory that the save creates; one already present keeps its own
  // mode, while the file still gets 0600.
  EXPECT_EQ(Mode(dir_.Join("tunnel")), 0755u);
  EXPECT_EQ(Mode(path_), 0600u);
}

TEST_F(CredentialsFile, SaveReplacesTheWholeFile) {
  // The old content is longer than the new and has extra keys, so leftover bytes or merged fields
  // would show up in the comparison.
  Write("server_addr: old:1\ntoken: old-token-that-is-long\nclient_id: old\ntls_insecure: true\n");
  ::chmod(path_.c_str(), 0644);
  ASSERT_FALSE(SaveCredentials(C("new:2", "t")));
  EXPECT_EQ(SlurpFile(path_), "server_addr: new:2\ntoken: t\n");
  EXPECT_EQ(Mode(path_), 0600u);
}

// A temporary file left behind with loose permissions, or planted as a link,
// must neither expose the token nor redirect the write.
TEST_F(CredentialsFile, StaleTemporaryFileIsNeverReused) {
  // Must match the temporary name used by SaveCredentials, otherwise the leftovers below would not
  // be in its way and the test would prove nothing.
  const std::string tmp = path_ + ".tmp";
  const std::string victim = dir_.Write("victim", "do not touch\n");

  Write("server_addr: old:1\ntoken: old\n");
  dir_.Write("tunnel/credentials.yaml.tmp", "stale contents\n");
  ::chmod(tmp.c_str(), 0666);
  ASSERT_FALSE(SaveCredentials(C("s:1", "secret")));
  EXPECT_EQ(Mode(path_), 0600u);
  EXPECT_EQ(SlurpFile(path_), "server_addr: s:1\ntoken: secret\n");

  // The preceding save has moved its temporary file away, so the name is free; create_symlink
  // would throw if it were still taken.
  std::filesystem::create_symlink(victim, tmp);
  ASSERT_FALSE(SaveCredentials(C("s:2", "secret2")));
  EXPECT_EQ(SlurpFile(victim), "do not touch\n");
  EXPECT_EQ(Mode(path_), 0600u);
  EXPECT_EQ(SlurpFile(path_), "server_addr: s:2\ntoken: secret2\n");

  // A hard link is the same file as the victim and does not look like a link, so opening and
  // truncating it would empty the victim. The old name has to be removed first.
  std::filesystem::create_hard_link(victim, tmp);
  ASSERT_FALSE(SaveCredentials(C("s:3", "secret3")));
  EXPECT_EQ(SlurpFile(victim), "do not touch\n");
  EXPECT_EQ(SlurpFile(path_), "server_addr: s:3\ntoken: secret3\n");
  EXPECT_FALSE(std::filesystem::exists(tmp));
}

TEST_F(CredentialsFile, FailedRenameRemovesTemporaryFileAndKeepsTarget) {
  // A non-empty directory where the file should be cannot be replaced.
  dir_.Write("tunnel/credentials.yaml/keep", "x");
  auto err = SaveCredentials(C("s:1", "secret"));
  EXPECT_TRUE(err.Text().starts_with("credentials: rename: ")) << err.Text();
  // By the time the rename fails the token is already in the temporary file, so leaving that
  // behind would keep a stray copy on disk.
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
  EXPECT_EQ(SlurpFile(path_ + "/keep"), "x");
}

TEST_F(CredentialsFile, UncreatableDirectoryIsAMkdirError) {
  const std::string file = dir_.Write("plainfile", "x");
  // A regular file cannot contain the tunnel directory, so the save stops before writing anything.
  env_.Set("XDG_CONFIG_HOME", file);
  auto err = SaveCredentials(C("s:1", "secret"));
  EXPECT_TRUE(err.Text().starts_with("credentials: mkdir: ")) << err.Text();
}

TEST(CredentialsValidate, FirstMissingField) {
  // server_addr is checked before token, so when both are empty only the first is reported. Empty
  // text means no error.
  const std::pair<Credentials, const char*> cases[] = {
      {C(), "credentials: server_addr is required"},
      {C("", "t"), "credentials: server_addr is required"},
      {C("s:1"), "credentials: token is required"},
      {C("s:1", "t"), ""},
  };
  for (const auto& [c, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(c.Validate().Text(), want);
  }
}

}  // namespace
}  // namespace config
