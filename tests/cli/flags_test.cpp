/*
 * Tests the command-line flag parser through a small set of int, string and bool flags. A set is
 * built by registering flags, then Parse fills the bound variables and collects the positional
 * arguments, or returns an error after writing a message and the flag listing to the output sink.
 * The tables compare values, positionals and the exact output. Sets built with OnError::Return
 * hand errors back, while the default mode exits and so is tested in a child process.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

namespace cli {
namespace {

// A set shaped like the subcommands' sets, writing into out.
struct TestSet {
  // The sink keeps the pointer to out, so the string must outlive the set. Each test declares it
  // first for that reason.
  explicit TestSet(std::string* out) : fs("tcp", FlagSet::OnError::Return) {
    fs.SetOutput([out](std::string_view s) { out->append(s); });
  }
  // Must stay above the references: members initialise in declaration order, and each reference is
  // bound by a call on fs.
  FlagSet fs;
  std::int64_t& port = fs.Int("port", 0, "public TCP port on the server (required)");
  std::int64_t& local = fs.Int("local", 22, "local sshd port");
  std::string& hostname = fs.String("hostname", "", "public subdomain");
  bool& dev = fs.Bool("dev", false, "enable dev mode");
};

// Flags are listed by name, not in the order TestSet registers them. Defaults of 0, "" and false
// are left out, so of these flags just -local shows one.
constexpr std::string_view kTestSetListing =
    "Usage of tcp:\n"
    "  -dev\n"
    "    \tenable dev mode\n"
    "  -hostname string\n"
    "    \tpublic subdomain\n"
    "  -local int\n"
    "    \tlocal sshd port (default 22)\n"
    "  -port int\n"
    "    \tpublic TCP port on the server (required)\n";

struct ParseCase {
  std::vector<std::string> args;
  // The initial values here mirror TestSet's defaults, so an untouched flag compares equal.
  std::int64_t port = 0;
  std::int64_t local = 22;
  std::string hostname;
  bool dev = false;
  std::vector<std::string> positional;
};

TEST(FlagSetParse, Accepted) {
  // Flags and positionals may mix, and the last value given wins. An int or string flag without
  // "=" takes the next argument whatever it looks like, so "--hostname --port" sets hostname to
  // "--port". A bool never does: "--dev false" leaves dev true and "false" positional. The first
  // "--" ends flag parsing and is dropped, a second one is kept, and a lone "-" is positional. A
  // value is split at the first "=", giving "a=b" for "-hostname=a=b".
  const ParseCase cases[] = {
      {{"22", "--port", "2222"}, 2222, 22, "", false, {"22"}},
      {{"--port", "2222", "22"}, 2222, 22, "", false, {"22"}},
      {{"-port=5", "a", "-port", "7", "b"}, 7, 22, "", false, {"a", "b"}},
      {{"--port=-3"}, -3, 22, "", false, {}},
      {{"-port", "-3"}, -3, 22, "", false, {}},
      {{"-port=+5", "--local=0"}, 5, 0, "", false, {}},
      {{"-port", "9223372036854775807"}, INT64_MAX, 22, "", false, {}},
      {{"-port=-9223372036854775808"}, INT64_MIN, 22, "", false, {}},
      {{"--hostname", "--port"}, 0, 22, "--port", false, {}},
      {{"-hostname=a=b"}, 0, 22, "a=b", false, {}},
      {{"-hostname=x", "-hostname="}, 0, 22, "", false, {}},
      {{"-dev"}, 0, 22, "", true, {}},
      {{"--dev", "false"}, 0, 22, "", true, {"false"}},
      {{"-dev", "-dev=false"}, 0, 22, "", false, {}},
      {{"-dev=T"}, 0, 22, "", true, {}},
      {{"-dev=1", "-dev=True", "-dev=TRUE"}, 0, 22, "", true, {}},
      {{"-dev=true", "-dev=F"}, 0, 22, "", false, {}},
      {{"-dev=1", "-dev=0"}, 0, 22, "", false, {}},
      {{"-dev", "-dev=FALSE"}, 0, 22, "", false, {}},
      {{"--", "-port", "5"}, 0, 22, "", false, {"-port", "5"}},
      {{"a", "--", "--", "-x"}, 0, 22, "", false, {"a", "--", "-x"}},
      {{"-", "x", "-port", "1"}, 1, 22, "", false, {"-", "x"}},
      {{}, 0, 22, "", false, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::PrintToString(tc.args));
    std::string out;
    // A new set for each case keeps values and positionals from leaking into the next one.
    TestSet s(&out);
    auto err = s.fs.Parse(tc.args);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(s.port, tc.port);
    EXPECT_EQ(s.local, tc.local);
    EXPECT_EQ(s.hostname, tc.hostname);
    EXPECT_EQ(s.dev, tc.dev);
    EXPECT_EQ(s.fs.Args(), tc.positional);
    EXPECT_EQ(out, "");
  }
}

struct ErrorCase {
  std::vector<std::string> args;
  std::string message;
};

TEST(FlagSetParse, RejectedWithMessageAndListing) {
  // Messages name the flag with one dash even if two were typed, except for bad syntax, which
  // repeats the argument. Values are quoted with escapes, so a newline shows as \n.
  // 9223372036854775808 is one above INT64_MAX and counts as out of range, unlike malformed text,
  // which is a parse error.
  const ErrorCase cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"22", "--nope=1"}, "flag provided but not defined: -nope"},
      {{"-Port", "1"}, "flag provided but not defined: -Port"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"a", "--hostname"}, "flag needs an argument: -hostname"},
      {{"---port"}, "bad flag syntax: ---port"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-port=abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port", ""}, "invalid value \"\" for flag -port: parse error"},
      {{"-port", "-"}, "invalid value \"-\" for flag -port: parse error"},
      {{"-port=0x10"}, "invalid value \"0x10\" for flag -port: parse error"},
      {{"-port=1.5"}, "invalid value \"1.5\" for flag -port: parse error"},
      {{"-port= 1"}, "invalid value \" 1\" for flag -port: parse error"},
      {{"-port=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {{"-local=-9223372036854775809"}, "invalid value \"-9223372036854775809\" for flag -local: value out of range"},
      {{"-dev=yes"}, "invalid boolean value \"yes\" for -dev: parse error"},
      {{"-dev="}, "invalid boolean value \"\" for -dev: parse error"},
      {{"-dev=\n"}, "invalid boolean value \"\\n\" for -dev: parse error"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::PrintToString(tc.args));
    std::string out;
    TestSet s(&out);
    auto err = s.fs.Parse(tc.args);
    EXPECT_EQ(err.Text(), tc.message);
    EXPECT_EQ(out, tc.message + "\n" + std::string(kTestSetListing));
  }
}

TEST(FlagSetParse, ParsingStopsAtTheFirstBadFlag) {
  std::string out;
  TestSet s(&out);
  EXPECT_TRUE(s.fs.Parse({"-port=1", "-bad", "-port=2", "x"}));
  // "-port=1" was applied before "-bad" failed and is not rolled back; "-port=2" is never reached.
  EXPECT_EQ(s.port, 1);
}

TEST(FlagSetParse, HelpRequestPrintsOnlyTheListing) {
  // Neither -h nor -help is registered in TestSet. Both still count as a help request, also after
  // a positional or with a value attached.
  const std::vector<std::string> cases[] = {{"-h"}, {"--help"}, {"-help"}, {"--h"}, {"22", "-h=1"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    std::string out;
    TestSet s(&out);
    auto err = s.fs.Parse(args);
    EXPECT_EQ(err, ErrHelp);
    EXPECT_EQ(err.Text(), "flag: help requested");
    // Unlike other errors, help puts no message line before the listing.
    EXPECT_EQ(out, kTestSetListing);
  }
}

TEST(FlagSetParse, IsSetTellsGivenFlagsFromDefaults) {
  std::string out;
  TestSet s(&out);
  // The value given equals the default, so IsSet can't work by comparing values; it has to record
  // that the flag was seen.
  ASSERT_FALSE(s.fs.Parse({"-port=0"}));
  EXPECT_TRUE(s.fs.IsSet("port"));
  EXPECT_FALSE(s.fs.IsSet("local"));
  EXPECT_FALSE(s.fs.IsSet("missing"));
}

TEST(FlagSetListing, DefaultsAndOrder) {
  std::string out;
  FlagSet fs("run", FlagSet::OnError::Return);
  fs.SetOutput([&out](std::string_view s) { out.append(s); });
  fs.String("server", "", "server address host:port (overrides config)");
  // String defaults are printed quoted and escaped, so the embedded quotes and newline can't break
  // the layout.
  fs.String("name", "a \"b\"\n", "quoted default");
  fs.Int("zero", 0, "no default shown");
  fs.Int("neg", -1, "negative default");
  fs.Bool("on", true, "true default");
  fs.Bool("dev", false, "enable dev mode (allows plaintext + insecure TLS)");
  fs.Usage();
  EXPECT_EQ(out,
            "Usage of run:\n"
            "  -dev\n"
            "    \tenable dev mode (allows plaintext + insecure TLS)\n"
            "  -name string\n"
            "    \tquoted default (default \"a \\\"b\\\"\\n\")\n"
            "  -neg int\n"
            "    \tnegative default (default -1)\n"
            "  -on\n"
            "    \ttrue default (default true)\n"
            "  -server string\n"
            "    \tserver address host:port (overrides config)\n"
            "  -zero int\n"
            "    \tno default shown\n");
  out.clear();
  fs.PrintDefaults();
  // UsageText is the heading line followed by what PrintDefaults writes.
  EXPECT_EQ("Usage of run:\n" + out, fs.UsageText());
}

TEST(FlagSetVars, BindCallerVariablesAndSetDefaults) {
  // The starting values differ from the defaults below, which proves that registration itself
  // overwrites the caller's variables, before Parse runs.
  std::string server = "old";
  std::int64_t port = 9;
  bool dev = true;
  FlagSet fs("x", FlagSet::OnError::Return);
  fs.StringVar(&server, "server", "dflt", "");
  fs.IntVar(&port, "port", 1, "");
  fs.BoolVar(&dev, "dev", false, "");
  EXPECT_EQ(server, "dflt");
  EXPECT_EQ(port, 1);
  EXPECT_FALSE(dev);
  ASSERT_FALSE(fs.Parse({"-server", "s:1", "-port=2", "-dev"}));
  EXPECT_EQ(server, "s:1");
  EXPECT_EQ(port, 2);
  EXPECT_TRUE(dev);
}

// The install dry run's sets write nothing and hand errors back.
TEST(FlagSetSink, SilentSetReturnsErrors) {
  const std::vector<std::string> cases[] = {{"-h"}, {"--nope"}, {"-port=x"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    FlagSet fs("ssh", FlagSet::OnError::Return);
    fs.SetOutput(stderrSink);
    fs.Int("port", 2222, "");
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    auto err = fs.Parse(args);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(err);
  }
}

TEST(FlagSetExit, ErrorsExit2AndHelpExits0OnStderr) {
  auto parse = [](std::vector<std::string> args) {
    // No OnError argument, so this uses the default mode, in which Parse ends the process on an
    // error or a help request.
    FlagSet fs("http");
    fs.String("hostname", "", "public subdomain to request (default: halfmac of NIC)");
    (void)fs.Parse(args);
    std::exit(42);  // not reached when Parse exits
  };
  // The pattern has no closing anchor, so the flag's help text after the matched lines is left
  // unchecked.
  EXPECT_EXIT(parse({"--bogus"}), testing::ExitedWithCode(2),
              "^flag provided but not defined: -bogus\nUsage of http:\n  -hostname string\n");
  EXPECT_EXIT(parse({"--help"}), testing::ExitedWithCode(0), "^Usage of http:\n  -hostname string\n");
  EXPECT_EXIT(parse({"3000"}), testing::ExitedWithCode(42), "^$");
}

}  // namespace
}  // namespace cli
