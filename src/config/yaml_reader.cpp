// Strict YAML reading on top of yaml-cpp's event parser. Building our own
// tree from the events keeps what yaml-cpp's node API hides or loses: whether
// a scalar was quoted, the position of every node, and repeated keys.
#include "config/yaml_reader.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "base/text.h"
#include "base/time.h"

namespace config::yaml {

namespace {

using MutableNode = std::shared_ptr<Node>;

// Collects the events of one document into a tree.
class TreeBuilder : public YAML::EventHandler {
 public:
  // text is what the parser reads; yaml-cpp counts positions after a BOM.
  explicit TreeBuilder(std::string_view text) : text_(text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text) {}

  // The finished tree's top node; stays null when the document yields no node, which
  // ParseFirstDocument checks.
  MutableNode root;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    add(make(Node::Kind::Null, mark, "?"), anchor);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      throw YAML::ParserException(mark, "unknown alias");
    }
    // A node that contains an alias to itself would never end (nor be freed).
    if (std::find(open_.begin(), open_.end(), it->second) != open_.end()) {
      throw YAML::ParserException(mark, "alias refers to a node that contains it");
    }
    // The alias shares the anchored node instead of copying it, so an error about an aliased value
    // names the position where the anchored node stands.
    attach(it->second);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    // Plain scalars have the tag ? and no closing quote to look for; quoted, block and explicitly
    // tagged ones are checked against the source text.
    if (tag != "?") {
      requireClosingQuote(mark);
    }
    auto n = make(Node::Kind::Scalar, mark, tag);
    n->value = value;
    add(std::move(n), anchor);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    auto n = make(Node::Kind::Sequence, mark, tag);
    // Attach before pushing: add puts the node under the collection on top of open_, which must
    // still be the parent, not the node itself.
    add(n, anchor);
    open_.push_back(std::move(n));
  }
  void OnSequenceEnd() override { open_.pop_back(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    auto n = make(Node::Kind::Mapping, mark, tag);
    add(n, anchor);
    open_.push_back(std::move(n));
  }
  void OnMapEnd() override { open_.pop_back(); }

 private:
  static MutableNode make(Node::Kind kind, const YAML::Mark& mark, const std::string& tag) {
    auto n = std::make_shared<Node>();
    n->kind = kind;
    // yaml-cpp counts lines and columns from 0.
    n->line = mark.line + 1;
    n->column = mark.column + 1;
    n->tag = tag;
    return n;
  }
  void add(const MutableNode& n, YAML::anchor_t anchor) {
    // NullAnchor means the node has no anchor. Collections are registered when they start, so an
    // alias inside one finds it and OnAlias can refuse the cycle.
    if (anchor != YAML::NullAnchor) {
      anchors_[anchor] = n;
    }
    attach(n);
  }
  void attach(const MutableNode& n) {
    // With no collection open, the node is the document's top node. Otherwise it goes to the
    // innermost one; a mapping thus receives key, value, key, value in event order.
    if (open_.empty()) {
      root = n;
      return;
    }
    open_.back()->items.push_back(n);
  }

  // yaml-cpp accepts a quoted scalar that is never closed when the input ends
  // in a line break, swallowing every later line into it. Find the closing
  // quote ourselves: a double-quoted scalar ends at the first unescaped ",
  // a single-quoted one at a ' that is not doubled.
  void requireClosingQuote(const YAML::Mark& mark) const {
    std::size_t p = static_cast<std::size_t>(mark.pos);
    // Skip a tag or an anchor written before the scalar.
    while (p < text_.size() && (text_[p] == '!' || text_[p] == '&')) {
      // Each pass drops one word and the blanks after it, so !!str &a "x" ends up at the quote. If
      // the text runs out, p becomes npos and the loop ends.
      p = text_.find_first_of(" \t\r\n", p);
      p = text_.find_first_not_of(" \t\r\n", p == std::string_view::npos ? text_.size() : p);
    }
    if (p >= text_.size() || (text_[p] != '"' && text_[p] != '\'')) {
      return;
    }
    const char quote = text_[p];
    for (++p; p < text_.size(); ++p) {
      if (quote == '"' && text_[p] == '\\') {
        ++p;
        continue;
      }
      if (text_[p] == quote) {
        // In 'it''s' the doubled quote stands for one apostrophe; both are stepped over and the
        // search goes on.
        if (quote == '\'' && p + 1 < text_.size() && text_[p + 1] == '\'') {
          ++p;
          continue;
        }
        return;
      }
    }
    throw YAML::ParserException(mark, "quoted text is never closed");
  }

  // A view, so the caller's text must outlive the builder.
  std::string_view text_;
  // The collections started but not yet ended, outermost first; the last one is the parent of the
  // next node.
  std::vector<MutableNode> open_;
  std::map<YAML::anchor_t, MutableNode> anchors_;
};

std::string_view kindName(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return "nothing";
    case Node::Kind::Scalar: return "a single value";
    case Node::Kind::Sequence: return "a sequence";
    case Node::Kind::Mapping: return "a mapping";
  }
  return "?";
}

// An empty text is not a number, which is how a lone sign or an exponent mark without digits fails
// in the callers.
bool isDigits(std::string_view s, std::string_view digits) {
  return !s.empty() && s.find_first_not_of(digits) == std::string_view::npos;
}

// Removes one sign at most, so +-5 keeps its minus and then fails the digit test.
std::string_view dropSign(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    s.remove_prefix(1);
  }
  return s;
}

constexpr std::string_view kDec = "0123456789";

// A YAML integer: an optional sign, then decimal digits or 0x / 0o / 0b digits.
bool isYAMLInt(std::string_view s) {
  s = dropSign(s);
  // A bare 0x is too short for this branch and fails as decimal. A leading zero alone does not
  // mean octal: 010 goes on to the decimal test.
  if (s.size() > 2 && s[0] == '0') {
    switch (s[1]) {
      case 'x': return isDigits(s.substr(2), "0123456789abcdefABCDEF");
      case 'o': return isDigits(s.substr(2), "01234567");
      case 'b': return isDigits(s.substr(2), "01");
    }
  }
  return isDigits(s, kDec);
}

bool isOneOf(std::string_view s, std::span<const std::string_view> words) {
  for (auto w : words) {
    if (s == w) {
      return true;
    }
  }
  return false;
}

// A YAML float: 1.5, .5, 1., 1e3, 2.5E-3, .inf, -.Inf, .nan.
bool isYAMLFloat(std::string_view s) {
  constexpr std::string_view kNaN[] = {".nan", ".NaN", ".NAN"};
  constexpr std::string_view kInf[] = {".inf", ".Inf", ".INF"};
  if (isOneOf(s, kNaN) || isOneOf(dropSign(s), kInf)) {
    return true;
  }
  s = dropSign(s);
  const auto e = s.find_first_of("eE");
  // Without an exponent, e is npos and the mantissa is the rest of the text. For 2.5E-3 it is 2.5,
  // and -3 is checked without its sign.
  auto mantissa = s.substr(0, e);
  if (e != std::string_view::npos && !isDigits(dropSign(s.substr(e + 1)), kDec)) {
    return false;
  }
  const auto dot = mantissa.find('.');
  if (dot == std::string_view::npos) {
    return isDigits(mantissa, kDec);
  }
  auto whole = mantissa.substr(0, dot);
  auto frac = mantissa.substr(dot + 1);
  // Digits are needed on at least one side of the dot: .5 and 1. pass, a lone dot does not.
  if (whole.empty()) {
    return isDigits(frac, kDec);
  }
  return isDigits(whole, kDec) && (frac.empty() || isDigits(frac, kDec));
}

// Both lists serve BoolField and ResolvesAsNonString, so a word added here also becomes one that
// DurationField refuses unquoted. Mixed case such as tRUE matches neither.
constexpr std::string_view kTrueWords[] = {"true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
constexpr std::string_view kFalseWords[] = {"false", "False", "FALSE", "n", "N", "no", "No", "NO", "off", "Off", "OFF"};

// A plain scalar, or one given the core tag explicitly (!!bool true).
bool plainOr(const Node& v, std::string_view coreTag) {
  // A shorthand tag such as !!bool reaches the tree in its long form, tag:yaml.org,2002:bool.
  return v.Plain() || (v.kind == Node::Kind::Scalar && v.tag == fmt::format("tag:yaml.org,2002:{}", coreTag));
}

// How a scalar that was not read as the wanted type is described.
std::string_view quotedWord(const Node& v) { return v.tag == "!" ? "quoted text " : ""; }

base::Error parseError(const YAML::Exception& e) {
  if (e.mark.is_null()) {
    return base::New("yaml: " + e.msg);
  }
  return base::Errorf("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg);
}

// Line and column (1-based, counted in characters) of the byte at offset.
std::pair<int, int> position(std::string_view text, std::size_t offset) {
  int line = 1;
  int column = 1;
  for (std::size_t i = 0; i < offset && i < text.size();) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
      ++i;
      continue;
    }
    i += base::DecodeRune(text, i).second;
    ++column;
  }
  return {line, column};
}

// The offset of the first byte that is not part of UTF-8 text, a NUL or a
// control character other than tab, line feed and carriage return (YAML
// allows none of them), or npos.
std::size_t firstBadByte(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) {
      return i;
    }
    auto [r, n] = base::DecodeRune(text, i);
    // U+FFFD of length 1 is the decoder's sign of a bad sequence; a real U+FFFD in the text takes
    // three bytes and passes.
    if (r == 0xFFFD && n == 1) {
      return i;
    }
    i += n;
  }
  return std::string_view::npos;
}

}  // namespace

base::Result<NodePtr> ParseFirstDocument(std::string_view text) {
  if (auto bad = firstBadByte(text); bad != std::string_view::npos) {
    auto [line, column] = position(text, bad);
    const auto c = static_cast<unsigned char>(text[bad]);
    // Below 0x80 each byte is a character in itself, so firstBadByte can only have stopped at a
    // control character; a NUL prints as 0x00.
    if (c < 0x80) {
      return std::unexpected(
          base::Errorf("yaml: line {}, column {}: control character {:#04x} is not allowed", line, column, c));
    }
    return std::unexpected(
        base::Errorf("yaml: line {}, column {}: invalid UTF-8 (the file must be UTF-8 text)", line, column));
  }
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    TreeBuilder builder(text);
    if (!parser.HandleNextDocument(builder)) {
      return std::unexpected(base::ErrEOF);
    }
    if (!builder.root) {
      return std::unexpected(base::ErrEOF);
    }
    return NodePtr(std::move(builder.root));
  } catch (const YAML::DeepRecursion& e) {
    // DeepRecursion derives from YAML::Exception, so its handler has to stand before the general
    // one to be reached.
    return std::unexpected(
        base::Errorf("yaml: line {}, column {}: nested too deeply", e.mark.line + 1, e.mark.column + 1));
  } catch (const YAML::Exception& e) {
    // The ParserExceptions thrown by TreeBuilder's own checks end up here too.
    return std::unexpected(parseError(e));
  } catch (const std::exception& e) {
    return std::unexpected(base::New(std::string("yaml: ") + e.what()));
  }
}

base::Error ErrorAt(const Node& node, std::string_view what) {
  return base::Errorf("yaml: line {}, column {}: {}", node.line, node.column, what);
}

// Takes the pairs in file order and calls the matching field's set for each. The first error ends
// the walk, and destinations set by earlier keys keep their new values.
base::Error DecodeMapping(const Node& node, std::span<const Field> fields, bool rejectUnknown) {
  if (node.kind == Node::Kind::Null) {
    return {};
  }
  if (node.kind != Node::Kind::Mapping) {
    return ErrorAt(node, fmt::format("expected a mapping, found {}", kindName(node)));
  }
  std::map<std::string, int, std::less<>> seen;
  for (std::size_t i = 0; i + 1 < node.items.size(); i += 2) {
    const Node& key = *node.items[i];
    const Node& value = *node.items[i + 1];
    if (key.kind != Node::Kind::Scalar) {
      return ErrorAt(key, fmt::format("expected a key, found {}", kindName(key)));
    }
    // Recorded before the key is looked up, so a repeated unknown key is an error even when
    // unknown keys are skipped. Only the text counts: name and "name" are the same key.
    auto [it, fresh] = seen.emplace(key.value, key.line);
    if (!fresh) {
      return ErrorAt(key, fmt::format("duplicate key {} (first given at line {})", base::Quote(key.value), it->second));
    }
    const Field* field = nullptr;
    for (const auto& f : fields) {
      if (f.key == key.value) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) {
      if (rejectUnknown) {
        return ErrorAt(key, fmt::format("unknown key {}", base::Quote(key.value)));
      }
      continue;
    }
    if (value.kind == Node::Kind::Null) {
      continue;
    }
    if (auto err = field->set(value)) {
      return err;
    }
  }
  return {};
}

// The field keeps a reference to dst and a view of key, so both must outlive it; the same holds
// for the other field makers below.
Field TextField(std::string_view key, std::string& dst) {
  return {key, [key, &dst](const Node& v) -> base::Error {
            if (v.kind != Node::Kind::Scalar) {
              return ErrorAt(v, fmt::format("{}: expected text, found {}", key, kindName(v)));
            }
            dst = v.value;
            return {};
          }};
}

Field BoolField(std::string_view key, bool& dst) {
  return {key, [key, &dst](const Node& v) -> base::Error {
            if (plainOr(v, "bool") && isOneOf(v.value, kTrueWords)) {
              dst = true;
              return {};
            }
            if (plainOr(v, "bool") && isOneOf(v.value, kFalseWords)) {
              dst = false;
              return {};
            }
            if (v.kind != Node::Kind::Scalar) {
              return ErrorAt(v, fmt::format("{}: expected true or false, found {}", key, kindName(v)));
            }
            return ErrorAt(v, fmt::format("{}: cannot read {}{} as a boolean (use true or false)", key, quotedWord(v),
                                          base::Quote(v.value)));
          }};
}

Field Int32Field(std::string_view key, std::int32_t& dst) {
  return {key, [key, &dst](const Node& v) -> base::Error {
            // This settles the form of the digits, so what follows can fail only by size.
            if (!plainOr(v, "int") || !isYAMLInt(v.value)) {
              if (v.kind != Node::Kind::Scalar) {
                return ErrorAt(v, fmt::format("{}: expected an integer, found {}", key, kindName(v)));
              }
              return ErrorAt(
                  v, fmt::format("{}: cannot read {}{} as an integer", key, quotedWord(v), base::Quote(v.value)));
            }
            std::string_view s = v.value;
            // The sign is taken apart and the digits are read as an unsigned magnitude, since
            // std::from_chars accepts no plus sign and no 0x prefix.
            const bool negative = !s.empty() && s[0] == '-';
            s = dropSign(s);
            int radix = 10;
            // The same prefix test as in isYAMLInt; the two must agree, or digits accepted there
            // would be read in another radix.
            if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
              radix = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
              s.remove_prefix(2);
            }
            std::uint64_t mag = 0;
            auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, radix);
            // The negative range reaches one further: -2147483648 passes, 2147483648 does not.
            const std::uint64_t limit = negative ? std::uint64_t{1} << 31 : (std::uint64_t{1} << 31) - 1;
            if (ec != std::errc{} || end != s.data() + s.size() || mag > limit) {
              return ErrorAt(v, fmt::format("{}: {} is out of range for a 32-bit integer", key, v.value));
            }
            // Negated in 64 bits because the magnitude 2147483648 does not fit in an int32_t.
            dst =
                negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(mag)) : static_cast<std::int32_t>(mag);
            return {};
          }};
}

Field DurationField(std::string_view key, base::Duration& dst) {
  return {key, [key, &dst](const Node& v) -> base::Error {
            if (v.kind != Node::Kind::Scalar) {
              return ErrorAt(v, fmt::format("{}: expected a duration, found {}", key, kindName(v)));
            }
            // A plain 10 is a YAML integer and stops here; 10s is not a number and goes on. Quoted
            // text skips the test.
            if (v.Plain() && ResolvesAsNonString(v.value)) {
              return ErrorAt(v, fmt::format("{}: cannot read {} as a duration (write it with a unit, "
                                            "for example 10s or 1m30s)",
                                            key, v.value));
            }
            auto d = base::ParseDuration(v.value);
            if (!d) {
              return ErrorAt(v, fmt::format("{}: {}", key, d.error().Text()));
            }
            dst = *d;
            return {};
          }};
}

Field SizeField(std::string_view key, std::uint64_t& dst) {
  return {key, [key, &dst](const Node& v) -> base::Error {
            if (v.kind != Node::Kind::Scalar) {
              return ErrorAt(v, fmt::format("{}: expected a size, found {}", key, kindName(v)));
            }
            // Unlike durations, a plain number is not refused first; ParseSize gets the text as it
            // stands.
            auto n = base::ParseSize(v.value);
            if (!n) {
              return ErrorAt(v, fmt::format("{}: {}", key, n.error().Text()));
            }
            dst = *n;
            return {};
          }};
}

bool ResolvesAsNonString(std::string_view s) {
  constexpr std::string_view kNull[] = {"", "~", "null", "Null", "NULL"};
  if (isOneOf(s, kNull) || isOneOf(s, kTrueWords) || isOneOf(s, kFalseWords)) {
    return true;
  }
  // isYAMLFloat covers decimal integers too; isYAMLInt adds the 0x, 0o and 0b forms.
  return isYAMLInt(s) || isYAMLFloat(s);
}

}  // namespace config::yaml
