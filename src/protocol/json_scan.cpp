// Validating JSON scanner with an explicit stack, string unquoting and compaction.
#include "protocol/json_scan.h"

#include "base/text.h"

namespace protocol {

namespace {

// Checks JSON text in one forward pass and then offers helpers that work on text already checked.
// The scanner is a three-state loop with its own stack of open brackets, so nesting uses no call
// stack. While it validates, it cuts out views of the top-level value and of each member one level
// down; deeper content is checked but not recorded. The unquoting and compacting functions rely on
// that check: they index past backslashes without testing for the end, so unchecked text must not
// reach them.
const base::Error ErrUnexpectedEnd = base::New("unexpected end of JSON input");

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A character as messages show it: 'x', or an escape such as '\n'.
std::string quoteChar(char c) {
  // Both quote characters are handled by hand, since the text is shown in single quotes: there '
  // needs a backslash and " does not.
  if (c == '\'') {
    return "'\\''";
  }
  if (c == '"') {
    return "'\"'";
  }
  // The outer quotes that base::Quote puts around its result are cut off and replaced by single
  // ones.
  auto q = base::Quote(std::string_view(&c, 1));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

base::Error invalid(char c, std::string_view context) {
  return base::Errorf("invalid character {} {}", quoteChar(c), context);
}

// Holds a view, so the text must outlive both the scanner and the document that Run returns. The
// scan helpers are const: they take a start position and return the one after the token, and Run
// alone moves p_.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  base::Result<JSONDocument> Run() {
    JSONDocument doc;
    // Containers open around the current position: '{' or '['.
    std::vector<char> stack;
    // Both starts must survive the scan of nested containers. They are therefore set only at their
    // own depth: topStart with an empty stack, memberStart directly inside a top-level object.
    std::size_t memberStart = 0;
    std::size_t topStart = 0;
    enum class State { Value, Key, AfterValue } state = State::Value;

    p_ = skipSpace(0);
    for (;;) {
      switch (state) {
        case State::Value: {
          if (p_ >= s_.size()) {
            return std::unexpected(ErrUnexpectedEnd);
          }
          if (stack.empty()) {
            topStart = p_;
            // The kind is read from the first character before it is checked. A character that
            // starts no value is classed as Number here, but the scan then fails and the document
            // is never returned.
            doc.kind = KindOfToken(s_.substr(p_, 1));
          } else if (stack.size() == 1 && stack.back() == '{') {
            memberStart = p_;
          }
          const char c = s_[p_];
          if (c == '{' || c == '[') {
            // The test comes before the push, so exactly kMaxJSONDepth containers may be open at
            // once and the next one is refused.
            if (stack.size() >= kMaxJSONDepth) {
              return std::unexpected(base::New("exceeded max depth"));
            }
            stack.push_back(c);
            p_ = skipSpace(p_ + 1);
            if (p_ >= s_.size()) {
              return std::unexpected(ErrUnexpectedEnd);
            }
            const char close = c == '{' ? '}' : ']';
            // An empty container is closed here, because the Key and Value states do not accept a
            // closing bracket.
            if (s_[p_] == close) {
              stack.pop_back();
              ++p_;
              state = State::AfterValue;
            } else {
              state = c == '{' ? State::Key : State::Value;
            }
            continue;
          }
          base::Result<std::size_t> end;
          if (c == '"') {
            end = scanString(p_);
          } else if (c == '-' || isDigit(c)) {
            end = scanNumber(p_);
          } else if (c == 't') {
            end = scanLiteral(p_, "true");
          } else if (c == 'f') {
            end = scanLiteral(p_, "false");
          } else if (c == 'n') {
            end = scanLiteral(p_, "null");
          } else {
            return std::unexpected(invalid(c, "looking for beginning of value"));
          }
          if (!end) {
            return std::unexpected(end.error());
          }
          p_ = *end;
          state = State::AfterValue;
          continue;
        }
        case State::Key: {
          // p_ is known to be inside the text: both transitions to this state have tested for the
          // end after skipping white space.
          if (s_[p_] != '"') {
            return std::unexpected(invalid(s_[p_], "looking for beginning of object key string"));
          }
          auto end = scanString(p_);
          if (!end) {
            return std::unexpected(end.error());
          }
          const auto key = s_.substr(p_, *end - p_);
          p_ = skipSpace(*end);
          if (p_ >= s_.size()) {
            return std::unexpected(ErrUnexpectedEnd);
          }
          if (s_[p_] != ':') {
            return std::unexpected(invalid(s_[p_], "after object key"));
          }
          // At depth one the open container is the top-level object. The member is added with an
          // empty value, which AfterValue fills in once the value has been scanned. Repeated keys
          // are all kept.
          if (stack.size() == 1) {
            doc.members.push_back({key, {}});
          }
          p_ = skipSpace(p_ + 1);
          state = State::Value;
          continue;
        }
        case State::AfterValue: {
          if (stack.empty()) {
            // The view is taken before white space is skipped, so trailing blanks stay out of it.
            doc.value = s_.substr(topStart, p_ - topStart);
            p_ = skipSpace(p_);
            if (p_ < s_.size()) {
              return std::unexpected(invalid(s_[p_], "after top-level value"));
            }
            return doc;
          }
          if (stack.size() == 1 && stack.back() == '{') {
            // Also reached after a nested container closes. In {"a":[1]} memberStart is 5 and p_
            // is 8 after the "]", which gives "[1]".
            doc.members.back().value = s_.substr(memberStart, p_ - memberStart);
          }
          p_ = skipSpace(p_);
          if (p_ >= s_.size()) {
            return std::unexpected(ErrUnexpectedEnd);
          }
          const char c = s_[p_];
          const bool object = stack.back() == '{';
          if (c == ',') {
            p_ = skipSpace(p_ + 1);
            if (p_ >= s_.size()) {
              return std::unexpected(ErrUnexpectedEnd);
            }
            // A comma demands another key or value, so [1,] fails on the "]" while looking for the
            // beginning of a value.
            state = object ? State::Key : State::Value;
            continue;
          }
          // The state stays AfterValue, since the closed container is itself a finished value of
          // the one around it.
          if (c == (object ? '}' : ']')) {
            stack.pop_back();
            ++p_;
            continue;
          }
          return std::unexpected(invalid(c, object ? "after object key:value pair" : "after array element"));
        }
      }
    }
  }

 private:
  std::size_t skipSpace(std::size_t p) const {
    while (p < s_.size() && isSpace(s_[p])) {
      ++p;
    }
    return p;
  }

  // s_[p] is the opening quote; returns the position after the closing one.
  base::Result<std::size_t> scanString(std::size_t p) const {
    ++p;
    while (p < s_.size()) {
      const char c = s_[p];
      if (c == '"') {
        return p + 1;
      }
      // The cast keeps bytes from 0x80 up from looking negative and being refused as control
      // characters. UTF-8 is not checked here; UnquoteJSONString replaces what is invalid.
      if (static_cast<unsigned char>(c) < 0x20) {
        return std::unexpected(invalid(c, "in string literal"));
      }
      if (c != '\\') {
        ++p;
        continue;
      }
      if (++p >= s_.size()) {
        break;
      }
      const char e = s_[p];
      if (e == 'u') {
        for (int i = 1; i <= 4; ++i) {
          if (p + i >= s_.size()) {
            return std::unexpected(ErrUnexpectedEnd);
          }
          if (!isHex(s_[p + i])) {
            return std::unexpected(invalid(s_[p + i], "in \\u hexadecimal character escape"));
          }
        }
        // p is still on the "u", so five steps pass it and its four digits.
        p += 5;
        continue;
      }
      if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return std::unexpected(invalid(e, "in string escape code"));
      }
      ++p;
    }
    return std::unexpected(ErrUnexpectedEnd);
  }

  base::Result<std::size_t> scanNumber(std::size_t p) const {
    auto digits = [&](std::size_t q) {
      while (q < s_.size() && isDigit(s_[q])) {
        ++q;
      }
      return q;
    };
    // Where the number must go on but the input ends or holds something else.
    auto need = [&](std::size_t q) -> base::Error {
      if (q >= s_.size()) {
        return ErrUnexpectedEnd;
      }
      return invalid(s_[q], "in numeric literal");
    };
    if (s_[p] == '-') {
      ++p;
      if (p >= s_.size() || !isDigit(s_[p])) {
        return std::unexpected(need(p));
      }
    }
    // A leading zero ends the integer part. "01" therefore scans as 0, and the caller reports the
    // "1" as an invalid character after the value.
    p = s_[p] == '0' ? p + 1 : digits(p);
    if (p < s_.size() && s_[p] == '.') {
      ++p;
      if (p >= s_.size() || !isDigit(s_[p])) {
        return std::unexpected(need(p));
      }
      p = digits(p);
    }
    if (p < s_.size() && (s_[p] == 'e' || s_[p] == 'E')) {
      ++p;
      if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) {
        ++p;
      }
      if (p >= s_.size() || !isDigit(s_[p])) {
        return std::unexpected(need(p));
      }
      p = digits(p);
    }
    return p;
  }

  // The caller has matched only the first letter. "trux" fails on the "x" with 'e' expected, while
  // "tru" is an unexpected end.
  base::Result<std::size_t> scanLiteral(std::size_t p, std::string_view lit) const {
    for (std::size_t i = 0; i < lit.size(); ++i) {
      if (p + i >= s_.size()) {
        return std::unexpected(ErrUnexpectedEnd);
      }
      if (s_[p + i] != lit[i]) {
        return std::unexpected(invalid(s_[p + i], fmt::format("in literal {} (expecting {})", lit, quoteChar(lit[i]))));
      }
    }
    return p + lit.size();
  }

  std::string_view s_;
  std::size_t p_ = 0;
};

// The last line takes whatever is left as A to F, so the character must already have passed isHex.
int hexValue(char c) {
  if (isDigit(c)) {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return c - 'A' + 10;
}

// Reads the first four digits and ignores the rest, so callers can pass the whole remaining
// string. "00e9" gives 0xE9.
char32_t hex4(std::string_view s) {
  char32_t v = 0;
  for (char c : s.substr(0, 4)) {
    v = v * 16 + static_cast<char32_t>(hexValue(c));
  }
  return v;
}

}  // namespace

std::string_view JSONKindName(JSONKind k) {
  switch (k) {
    case JSONKind::Null: return "null";
    case JSONKind::Bool: return "bool";
    case JSONKind::Number: return "number";
    case JSONKind::String: return "string";
    case JSONKind::Array: return "array";
    case JSONKind::Object: return "object";
  }
  return "value";
}

base::Result<JSONDocument> ScanJSON(std::string_view text) { return Scanner(text).Run(); }

JSONKind KindOfToken(std::string_view token) {
  switch (token.empty() ? '\0' : token.front()) {
    case '{': return JSONKind::Object;
    case '[': return JSONKind::Array;
    case '"': return JSONKind::String;
    case 't':
    case 'f': return JSONKind::Bool;
    case 'n': return JSONKind::Null;
    default: return JSONKind::Number;
  }
}

// The token must include both quotes, which are cut off first. The result is never longer than the
// reservation unless invalid bytes grow into U+FFFD.
std::string UnquoteJSONString(std::string_view token) {
  const auto s = token.substr(1, token.size() - 2);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c != '\\') {
      auto [r, n] = base::DecodeRune(s, i);
      // A width of 1 marks an invalid byte. A genuine U+FFFD takes three bytes in UTF-8 and is
      // copied like any other character.
      if (r == U'\uFFFD' && n == 1) {
        base::AppendRune(out, U'\uFFFD');
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'u': break;
      // The quote, the backslash and the slash stand for themselves.
      default: out += e; continue;
    }
    char32_t r = hex4(s.substr(i));
    i += 4;
    if (r >= 0xD800 && r < 0xDC00) {
      // A high surrogate counts only when a low one follows at once.
      if (i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
        const char32_t lo = hex4(s.substr(i + 2));
        if (lo >= 0xDC00 && lo < 0xE000) {
          r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
          i += 6;
          base::AppendRune(out, r);
          continue;
        }
      }
      r = U'\uFFFD';
    } else if (r >= 0xDC00 && r < 0xE000) {
      r = U'\uFFFD';
    }
    base::AppendRune(out, r);
  }
  return out;
}

std::string CompactJSON(std::string_view validText) {
  std::string out;
  out.reserve(validText.size());
  bool inString = false;
  for (std::size_t i = 0; i < validText.size(); ++i) {
    const char c = validText[i];
    if (inString) {
      out += c;
      if (c == '\\') {
        // The character after a backslash is copied unseen, so an escaped quote does not end the
        // string. Valid text always has one there.
        out += validText[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (isSpace(c)) {
      continue;
    }
    if (c == '"') {
      inString = true;
    }
    out += c;
  }
  return out;
}

}  // namespace protocol
