// A strict reader for small YAML files: parses the first document into a tree
// that keeps positions, quoting and duplicate keys, and decodes mappings into
// records field by field with clear errors ("yaml: line 3, column 1: ...").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace config::yaml {

struct Node {
  enum class Kind { Null, Scalar, Sequence, Mapping };
  Kind kind = Kind::Null;
  int line = 0;    // 1-based
  int column = 0;  // 1-based
  // "?" for a plain scalar, "!" for a quoted or block one, else an explicit tag.
  std::string tag;
  std::string value;  // the scalar's text
  // Sequence: the items. Mapping: keys and values alternating, duplicates kept.
  std::vector<std::shared_ptr<const Node>> items;

  bool Plain() const { return kind == Kind::Scalar && tag == "?"; }
};
using NodePtr = std::shared_ptr<const Node>;

// Parses the first document of text (later documents are not looked at).
// base::ErrEOF when the text holds no document at all; text that is not UTF-8
// or not YAML gives an error naming the line (and column).
base::Result<NodePtr> ParseFirstDocument(std::string_view text);

// How one key of a mapping is decoded. A null value leaves the destination as
// it was; set reports a problem with the value as a plain phrase.
struct Field {
  std::string_view key;
  std::function<base::Error(const Node& value)> set;
};

// Decodes a mapping (or null, which changes nothing) through fields. A key
// given twice is an error; an unlisted key is an error when rejectUnknown, and
// skipped otherwise. Errors read "yaml: line L, column C: <what went wrong>".
base::Error DecodeMapping(const Node& node, std::span<const Field> fields, bool rejectUnknown);

// Field decoders for the scalar types of our files.
// Text: any scalar, as written.
Field TextField(std::string_view key, std::string& dst);
// Boolean: true/false and the YAML 1.1 words y/yes/on, n/no/off, each in lower
// case, capitalised or in capitals; plain or tagged !!bool, never quoted.
Field BoolField(std::string_view key, bool& dst);
// A 32-bit signed integer written as a plain (or !!int) YAML integer:
// decimal, 0x, 0o or 0b digits after an optional sign.
Field Int32Field(std::string_view key, std::int32_t& dst);
// Duration text such as 1.5s or 2h45m; a bare number (10, even 0) is refused,
// the quoted "0" is zero.
Field DurationField(std::string_view key, base::Duration& dst);

// Size text such as 4MiB or 512KiB, or a plain number of bytes.
Field SizeField(std::string_view key, std::uint64_t& dst);

// An error about node: "yaml: line L, column C: <what>".
base::Error ErrorAt(const Node& node, std::string_view what);

// True when a plain scalar with this text would be read by YAML as something
// other than a string: null, a boolean (YAML 1.1 or 1.2) or a number.
bool ResolvesAsNonString(std::string_view s);

}  // namespace config::yaml
