// Text helpers with fixed conventions: double-quoted escaping (%q), UTF-8
// checks, size text and ASCII case folding. Durations and their text live in
// base/time.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The text in double quotes with backslash escapes for quotes, backslashes,
// control and non-printable characters and invalid UTF-8 bytes (\x..);
// printable UTF-8 is kept as is. Known as %q in message formats.
std::string Quote(std::string_view s);

// s made safe for a terminal or a log line when it came from outside: C0
// control characters and DEL become \x1b-style escapes, C1 control
// characters their escaped code point (\u009b), and bytes that are not UTF-8
// \xff-style escapes. Everything else, non-ASCII letters included, is kept
// as it is; backslashes are not doubled, so the result is for reading, not
// for parsing back.
std::string EscapeControl(std::string_view s);

// True when the code point is printable (letters, marks, numbers, punctuation,
// symbols and the ASCII space).
bool IsPrintRune(char32_t r);

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or
// U+FFFD with length 1 for an invalid byte.
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i);
bool ValidUTF8(std::string_view s);
void AppendRune(std::string& out, char32_t r);

// Size text: a whole number of bytes, or one with a binary unit: "262144",
// "512KiB", "4MiB", "1GiB" (also with a "B" unit, "100B"). Fails for anything
// else, and for sizes that overflow 64 bits.
Result<std::uint64_t> ParseSize(std::string_view s);
// The reverse, in the largest unit that divides the size: "4MiB", "300KiB", "10B".
std::string FormatSize(std::uint64_t n);

// Equal ignoring the case of ASCII letters (JSON keys, header names).
bool EqualFoldASCII(std::string_view a, std::string_view b);
// ASCII letters in lower case; every other byte, UTF-8 included, as it is.
constexpr char ToLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ToLowerASCII(std::string_view s);

// Trims spaces and tabs at both ends (header values, list entries).
std::string_view TrimBlanks(std::string_view s);

// Trims Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);
bool IsSpaceRune(char32_t r);

}  // namespace base
