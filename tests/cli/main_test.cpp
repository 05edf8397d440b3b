// Runs the built tunnel executable: usage text, unknown subcommands, exit codes.
#include "cli/dispatch.h"

#include <sstream>

#include <gtest/gtest.h>

#include "cli/tunnel_process.h"
#include "cli/usage.h"
#include "engine/version.h"

namespace cli {
namespace {

using testing_support::RunTunnel;
using testing_support::SlurpFile;

const std::string kGoldenUsage = SlurpFile(TUNNEL_TESTDATA "/cli/usage.txt");

TEST(Usage, MatchesTheReferenceText) {
  ASSERT_FALSE(kGoldenUsage.empty());
  EXPECT_EQ(kUsage, kGoldenUsage);
  EXPECT_TRUE(kUsage.starts_with("tunnel \xE2\x80\x94 glimmerwharf client\n"));
  EXPECT_TRUE(kUsage.ends_with("\n\nUse 'tunnel <subcommand> --help' for per-command flags.\n"));
}

// Remarks in parentheses and example comments start in column 49, after a
// command part padded with blanks.
TEST(Usage, RemarksStartInColumn49) {
  std::istringstream in{std::string(kUsage)};
  int remarks = 0;
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("  (") != std::string::npos ? line.find("  (") : line.find("  #");
    if (at == std::string::npos) {
      continue;
    }
    SCOPED_TRACE(line);
    ++remarks;
    EXPECT_EQ(line.find_first_not_of(' ', at), 49u);
    EXPECT_TRUE(line.starts_with("  tunnel "));
  }
  EXPECT_EQ(remarks, 8 + 5);
}

struct RunCase {
  std::vector<std::string> args;
  int code;
  bool usageOnStdout;
  std::string errPrefix;  // stderr is this, then the usage text when non-empty
};

TEST(Executable, DispatchAndExitCodes) {
  const RunCase cases[] = {
      {{}, 0, true, ""},
      {{"help"}, 0, true, ""},
      {{"-h"}, 0, true, ""},
      {{"--help", "extra"}, 0, true, ""},
      {{"-help"}, 2, false, "tunnel: unknown subcommand \"-help\"\n\n"},
      {{"HTTP", "3000"}, 2, false, "tunnel: unknown subcommand \"HTTP\"\n\n"},
      {{""}, 2, false, "tunnel: unknown subcommand \"\"\n\n"},
      {{"--config=x.yaml"}, 2, false, "tunnel: unknown subcommand \"--config=x.yaml\"\n\n"},
      {{"h\x01\xff"}, 2, false, "tunnel: unknown subcommand \"h\\x01\\xff\"\n\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::PrintToString(tc.args));
    auto got = RunTunnel(tc.args);
    EXPECT_EQ(got.code, tc.code);
    EXPECT_EQ(got.out, tc.usageOnStdout ? kGoldenUsage : "");
    EXPECT_EQ(got.err, tc.errPrefix.empty() ? "" : tc.errPrefix + kGoldenUsage);
  }
}

// Both spellings print the text the client sends in its hello, and nothing
// else; further words are ignored. Single-dash and attached forms stay unknown.
TEST(Executable, VersionPrintsTheHelloVersion) {
  const std::string want = engine::ClientBinaryVersion() + "\n";
  ASSERT_GT(want.size(), 1u);
  const std::vector<std::string> printing[] = {
      {"version"}, {"--version"}, {"version", "--help"}, {"--version", "extra"}};
  for (const auto& args : printing) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto got = RunTunnel(args);
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.out, want);
    EXPECT_EQ(got.err, "");
  }
  for (const char* word : {"-version", "--version=1", "Version"}) {
    SCOPED_TRACE(word);
    auto got = RunTunnel({word});
    EXPECT_EQ(got.code, 2);
    EXPECT_EQ(got.out, "");
  }
}

}  // namespace
}  // namespace cli
