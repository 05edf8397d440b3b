/*
 * Exercises the JSON scanner from raw text to decoded strings. ScanJSON either refuses a text with
 * an exact message or returns the kind of its outermost value and, for an object, the top-level
 * members as slices of source text. Those slices are what CompactJSON and UnquoteJSONString take,
 * so the later tests start from text that still has its quotes, escapes and spaces. The nesting
 * limit is tested at its edge and far beyond it.
 */
#include "protocol/json_scan.h"

#include <string>

#include <gtest/gtest.h>

#include "support/result.h"

namespace protocol {
namespace {

struct ScanCase {
  std::string in;
  std::string err;  // empty: accepted
};

TEST(ScanJSON, AcceptsAndRefuses) {
  // The messages separate text that stops too early from text with a wrong character. "1." ends
  // where a digit must follow, so it is an unexpected end, while "1.e5" has an 'e' in that place
  // and is an invalid character. In "01" the zero is already a whole number, so the '1' counts as
  // text after the top-level value.
  const ScanCase cases[] = {
      {R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", ""},
      {"  \t\r\n[ 1 , -0.5e+3 , 2E-2 , \"x\" ] \n", ""},
      {R"("\"\\\/\b\f\n\r\t\u00e9")", ""},
      {"\"\xff\xfe\"", ""},  // bytes that are not UTF-8 are not a syntax error
      {"0", ""},
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {R"({"a":1)", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {R"("\u12)", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"1.", "unexpected end of JSON input"},
      {"1.e5", "invalid character 'e' in numeric literal"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_TRUE(testing_support::ErrorIs(ScanJSON(tc.in), tc.err));
  }
}

TEST(ScanJSON, TopLevelMembersKeepTheirRawText) {
  auto doc = ScanJSON(R"( { "type" : "x\"y" , "payload":{ "a" : [1, {"b":2}] },"n":-1.5e3 } )");
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  EXPECT_EQ(doc->kind, JSONKind::Object);
  ASSERT_EQ(doc->members.size(), 3u);
  // Keys and values keep their surrounding quotes and escapes; decoding them is a separate step.
  EXPECT_EQ(doc->members[0].key, R"("type")");
  EXPECT_EQ(doc->members[0].value, R"("x\"y")");
  EXPECT_EQ(doc->members[1].key, R"("payload")");
  EXPECT_EQ(doc->members[1].value, R"({ "a" : [1, {"b":2}] })");
  EXPECT_EQ(doc->members[2].value, "-1.5e3");
  // Spaces go only outside strings: the key "a b" and the value "c \" d" below keep theirs, and
  // the escaped quote does not end the string.
  EXPECT_EQ(CompactJSON(doc->members[1].value), R"({"a":[1,{"b":2}]})");
  EXPECT_EQ(CompactJSON(R"({ "a b" : "c \" d" })"), R"({"a b":"c \" d"})");

  auto arr = ScanJSON("[1,2]");
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(arr->kind, JSONKind::Array);
  EXPECT_TRUE(arr->members.empty());
}

TEST(ScanJSON, NestingIsBounded) {
  // Exactly kMaxJSONDepth open arrays are still accepted; one more is refused.
  const std::string ok = std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']');
  EXPECT_TRUE(ScanJSON(ok).has_value());
  const std::string deep = std::string(kMaxJSONDepth + 1, '[') + std::string(kMaxJSONDepth + 1, ']');
  auto got = ScanJSON(deep);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "exceeded max depth");
  // A megabyte of openers fails quickly and without recursion.
  EXPECT_FALSE(ScanJSON(std::string(1 << 20, '{')).has_value());
  // The run of '{' above already breaks the syntax at its second character, where a key must
  // start. This run is valid as far as it goes, so it does reach the depth limit.
  EXPECT_FALSE(ScanJSON(std::string(1 << 20, '[')).has_value());
}

TEST(UnquoteJSONString, Escapes) {
  // A surrogate pair joins into one code point: d83d and de00 give 0x10000 + 0xf400 + 0x200 =
  // 0x1f600, four bytes in UTF-8. A half without its partner becomes U+FFFD and the text after it
  // is kept. One expected value is split into two literals because \xbdA would be read as a single
  // hex escape.
  const std::pair<std::string, std::string> cases[] = {
      {R"("plain")", "plain"},
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20ac")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83dx")", "\xef\xbf\xbdx"},  // unpaired high surrogate
      {R"("\ude00")", "\xef\xbf\xbd"},    // lone low surrogate
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},                             // high surrogate, then no low one
      {"\"a\xffz\"", "a\xef\xbf\xbdz"},  // invalid UTF-8 byte
      {R"("")", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(UnquoteJSONString(in), want);
  }
}

}  // namespace
}  // namespace protocol
