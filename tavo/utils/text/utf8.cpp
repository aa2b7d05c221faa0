/*
 * Decodes, encodes, counts and validates UTF-8. Forward decoding is the base of the last-rune
 * lookup, the counter and the validator, which rely on the size it reports. A broken sequence
 * costs one byte, so the bytes after it are examined again as possible starts.
 */
#include "utf8.h"

namespace utils {

DecodedRune DecodeRune(const char* p, size_t n) {
  if (n == 0) return {kRuneError, 0};
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  unsigned char c0 = s[0];
  if (c0 < 0x80) return {c0, 1};
  // 80..BF are continuation bytes without a lead, C0 and C1 could only start overlong forms, and
  // F5 upward would pass U+10FFFF.
  if (c0 < 0xC2 || c0 > 0xF4) return {kRuneError, 1};
  auto cont = [&](size_t i) { return i < n && (s[i] & 0xC0) == 0x80; };
  if (c0 < 0xE0) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (s[1] & 0x3F)), 2};
  }
  if (c0 < 0xF0) {
    if (n < 2) return {kRuneError, 1};
    unsigned char c1 = s[1];
    // E0 needs A0..BF (no overlongs), ED needs 80..9F (no surrogates).
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(2)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (s[2] & 0x3F)), 3};
  }
  if (n < 2) return {kRuneError, 1};
  unsigned char c1 = s[1];
  // F0 needs 90..BF, as less would be an overlong form; F4 needs 80..8F to stay within U+10FFFF.
  unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
  unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
  if (c1 < lo || c1 > hi || !cont(2) || !cont(3)) return {kRuneError, 1};
  return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((s[2] & 0x3F) << 6) |
                                (s[3] & 0x3F)),
          4};
}

DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  size_t end = s.size();
  size_t start = end - 1;
  if (static_cast<unsigned char>(s[start]) < 0x80) return {static_cast<unsigned char>(s[start]), 1};
  size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start--;
  auto d = DecodeRune(s.data() + start, end - start);
  // The rune found must end exactly at the end of s; otherwise the last byte stands alone as
  // invalid. For C3 A9 A9 the search backs up to C3, which decodes as 2 of the 3 bytes, so the
  // answer is an error of size 1.
  if (start + d.size != end) return {kRuneError, 1};
  return d;
}

void EncodeRune(std::string& out, char32_t r) {
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : DecodeRune(s.data() + i, s.size() - i).size;
  }
  return n;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      i++;
      continue;
    }
    auto d = DecodeRune(s.data() + i, s.size() - i);
    // A real U+FFFD in the text has size 3 and passes.
    if (d.rune == kRuneError && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

}  // namespace utils
