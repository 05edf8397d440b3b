// Command-line flags of the subcommands: one FlagSet per subcommand, with the
// usual one- or two-dash syntax, positional arguments allowed between flags,
// and a listing of the flags for help and errors.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/output.h"

namespace cli {

// Accepts every write and discards it: the output of flag sets whose
// complaints must not reach the user.
void stderrSink(std::string_view text);

// "flag: help requested": what Parse returns for -h, -help, --h or --help
// when the set does not exit on errors.
extern const base::Error ErrHelp;

class FlagSet {
 public:
  enum class OnError {
    // Print the message and the listing, then exit 2 (0 for a help request).
    Exit,
    // Print the message and the listing, then return the error from Parse.
    Return,
  };

  explicit FlagSet(std::string name, OnError onError = OnError::Exit);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Declare flags. The returned references stay valid as long as the set
  // lives; the *Var forms bind a variable of the caller's instead (it is set to
  // the default at once). Declaring a name twice is a programming error.
  std::string& String(std::string name, std::string def, std::string help);
  std::int64_t& Int(std::string name, std::int64_t def, std::string help);
  bool& Bool(std::string name, bool def, std::string help);
  void StringVar(std::string* p, std::string name, std::string def, std::string help);
  void IntVar(std::int64_t* p, std::string name, std::int64_t def, std::string help);
  void BoolVar(bool* p, std::string name, bool def, std::string help);

  // Parses args (the arguments after the subcommand word). Flags and
  // positional arguments may be mixed; "--" ends flag scanning. On a bad flag
  // the message and the listing go to the output; with OnError::Exit the
  // process then ends with code 2 (0 for a help request, after the listing
  // alone), otherwise the error is returned (ErrHelp for a help request).
  base::Error Parse(const std::vector<std::string>& args);

  // Positional arguments of the last Parse, in order.
  const std::vector<std::string>& Args() const { return args_; }
  std::size_t NArg() const { return args_.size(); }
  // The i-th positional argument, or "" when there are fewer.
  std::string Arg(std::size_t i) const;

  // True when the named flag was given on the command line.
  bool IsSet(std::string_view name) const;

  const std::string& Name() const { return name_; }
  void SetOutput(Output out) { out_ = std::move(out); }
  const Output& GetOutput() const { return out_; }

  // The flag listing: "Usage of <name>:" and then PrintDefaults.
  void Usage() const;
  // Two lines per flag in alphabetical order: "  -name type" and
  // "    \thelp (default value)".
  void PrintDefaults() const;
  // Usage() as text, for callers that print it elsewhere.
  std::string UsageText() const;

 private:
  enum class Kind { String, Int, Bool };
  struct Flag {
    Kind kind;
    std::string name;
    std::string help;
    std::string defText;  // the default as text, "" / "0" / "false" when zero
    std::string* s = nullptr;
    std::int64_t* i = nullptr;
    bool* b = nullptr;
    bool set = false;
  };

  Flag& define(Kind kind, std::string name, std::string help);
  base::Error fail(std::string message);
  base::Error parseOne(const std::vector<std::string>& args, std::size_t& i);

  std::string name_;
  OnError onError_;
  Output out_;
  std::map<std::string, Flag, std::less<>> flags_;
  // Storage behind String/Int/Bool, stable while the set lives.
  std::vector<std::unique_ptr<std::string>> strings_;
  std::vector<std::unique_ptr<std::int64_t>> ints_;
  std::vector<std::unique_ptr<bool>> bools_;
  std::vector<std::string> args_;
};

}  // namespace cli
