// The one UTF-8 decoder of the code base. An invalid byte decodes as
// U+FFFD and consumes one byte; overlong forms, surrogates and code points
// above U+10FFFF are invalid.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utils {

constexpr char32_t kRuneError = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;
  size_t size;  // bytes consumed; 0 only for empty input
};

DecodedRune DecodeRune(const char* p, size_t n);
// Same result as DecodeRune; valid two- and three-byte forms are decoded
// inline (for hot loops over mostly CJK text), the rest by DecodeRune.
inline DecodedRune DecodeRuneFast(const char* p, size_t n) {
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  if (n >= 3 && (s[0] & 0xF0) == 0xE0 && (s[1] & 0xC0) == 0x80 && (s[2] & 0xC0) == 0x80) {
    char32_t r = (char32_t(s[0] & 0x0F) << 12) | (char32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
  } else if (n >= 2 && s[0] >= 0xC2 && s[0] < 0xE0 && (s[1] & 0xC0) == 0x80) {
    return {(char32_t(s[0] & 0x1F) << 6) | (s[1] & 0x3F), 2};
  }
  return DecodeRune(p, n);
}
inline DecodedRune DecodeRune(std::string_view s) { return DecodeRune(s.data(), s.size()); }
// Decodes the last rune of s.
DecodedRune DecodeLastRune(std::string_view s);
// Appends the UTF-8 form; an invalid code point is written as U+FFFD.
void EncodeRune(std::string& out, char32_t r);
size_t RuneCount(std::string_view s);
bool ValidUTF8(std::string_view s);

}  // namespace utils
