/*
 * Tests the YAML reader in two stages: ParseFirstDocument turns text into a tree of nodes, and
 * DecodeMapping copies the values of a mapping into variables through Field objects. The first
 * tests look at the tree and at syntax errors, the middle ones put single values through each kind
 * of field, and the later ones check the handling of keys and the words that do not count as plain
 * strings. Errors are compared with their line and column, so the positions kept by the tree
 * matter to every stage.
 */
#include "config/yaml_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/result.h"

namespace config::yaml {
namespace {

using namespace std::chrono_literals;
using testing_support::ErrorIs;

// The tree keeps what the decoders need: every node's position, plain or
// quoted, explicit tags, and a key given twice as given.
TEST(ParseFirstDocument, KeepsPositionsQuotingAndRepeatedKeys) {
  auto root = ParseFirstDocument(
      "\xEF\xBB\xBF# a byte order mark and a comment first\r\n"
      "plain: yes\r\n"
      "quoted: 'yes'\n"
      "block: |\n"
      "  text\n"
      "tagged: !!str 12\n"
      "list: &l [a, b]\n"
      "again: *l\n"
      "plain: twice\n");
  ASSERT_TRUE(root.has_value()) << root.error().Text();
  const Node& m = **root;
  ASSERT_EQ(m.kind, Node::Kind::Mapping);
  // A mapping stores its keys and values in turn, a key at each even index and its value right
  // after it. Seven pairs give 14 items, the second "plain" included.
  ASSERT_EQ(m.items.size(), 14u);
  const auto& it = m.items;
  EXPECT_EQ(it[0]->value, "plain");
  EXPECT_EQ(std::pair(it[0]->line, it[0]->column), std::pair(2, 1)) << "the mark shifted a position";
  EXPECT_TRUE(it[1]->Plain());
  // "plain: " takes seven columns, so the value starts at column 8.
  EXPECT_EQ(std::pair(it[1]->line, it[1]->column), std::pair(2, 8));
  EXPECT_EQ(it[3]->value, "yes");
  // A quoted or block scalar without a tag of its own carries "!", which sets it apart from a
  // plain one with the same text.
  EXPECT_EQ(it[3]->tag, "!");
  EXPECT_FALSE(it[3]->Plain());
  EXPECT_EQ(std::pair(it[3]->line, it[3]->column), std::pair(3, 9));
  EXPECT_EQ(it[5]->value, "text\n");
  EXPECT_EQ(it[5]->tag, "!");
  EXPECT_EQ(it[7]->value, "12");
  // The short form !!str is stored as the full tag.
  EXPECT_EQ(it[7]->tag, "tag:yaml.org,2002:str");
  ASSERT_EQ(it[9]->kind, Node::Kind::Sequence);
  ASSERT_EQ(it[9]->items.size(), 2u);
  EXPECT_EQ(it[9]->items[1]->value, "b");
  // Compares the pointers and not the contents: the alias must share the node, not copy it.
  EXPECT_EQ(it[11], it[9]) << "an alias is the anchored node itself";
  EXPECT_EQ(it[12]->value, "plain");
  EXPECT_EQ(it[13]->value, "twice");
  // The repeated key keeps its own line, which DecodeMapping needs to report a duplicate together
  // with the place where it was first given.
  EXPECT_EQ(it[12]->line, 9);
}

TEST(ParseFirstDocument, Documents) {
  struct Case {
    const char* name;
    std::string text;
    std::string err;  // empty: a document
  };
  // In the first control character case the 0x7f is the tenth byte but the eighth character, since
  // each é takes two bytes. A byte order mark takes no column, so the quote after it is still at
  // column 4. That literal is split in two because the "a" that follows would otherwise be read as
  // part of the hex escape.
  const Case cases[] = {
      {"nothing", "", "EOF"},
      {"comments only", "# one\n\n# two\n", "EOF"},
      {"an empty document", "---\n", ""},
      {"later documents are not read", "a: 1\n---\n: : [\n", ""},
      {"tab and carriage return", "a:\tb\r\n", ""},
      // Our own checks count columns in characters, as an editor shows them.
      {"a control character after a multi-byte one", "caf\xC3\xA9: \xC3\xA9\x7f\n",
       "yaml: line 1, column 8: control character 0x7f is not allowed"},
      {"an escape character", "a: \x1b[0m\n", "yaml: line 1, column 4: control character 0x1b is not allowed"},
      {"a lone continuation byte on line 2", "a: 1\nb: \x80\n",
       "yaml: line 2, column 4: invalid UTF-8 (the file must be UTF-8 text)"},
      {"an encoded surrogate", "a: \xED\xA0\x80\n",
       "yaml: line 1, column 4: invalid UTF-8 (the file must be UTF-8 text)"},
      {"a tag before an unclosed quote", "a: !!str \"open\n", "yaml: line 1, column 4: quoted text is never closed"},
      {"an unclosed quote after a byte order mark",
       "\xEF\xBB\xBF"
       "a: \"open\nb: 1\n",
       "yaml: line 1, column 4: quoted text is never closed"},
      {"an anchor inside itself", "a: &x {b: *x}\n",
       "yaml: line 1, column 11: alias refers to a node that contains it"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = ParseFirstDocument(tc.text);
    EXPECT_TRUE(ErrorIs(got, tc.err));
    // An input without a document must be recognisable by the error value itself and not just by
    // its text.
    if (tc.err == "EOF") {
      EXPECT_TRUE(base::Is(got.error(), base::ErrEOF));
    }
  }
  // A hundred thousand open brackets must end in an ordinary error and not exhaust the stack. The
  // reported position is the end of the text, after the line feed.
  std::string deep(100000, '[');
  deep.push_back('\n');
  EXPECT_TRUE(ErrorIs(ParseFirstDocument(deep), "yaml: line 2, column 1: nested too deeply"));
}

// Decodes "v: <value>" through one field; the decoded value or the error.
template <class T>
struct FieldCase {
  // The defaults let an accepted case be written with two items and a refused one with three.
  std::string value;
  T want{};
  std::string err{};  // empty: decodes to want
};

// T has to be named by the caller, as nested braces give nothing to deduce it from; the type of
// the factory function is deduced.
template <class T, class MakeField>
void checkField(MakeField make, std::initializer_list<FieldCase<T>> cases) {
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value);
    auto root = ParseFirstDocument("v: " + tc.value + "\n");
    ASSERT_TRUE(root.has_value()) << root.error().Text();
    T got{};
    // The field writes into got, so got must live until DecodeMapping has returned. A fresh pair
    // for each case keeps one result from leaking into the next.
    const Field fields[] = {make("v", got)};
    EXPECT_TRUE(ErrorIs(DecodeMapping(**root, fields, true), tc.err));
    // After an error the value is not looked at, so these cases promise nothing about what the
    // variable then holds.
    if (tc.err.empty()) {
      EXPECT_EQ(got, tc.want);
    }
  }
}

// A text field takes a scalar as it is written, even one that looks like a number or is tagged
// !!int. Only sequences and mappings are refused.
TEST(Fields, Text) {
  checkField<std::string>(TextField, {
                                         {"plain words", "plain words"},
                                         {"12", "12"},
                                         {"'quoted: yes'", "quoted: yes"},
                                         {"!!int 5", "5"},
                                         {"[a]", "", "yaml: line 1, column 4: v: expected text, found a sequence"},
                                         {"{a: b}", "", "yaml: line 1, column 4: v: expected text, found a mapping"},
                                     });
}

// The words are accepted in lower case, capitalised or in capitals, but not mixed as in "tRue".
// Quotes or a !!str tag make the value text, which is refused even if the word fits.
TEST(Fields, Boolean) {
  checkField<bool>(
      BoolField,
      {
          {"yes", true},
          {"Off", false},
          {"!!bool ON", true},
          {"!!bool n", false},
          {"tRue", false, "yaml: line 1, column 4: v: cannot read \"tRue\" as a boolean (use true or false)"},
          {"1", false, "yaml: line 1, column 4: v: cannot read \"1\" as a boolean (use true or false)"},
          {"'no'", false, "yaml: line 1, column 4: v: cannot read quoted text \"no\" as a boolean (use true or false)"},
          {"!!str true", false, "yaml: line 1, column 4: v: cannot read \"true\" as a boolean (use true or false)"},
          {"[true]", false, "yaml: line 1, column 4: v: expected true or false, found a sequence"},
      });
}

// Range and syntax errors are told apart. 0x80000000 is 2147483648, one above INT32_MAX, and must
// be reported and not wrapped to a negative number, while "0o8" has a digit outside its base and
// is no integer at all.
TEST(Fields, Int32) {
  checkField<std::int32_t>(
      Int32Field, {
                      {"42", 42},
                      {"-0x10", -16},
                      {"0o17", 15},
                      {"0b101", 5},
                      {"+7", 7},
                      {"007", 7},
                      {"!!int 3", 3},
                      {"2147483647", INT32_MAX},
                      {"-2147483648", INT32_MIN},
                      {"0x80000000", 0, "yaml: line 1, column 4: v: 0x80000000 is out of range for a 32-bit integer"},
                      {"99999999999999999999999", 0,
                       "yaml: line 1, column 4: v: 99999999999999999999999 is out of range for a 32-bit integer"},
                      {"0x", 0, "yaml: line 1, column 4: v: cannot read \"0x\" as an integer"},
                      {"0o8", 0, "yaml: line 1, column 4: v: cannot read \"0o8\" as an integer"},
                      {"1_000", 0, "yaml: line 1, column 4: v: cannot read \"1_000\" as an integer"},
                      {"1e3", 0, "yaml: line 1, column 4: v: cannot read \"1e3\" as an integer"},
                      {"\"5\"", 0, "yaml: line 1, column 4: v: cannot read quoted text \"5\" as an integer"},
                      {"{a: 1}", 0, "yaml: line 1, column 4: v: expected an integer, found a mapping"},
                  });
}

// A plain 0 is a number and gets the hint about units, but '0' and !!str 0 are text and reach the
// duration parser, which takes a bare zero. For '10' the parser's own message is passed on behind
// the position. The first case adds up to 3600 + 120 + 3.5 seconds.
TEST(Fields, Duration) {
  checkField<base::Duration>(
      DurationField,
      {
          {"1h2m3.5s", 1h + 2min + 3500ms},
          {"'0'", 0s},
          {"\"250ms\"", 250ms},
          {"!!str 0", 0s},
          {"0",
           {},
           "yaml: line 1, column 4: v: cannot read 0 as a duration (write it with a unit, for example 10s or 1m30s)"},
          {"true",
           {},
           "yaml: line 1, column 4: v: cannot read true as a duration (write it with a unit, for example 10s or "
           "1m30s)"},
          {"'10'", {}, "yaml: line 1, column 4: v: time: missing unit in duration \"10\""},
          {"5 s", {}, "yaml: line 1, column 4: v: time: unknown unit \" s\" in duration \"5 s\""},
          {"[1s]", {}, "yaml: line 1, column 4: v: expected a duration, found a sequence"},
      });
}

// The suffixes are powers of 1024: 4MiB is 4194304, and '512KiB' gives the same 524288 as the
// plain number. MB is refused and not taken for either meaning.
TEST(Fields, Size) {
  checkField<std::uint64_t>(
      SizeField,
      {
          {"524288", 524288},
          {"4MiB", 4u << 20},
          {"'512KiB'", 512u << 10},
          {"4MB", 0,
           "yaml: line 1, column 4: v: invalid size \"4MB\" (write bytes, or a number with KiB, MiB or GiB: 4MiB)"},
          {"{a: 1}", 0, "yaml: line 1, column 4: v: expected a size, found a mapping"},
      });
}

// A null mapping and null values change nothing; keys are unique whether or
// not they are known; unknown ones are refused or skipped as asked.
TEST(DecodeMapping, KeysAndNulls) {
  // Starting a as "before" tells a field that was never touched from one that was set to an empty
  // text.
  struct Case {
    const char* name;
    std::string doc;
    bool rejectUnknown;
    std::string wantA;  // a's value afterwards (it starts as "before")
    std::string err;
  };
  // Keys are handled in document order and the first error stops the work, but fields already set
  // keep their new value. So "a: x" before an unknown key leaves "x", while "b: [1]" before "a: x"
  // leaves "before".
  const Case cases[] = {
      {"set", "a: x\n", true, "x", ""},
      {"null document", "---\n", true, "before", ""},
      {"null value", "a: ~\n", true, "before", ""},
      {"empty value", "a:\nb: 1\n", true, "before", ""},
      {"unknown key refused", "a: x\nzz: 1\n", true, "x", "yaml: line 2, column 1: unknown key \"zz\""},
      {"unknown key skipped", "zz: [1, 2]\na: x\n", false, "x", ""},
      {"unknown key twice", "zz: 1\na: x\nzz: 2\n", false, "x",
       "yaml: line 3, column 1: duplicate key \"zz\" (first given at line 1)"},
      {"known key twice", "a: x\n\na: y\n", true, "x",
       "yaml: line 3, column 1: duplicate key \"a\" (first given at line 1)"},
      {"a sequence as key", "? [a]\n: x\n", true, "before", "yaml: line 1, column 3: expected a key, found a sequence"},
      {"not a mapping", "[a: x]\n", true, "before", "yaml: line 1, column 1: expected a mapping, found a sequence"},
      {"the field's own error stops the rest", "b: [1]\na: x\n", true, "before",
       "yaml: line 1, column 4: b: expected text, found a sequence"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto root = ParseFirstDocument(tc.doc);
    ASSERT_TRUE(root.has_value()) << root.error().Text();
    std::string a = "before";
    std::string b;
    const Field fields[] = {TextField("a", a), TextField("b", b)};
    EXPECT_TRUE(ErrorIs(DecodeMapping(**root, fields, tc.rejectUnknown), tc.err));
    EXPECT_EQ(a, tc.wantA);
  }
}

TEST(ResolvesAsNonString, Words) {
  // Each of these, written without quotes, would be read as null, a boolean or a number. The empty
  // text counts because an empty value is null.
  for (const char* s : {"",     "~",   "null", "NULL", "true", "Yes", "OFF",     "n",   "0",    "-12",   "+3",
                        "0x1F", "0o7", "0b10", "1.5",  ".5",   "1.",  "-2.5E-3", "1e3", ".inf", "-.Inf", ".NaN"}) {
    EXPECT_TRUE(ResolvesAsNonString(s)) << '"' << s << '"';
  }
  // Near misses that stay strings: a base prefix without valid digits, an exponent missing its
  // digits or its number, a word in mixed case, or a number with something after it.
  for (const char* s : {"text", "nul", "tRue", "yes please", "0x", "0xG", "0o9", "1e", "e3", ".", "1.2.3", "inf", "nan",
                        ".nAn", "1_000", "12ms", "::1", "1-2"}) {
    EXPECT_FALSE(ResolvesAsNonString(s)) << '"' << s << '"';
  }
}

}  // namespace
}  // namespace config::yaml
