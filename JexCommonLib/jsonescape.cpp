#include "jsonescape.h"

#include <cstring>

#include "utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace JexCommonLib {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

inline char* PutU4(char* o, uint32_t v) {
  o[0] = '\\';
  o[1] = 'u';
  o[2] = kHex[(v >> 12) & 15];
  o[3] = kHex[(v >> 8) & 15];
  o[4] = kHex[(v >> 4) & 15];
  o[5] = kHex[v & 15];
  return o + 6;
}

// Escape of an ASCII byte that needs one: 0 means none.
struct AsciiEscapes {
  char esc[128];
  constexpr AsciiEscapes() : esc() {
    for (int c = 0; c < 0x20; c++) esc[c] = 'u';
    esc['\b'] = 'b';
    esc['\t'] = 't';
    esc['\n'] = 'n';
    esc['\f'] = 'f';
    esc['\r'] = 'r';
    esc['"'] = '"';
    esc['\\'] = '\\';
  }
};
constexpr AsciiEscapes kAscii;

inline char* PutAsciiEscape(char* o, unsigned char c) {
  char e = kAscii.esc[c];
  if (e == 'u') return PutU4(o, c);
  o[0] = '\\';
  o[1] = e;
  return o + 2;
}

inline bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
inline uint32_t HexVal(unsigned char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

}  // namespace

char* EscapeJsonTo(char* o, const char* p, size_t n, bool escapeNonASCII) {
  const char* end = p + n;
  while (p < end) {
#if defined(__SSE2__)
    // 16 bytes at a time until one that is below 0x20, a quote, a backslash
    // or beyond ASCII (negative as a signed byte). The room of 6 bytes per
    // input byte allows the unconditional store.
    const __m128i k20 = _mm_set1_epi8(0x20), kq = _mm_set1_epi8('"'), kb = _mm_set1_epi8('\\');
    while (end - p >= 16) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i m = _mm_or_si128(_mm_cmplt_epi8(x, k20),
                               _mm_or_si128(_mm_cmpeq_epi8(x, kq), _mm_cmpeq_epi8(x, kb)));
      int mask = _mm_movemask_epi8(m);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), x);
      if (mask == 0) {
        p += 16;
        o += 16;
        continue;
      }
      int k = __builtin_ctz(static_cast<unsigned>(mask));
      p += k;
      o += k;
      break;
    }
#endif
    // Eight bytes at a time: flag bytes beyond ASCII, below 0x20, quotes and
    // backslashes (the lowest flag of each test is exact).
    while (end - p >= 8) {
      uint64_t x;
      std::memcpy(&x, p, 8);
      constexpr uint64_t k01 = 0x0101010101010101ULL, k80 = 0x8080808080808080ULL;
      auto zero = [&](uint64_t v) { return (v - k01) & ~v & k80; };
      uint64_t m = (x & k80) | ((x - 0x20 * k01) & ~x & k80) | zero(x ^ ('"' * k01)) |
                   zero(x ^ ('\\' * k01));
      std::memcpy(o, &x, 8);
      if (m == 0) {
        p += 8;
        o += 8;
        continue;
      }
      int k = __builtin_ctzll(m) / 8;
      p += k;
      o += k;
      break;
    }
    while (p < end) {
      unsigned char c = static_cast<unsigned char>(*p);
      if (c >= 0x80 || kAscii.esc[c]) break;
      *o++ = static_cast<char>(c);
      p++;
    }
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      o = PutAsciiEscape(o, c);
      p++;
      continue;
    }
    // A run of characters beyond ASCII.
    do {
      auto d = utils::DecodeRuneFast(p, static_cast<size_t>(end - p));
      if (escapeNonASCII) {
        if (d.rune >= 0x10000) {
          uint32_t v = d.rune - 0x10000;
          o = PutU4(o, 0xD800 + (v >> 10));
          o = PutU4(o, 0xDC00 + (v & 0x3FF));
        } else {
          o = PutU4(o, d.rune);
        }
      } else if (d.rune == utils::kRuneError && d.size == 1) {
        std::memcpy(o, "\xEF\xBF\xBD", 3);
        o += 3;
      } else {
        for (size_t k = 0; k < d.size; k++) o[k] = p[k];
        o += d.size;
      }
      p += d.size;
    } while (p < end && static_cast<unsigned char>(*p) >= 0x80);
  }
  return o;
}

std::string& EscapeJsonbyte(std::string_view text, bool escapeNonASCII, std::string& dst) {
  if (dst.empty()) dst.reserve(2 * text.size());
  size_t old = dst.size();
  dst.resize(old + MaxEscapedSize(text.size()));
  char* end = EscapeJsonTo(dst.data() + old, text.data(), text.size(), escapeNonASCII);
  dst.resize(static_cast<size_t>(end - dst.data()));
  return dst;
}

std::string UnEscapeStr(std::string_view s) {
  std::string out;
  out.reserve(s.size() < 256 ? 256 : s.size());
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  // Reads up to four hex digits at j; returns how many were taken.
  auto hex4 = [&](size_t j, uint32_t& v) {
    size_t k = 0;
    v = 0;
    while (k < 4 && j + k < n && IsHex(b[j + k])) {
      v = v * 16 + HexVal(b[j + k]);
      k++;
    }
    return k;
  };
  while (i < n) {
    const void* bs = std::memchr(b + i, '\\', n - i);
    size_t stop = bs ? static_cast<size_t>(static_cast<const unsigned char*>(bs) - b) : n;
    out.append(s.data() + i, stop - i);
    i = stop;
    if (i == n) break;
    // After a backslash.
    i++;
    if (i == n) {
      out += '\\';
      break;
    }
    unsigned char c = b[i++];
    switch (c) {
      case '"':
      case '\'':
      case '/':
      case '\\':
        out += static_cast<char>(c);
        break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'u': {
        uint32_t v;
        size_t k = hex4(i, v);
        if (k == 0) {
          out += 'u';  // the byte after it is read again as plain text
          break;
        }
        i += k;
        if (v >= 0xD800 && v <= 0xDBFF) {
          uint32_t lo;
          size_t k2;
          if (i + 1 < n && b[i] == '\\' && b[i + 1] == 'u' && (k2 = hex4(i + 2, lo)) > 0 &&
              lo >= 0xDC00 && lo <= 0xDFFF) {
            i += 2 + k2;
            utils::EncodeRune(out, 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00));
          } else {
            utils::EncodeRune(out, utils::kRuneError);
          }
        } else {
          utils::EncodeRune(out, v);  // a lone low surrogate becomes U+FFFD
        }
        break;
      }
      default:
        out += '\\';
        out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace JexCommonLib
