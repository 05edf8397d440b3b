// A validating JSON scanner for the reading side of the control protocol: it
// checks a whole document without recursion and hands back the raw text of
// each top-level object member, so payloads stay byte for byte as received.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace protocol {

// Nesting deeper than this is refused: a hostile peer cannot make any later
// step recurse without bound.
inline constexpr std::size_t kMaxJSONDepth = 10000;

enum class JSONKind { Null, Bool, Number, String, Array, Object };

// The kind as it appears in messages ("number", "object", ...).
std::string_view JSONKindName(JSONKind k);

struct JSONMember {
  std::string_view key;    // the raw string token, quotes included
  std::string_view value;  // the raw value text, without surrounding white space
};

struct JSONDocument {
  JSONKind kind = JSONKind::Null;
  std::string_view value;           // the top-level value without surrounding white space
  std::vector<JSONMember> members;  // for an object: its members in document order
};

// Checks that text is exactly one JSON value with optional white space around
// it. Fails with "unexpected end of JSON input", "invalid character ..." or
// "exceeded max depth". The views point into text.
base::Result<JSONDocument> ScanJSON(std::string_view text);

// The kind of a value token that ScanJSON has already accepted.
JSONKind KindOfToken(std::string_view token);

// Decodes a string token that ScanJSON has already accepted. Invalid UTF-8 and
// unpaired surrogate escapes become U+FFFD.
std::string UnquoteJSONString(std::string_view token);

// The same value with the white space outside strings removed.
std::string CompactJSON(std::string_view validText);

}  // namespace protocol
