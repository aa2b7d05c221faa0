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
inline DecodedRune DecodeRune(std::string_view s) { return DecodeRune(s.data(), s.size()); }
// Decodes the last rune of s.
DecodedRune DecodeLastRune(std::string_view s);
// Appends the UTF-8 form; an invalid code point is written as U+FFFD.
void EncodeRune(std::string& out, char32_t r);
size_t RuneCount(std::string_view s);
bool ValidUTF8(std::string_view s);

}  // namespace utils
