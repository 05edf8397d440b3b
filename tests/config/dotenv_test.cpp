/*
 * Checks how variables from a dotenv text end up in an environment. The table test writes each
 * text to a file in a temporary directory, runs LoadDotenv on it and compares the whole error text
 * as well as the variables of the process. Two smaller tests cover paths that cannot be read, and
 * the last one drives ApplyDotenv with callbacks in place of the process environment. Error
 * wording, with file name and line number, is pinned exactly, so a change of message must be made
 * here too.
 */
#include "config/dotenv.h"

#include <cstdlib>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "config_test_env.h"

namespace config {
namespace {

using config_test::ScopedEnv;
using config_test::TempDir;

// Variables the cases may touch; each starts unset and is restored afterwards.
const char* const kVars[] = {"FOO", "BAR", "_U1", "DOTENV_PRESET"};

// Keeps an unset variable (nullopt) apart from one set to the empty string, which getenv alone
// shows as null against "". The DOTENV_PRESET case needs the difference.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// An empty err means that the load must succeed. The variables in want are checked after a failure
// as well, which pins what had been set before the bad line.
struct DotenvCase {
  const char* name;
  std::string file;
  std::map<std::string, std::optional<std::string>> want;  // nullopt: stays unset
  std::string err;                                         // with "PATH" standing for the file's path
};

TEST(LoadDotenv, Lines) {
  // With one more character the same value gives the shortest line that the too-long cases expect
  // to be refused, so both sides of the limit are covered. The line ending does not count towards
  // it.
  const std::string longValue(kMaxDotenvLine - 4, 'v');  // "FOO=" + value fills the limit exactly
  // The nul case passes the length 8 because a string built from the literal alone would end at
  // the \0 and hold only "FOO=a".
  const DotenvCase cases[] = {
      {"plain", "FOO=bar\n", {{"FOO", "bar"}}, ""},
      {"export prefix", "export FOO=bar\n", {{"FOO", "bar"}}, ""},
      {"export with two blanks", "export  FOO=bar\n", {{"FOO", "bar"}}, ""},
      {"blanks and double quotes", "  FOO = \"a b\"  \n", {{"FOO", "a b"}}, ""},
      {"single quotes", "FOO='x'\n", {{"FOO", "x"}}, ""},
      {"mismatched quotes kept", "FOO=\"x'\n", {{"FOO", "\"x'"}}, ""},
      {"lone quote kept", "FOO=\"\n", {{"FOO", "\""}}, ""},
      {"empty quotes", "FOO=\"\"\n", {{"FOO", ""}}, ""},
      {"inner quotes and escapes kept", "FOO='a\"b\\n'\n", {{"FOO", "a\"b\\n"}}, ""},
      {"no expansion", "FOO=$HOME${BAR}\n", {{"FOO", "$HOME${BAR}"}}, ""},
      {"more equals signs", "FOO=a=b\n", {{"FOO", "a=b"}}, ""},
      {"empty value", "FOO=\n", {{"FOO", ""}}, ""},
      {"hash inside value", "FOO=bar # note\n", {{"FOO", "bar # note"}}, ""},
      {"tabs and unicode spaces trimmed", "\tFOO\t=\u00a0bar\u3000\n", {{"FOO", "bar"}}, ""},
      {"comments and blank lines", "# c\n\n   # indented\nFOO=1\n", {{"FOO", "1"}}, ""},
      {"crlf", "FOO=1\r\nBAR=2\r\n", {{"FOO", "1"}, {"BAR", "2"}}, ""},
      {"last line without line feed", "FOO=1\nBAR=2", {{"FOO", "1"}, {"BAR", "2"}}, ""},
      {"first assignment wins", "FOO=1\nFOO=2\n", {{"FOO", "1"}}, ""},
      {"underscore and digits", "_U1=x\n", {{"_U1", "x"}}, ""},
      {"environment wins, even empty", "DOTENV_PRESET=file\nFOO=1\n", {{"DOTENV_PRESET", ""}, {"FOO", "1"}}, ""},
      {"longest line", "FOO=" + longValue + "\n", {{"FOO", longValue}}, ""},
      {"longest line with crlf", "FOO=" + longValue + "\r\n", {{"FOO", longValue}}, ""},
      {"longest last line", "FOO=" + longValue, {{"FOO", longValue}}, ""},
      {"equals first", "=bar\n", {}, "config: PATH:1: malformed line (want KEY=VALUE)"},
      {"blank key", "  =bar\n", {}, "config: PATH:1: malformed line (want KEY=VALUE)"},
      {"no equals", "FOO\n", {}, "config: PATH:1: malformed line (want KEY=VALUE)"},
      {"digit first", "1FOO=x\n", {}, "config: PATH:1: invalid key \"1FOO\""},
      {"dash", "FOO-BAR=x\n", {}, "config: PATH:1: invalid key \"FOO-BAR\""},
      {"blank inside key", "FOO BAR=x\n", {}, "config: PATH:1: invalid key \"FOO BAR\""},
      {"non-ascii key", "F\u00d6O=x\n", {}, "config: PATH:1: invalid key \"F\u00d6O\""},
      {"control in key", "F\x01O=x\n", {}, "config: PATH:1: invalid key \"F\\x01O\""},
      {"tab after export", "export\tFOO=x\n", {}, "config: PATH:1: invalid key \"export\\tFOO\""},
      {"export in capitals", "EXPORT FOO=x\n", {}, "config: PATH:1: invalid key \"EXPORT FOO\""},
      {"line numbers count every line", "\n\n1X=2\n", {}, "config: PATH:3: invalid key \"1X\""},
      {"stops at the first bad line",
       "FOO=1\n# c\nbad\nBAR=2\n",
       {{"FOO", "1"}, {"BAR", std::nullopt}},
       "config: PATH:3: malformed line (want KEY=VALUE)"},
      {"line too long",
       "FOO=1\nBAR=" + longValue + "x\n",
       {{"FOO", "1"}, {"BAR", std::nullopt}},
       "config: read PATH: line 2 is too long (65536 bytes or more)"},
      {"last line too long",
       "BAR=" + longValue + "x",
       {{"BAR", std::nullopt}},
       "config: read PATH: line 1 is too long (65536 bytes or more)"},
      {"very long line", std::string(1 << 20, 'x'), {}, "config: read PATH: line 1 is too long (65536 bytes or more)"},
      {"nul in value", std::string("FOO=a\0b\n", 8), {{"FOO", std::nullopt}}, "config: setenv FOO: Invalid argument"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScopedEnv scoped;
    // A variable left over from the process would win over the file, and a case such as FOO=bar
    // would then see the old value.
    for (auto v : kVars) {
      scoped.Unset(v);
    }
    // Present but empty: a loader that took empty for unset would replace it with "file".
    scoped.Set("DOTENV_PRESET", "");
    TempDir dir;
    const auto path = dir.Write(".env", tc.file);
    auto err = LoadDotenv(path);
    std::string want = tc.err;
    // The temporary path is known only now. Cases without an error have no "PATH" to find and keep
    // the empty text.
    if (auto at = want.find("PATH"); at != std::string::npos) {
      want.replace(at, 4, path);
    }
    EXPECT_EQ(err.Text(), want);
    // Only the variables a case names are looked at, so one that must stay unset has to be listed
    // with nullopt, as BAR is after a bad line.
    for (const auto& [name, value] : tc.want) {
      EXPECT_EQ(env(name.c_str()), value) << name;
    }
  }
}

TEST(LoadDotenv, MissingFileIsFine) {
  TempDir dir;
  EXPECT_FALSE(LoadDotenv(dir.Join("nope.env")));
}

// The two failures come from different steps: a directory can be opened but not read, while a path
// below a regular file already fails to open. For the second only the start of the message is
// compared, as the reason comes from the system.
TEST(LoadDotenv, UnreadableFile) {
  TempDir dir;
  auto err = LoadDotenv(dir.Str());
  EXPECT_EQ(err.Text(), "config: read " + dir.Str() + ": Is a directory");
  err = LoadDotenv(dir.Write("file", "") + "/x");
  EXPECT_TRUE(err.Text().starts_with("config: open " + dir.Join("file") + "/x: ")) << err.Text();
}

// The in-memory reader works on the environment it is given, never the process's.
TEST(ApplyDotenv, GivenEnvironment) {
  // FOO is cleared in the process so that the check further down can show that ApplyDotenv left it
  // alone.
  ScopedEnv scoped;
  scoped.Unset("FOO");
  std::map<std::string, std::string> vars{{"PRESET", "old"}};
  // The first callback tells whether a key is already present, the second sets it and may fail.
  // Both refer to vars, which must outlive them.
  const DotenvEnv given{
      [&vars](const std::string& key) { return vars.contains(key); },
      [&vars](const std::string& key, const std::string& value) -> base::Error {
        if (key == "REFUSED") {
          return base::New("refused");
        }
        vars[key] = value;
        return {};
      },
  };
  auto err = ApplyDotenv("FOO=1\nPRESET=new\nREFUSED=x\nBAR=2\n", "mem.env", given);
  EXPECT_EQ(err.Text(), "config: setenv REFUSED: refused");
  // FOO was set before the refusal and stays, PRESET was present and keeps its old value, and BAR
  // comes after the failing line and is never reached.
  EXPECT_EQ(vars, (std::map<std::string, std::string>{{"PRESET", "old"}, {"FOO", "1"}}));
  EXPECT_EQ(env("FOO"), std::nullopt);

  err = ApplyDotenv("A=1\n\nbad", "mem.env", given);
  EXPECT_EQ(err.Text(), "config: mem.env:3: malformed line (want KEY=VALUE)");
}

}  // namespace
}  // namespace config
