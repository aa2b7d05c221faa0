// JSON string escaping and unescaping of the value library. Texts are UTF-8
// byte strings; escaping never fails (invalid bytes become U+FFFD) and
// unescaping keeps unknown escapes as they stand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace JexCommonLib {

// How the JSON writers treat string text. A value other than 0 and 1 acts as
// EscapeControl.
enum JsonEscapeStyle : uint8_t {
  EscapeNone = 0,     // written as stored
  EscapeAll = 1,      // specials escaped, every code point beyond ASCII as \uXXXX
  EscapeControl = 2,  // specials escaped, the rest kept as UTF-8
};

// Appends the escaped form of text to dst (no surrounding quotes) and returns
// dst. With escapeNonASCII every code point from U+0080 on is written as
// \uXXXX with upper-case digits (beyond U+FFFF as a surrogate pair).
std::string& EscapeJsonbyte(std::string_view text, bool escapeNonASCII, std::string& dst);

// Largest output of EscapeJsonTo for n input bytes.
constexpr size_t MaxEscapedSize(size_t n) { return 6 * n; }
// Writes the escaped form of [p, p+n) at out, which must have room for
// MaxEscapedSize(n) bytes, and returns the end of what was written.
char* EscapeJsonTo(char* out, const char* p, size_t n, bool escapeNonASCII);
// The same output, one byte or character at a time: the reference that the
// block-wise scans of EscapeJsonTo are checked against.
char* EscapeJsonToScalar(char* out, const char* p, size_t n, bool escapeNonASCII);

// Resolves every JSON escape of s into a new buffer.
std::string UnEscapeStr(std::string_view s);
// The same result, as text.
inline std::string ParserEscapeStr(std::string_view s) { return UnEscapeStr(s); }

}  // namespace JexCommonLib
