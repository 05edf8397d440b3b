// Flag parsing for the subcommands.
#include "cli/flags.h"

#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/file.h"
#include "base/text.h"
#include "cli/output.h"

namespace cli {

namespace {

// Turns a subcommand's arguments into typed flag values and a list of positional arguments. Flags
// must be defined before Parse: defining one records where its value goes and stores the default
// there, and parsing overwrites it through that pointer. Parse walks the arguments with an index
// that parseOne moves past a flag and its value. Errors in the arguments go through fail, which
// prints the message and the usage text; Parse then returns the error or ends the process, as the
// OnError setting says. Integer parsing tells malformed from out-of-range input so that the
// message can name the cause.
enum class IntStatus { Ok, Syntax, Range };

// A signed decimal integer: an optional sign, then one or more digits.
IntStatus parseInt(std::string_view s, std::int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return IntStatus::Syntax;
  }
  // Accumulate as a negative number: its range is one larger.
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return IntStatus::Syntax;
    }
    const int d = c - '0';
    // Tests before multiplying, so v never overflows. Division truncates toward zero: at v =
    // -922337203685477580 the digit 8 passes and gives exactly the minimum, while 9 makes the
    // bound -922337203685477579 and is refused.
    if (v < (kMin + d) / 10) {
      return IntStatus::Range;
    }
    v = v * 10 - d;
  }
  // The minimum has no positive counterpart, so 9223372036854775808 is accepted only with a minus
  // sign; negating it below would overflow.
  if (!negative && v == kMin) {
    return IntStatus::Range;
  }
  out = negative ? v : -v;
  return IntStatus::Ok;
}

// Only these spellings count; "yes" or "tRUE" is refused and out keeps its value.
bool parseBool(std::string_view s, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) {
      out = true;
      return true;
    }
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) {
      out = false;
      return true;
    }
  }
  return false;
}

}  // namespace

// Failed writes to the standard streams are dropped: there is nowhere left to
// report them.
void stderrSink(std::string_view) {}

// Lets Parse tell a request for help, which exits with 0, from a mistake, which exits with 2.
const base::Error ErrHelp = base::New("flag: help requested");

FlagSet::FlagSet(std::string name, OnError onError) : name_(std::move(name)), onError_(onError), out_(WriteStderr) {}

// Defining a name twice is a programming error caught by the assertion. Where assertions are
// compiled out, the later definition replaces the earlier one. The caller still has to set the
// target pointer for the kind.
FlagSet::Flag& FlagSet::define(Kind kind, std::string name, std::string help) {
  assert(!flags_.contains(name) && "flag defined twice");
  Flag f;
  f.kind = kind;
  f.name = name;
  f.help = std::move(help);
  return flags_.insert_or_assign(std::move(name), std::move(f)).first->second;
}

// p must stay valid for as long as the set may parse, since parseOne writes through it.
void FlagSet::StringVar(std::string* p, std::string name, std::string def, std::string help) {
  auto& f = define(Kind::String, std::move(name), std::move(help));
  f.s = p;
  // Copied for the usage text before def is moved into the target.
  f.defText = def;
  *p = std::move(def);
}

void FlagSet::IntVar(std::int64_t* p, std::string name, std::int64_t def, std::string help) {
  auto& f = define(Kind::Int, std::move(name), std::move(help));
  f.i = p;
  f.defText = std::to_string(def);
  *p = def;
}

void FlagSet::BoolVar(bool* p, std::string name, bool def, std::string help) {
  auto& f = define(Kind::Bool, std::move(name), std::move(help));
  f.b = p;
  f.defText = def ? "true" : "false";
  *p = def;
}

std::string& FlagSet::String(std::string name, std::string def, std::string help) {
  // Allocated separately, so the returned reference stays valid when strings_ grows. The set owns
  // the string, and the reference ends with it; Int and Bool work the same way.
  auto* p = strings_.emplace_back(std::make_unique<std::string>()).get();
  StringVar(p, std::move(name), std::move(def), std::move(help));
  return *p;
}

std::int64_t& FlagSet::Int(std::string name, std::int64_t def, std::string help) {
  auto* p = ints_.emplace_back(std::make_unique<std::int64_t>()).get();
  IntVar(p, std::move(name), def, std::move(help));
  return *p;
}

bool& FlagSet::Bool(std::string name, bool def, std::string help) {
  auto* p = bools_.emplace_back(std::make_unique<bool>()).get();
  BoolVar(p, std::move(name), def, std::move(help));
  return *p;
}

std::string FlagSet::Arg(std::size_t i) const { return i < args_.size() ? args_[i] : ""; }

// Tells a flag given with its default value from one not given at all; an undefined name is simply
// not set.
bool FlagSet::IsSet(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

std::string FlagSet::UsageText() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (f.kind == Kind::String) {
      out += " string";
    } else if (f.kind == Kind::Int) {
      out += " int";
    }
    out += "\n    \t" + f.help;
    // A default is shown only when it differs from the empty string, 0 or false.
    switch (f.kind) {
      case Kind::String:
        if (!f.defText.empty()) {
          out += fmt::format(" (default {})", base::Quote(f.defText));
        }
        break;
      case Kind::Int:
        if (f.defText != "0") {
          out += fmt::format(" (default {})", f.defText);
        }
        break;
      case Kind::Bool:
        if (f.defText != "false") {
          out += fmt::format(" (default {})", f.defText);
        }
        break;
    }
    out += "\n";
  }
  return out;
}

void FlagSet::Usage() const { out_(UsageText()); }

void FlagSet::PrintDefaults() const {
  auto text = UsageText();
  // Skips the "Usage of" heading by cutting after the first line break.
  out_(std::string_view(text).substr(text.find('\n') + 1));
}

base::Error FlagSet::fail(std::string message) {
  out_(message + "\n");
  Usage();
  return base::New(std::move(message));
}

base::Error FlagSet::Parse(const std::vector<std::string>& args) {
  // Only the positional arguments are reset; flag values and set marks from an earlier call
  // remain.
  args_.clear();
  base::Error err;
  for (std::size_t i = 0; i < args.size() && !err;) {
    const auto& a = args[i];
    if (a == "--") {
      args_.insert(args_.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    // A lone "-" or an empty string is positional. Flags may follow positional arguments: {"3000",
    // "--no-open", "--", "-x"} sets no-open and leaves 3000 and -x.
    if (a.size() < 2 || a[0] != '-') {
      args_.push_back(a);
      ++i;
      continue;
    }
    err = parseOne(args, i);
  }
  if (!err || onError_ == OnError::Return) {
    return err;
  }
  std::exit(err == ErrHelp ? 0 : 2);
}

// Parses the flag at args[i] (and its value, when that is the next argument),
// advancing i past what it used.
base::Error FlagSet::parseOne(const std::vector<std::string>& args, std::size_t& i) {
  const std::string& arg = args[i++];
  // Parse passes on arguments of at least two characters, so arg[1] exists. One dash or two mean
  // the same.
  std::string_view name = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return fail(fmt::format("bad flag syntax: {}", arg));
  }
  bool hasValue = false;
  std::string value;
  // Splits at the first equals sign: "--token=a=b" gives "a=b", and "--server=" gives an empty
  // value that still counts as given.
  if (auto eq = name.find('='); eq != std::string_view::npos) {
    value = std::string(name.substr(eq + 1));
    hasValue = true;
    name = name.substr(0, eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached only if the subcommand defines no flag of that name, so it may give h or help its
    // own meaning.
    if (name == "help" || name == "h") {
      Usage();
      return ErrHelp;
    }
    return fail(fmt::format("flag provided but not defined: -{}", name));
  }
  Flag& f = it->second;
  if (f.kind == Kind::Bool) {
    // A boolean never takes the next argument: in "--no-open false" the flag becomes true and
    // "false" is positional.
    bool v = true;
    if (hasValue && !parseBool(value, v)) {
      return fail(fmt::format("invalid boolean value {} for -{}: parse error", base::Quote(value), name));
    }
    *f.b = v;
    f.set = true;
    return {};
  }
  if (!hasValue) {
    if (i >= args.size()) {
      return fail(fmt::format("flag needs an argument: -{}", name));
    }
    // Taken as it stands, even with a leading dash, so a negative number can follow an integer
    // flag.
    value = args[i++];
  }
  if (f.kind == Kind::String) {
    *f.s = std::move(value);
    f.set = true;
    return {};
  }
  std::int64_t v = 0;
  switch (parseInt(value, v)) {
    case IntStatus::Ok:
      *f.i = v;
      f.set = true;
      return {};
    case IntStatus::Syntax:
      return fail(fmt::format("invalid value {} for flag -{}: parse error", base::Quote(value), name));
    case IntStatus::Range:
      return fail(fmt::format("invalid value {} for flag -{}: value out of range", base::Quote(value), name));
  }
  return {};
}

}  // namespace cli
