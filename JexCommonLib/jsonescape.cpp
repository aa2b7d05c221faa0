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

#if defined(__SSE2__)
// Three-byte characters (most CJK text) checked 15 bytes at a time: the 16
// bytes x hold five valid characters in lanes [first, first + 15), first
// being 0 or 1. Valid: a lead 1110xxxx and two bytes 10xxxxxx, not an
// overlong form (E0 before 80-9F) nor a surrogate (ED before A0-BF).
struct CjkBlock {
  __m128i mask, want, lead;
  explicit CjkBlock(int first) {
    alignas(16) uint8_t m[16] = {}, w[16] = {}, l[16] = {};
    for (int i = 0; i < 15; i++) {
      const bool isLead = i % 3 == 0;
      m[first + i] = isLead ? 0xF0 : 0xC0;
      w[first + i] = isLead ? 0xE0 : 0x80;
      l[first + i] = isLead ? 0xFF : 0;
    }
    mask = _mm_load_si128(reinterpret_cast<const __m128i*>(m));
    want = _mm_load_si128(reinterpret_cast<const __m128i*>(w));
    lead = _mm_load_si128(reinterpret_cast<const __m128i*>(l));
  }
  bool Valid(__m128i x) const {
    const __m128i shape = _mm_cmpeq_epi8(_mm_and_si128(x, mask), want);
    const __m128i k20 = _mm_set1_epi8(0x20);
    // Bit 5 of the byte after each lead: set for A0-BF.
    const __m128i high = _mm_cmpeq_epi8(_mm_and_si128(_mm_srli_si128(x, 1), k20), k20);
    const __m128i e0 = _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(0xE0)));
    const __m128i ed = _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(0xED)));
    const __m128i bad = _mm_and_si128(lead, _mm_or_si128(_mm_andnot_si128(high, e0), _mm_and_si128(high, ed)));
    return _mm_movemask_epi8(shape) == 0xFFFF && _mm_movemask_epi8(bad) == 0;
  }
};

// Copies n bytes, 1 <= n <= 15.
inline void CopyShort(char* o, const char* p, size_t n) {
  if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
    std::memcpy(o, &a, 8);
    std::memcpy(o + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    std::memcpy(o, &a, 4);
    std::memcpy(o + n - 4, &b, 4);
  } else {
    o[0] = p[0];
    o[n / 2] = p[n / 2];
    o[n - 1] = p[n - 1];
  }
}
#endif

}  // namespace

char* EscapeJsonTo(char* o, const char* p, size_t n, bool escapeNonASCII) {
  const char* const start = p;
  const char* end = p + n;
#if defined(__SSE2__)
  static const CjkBlock kCjkAt0(0), kCjkAt1(1);
#endif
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
    // Fewer than 16 bytes left: when the last 16 of the text need nothing,
    // neither do these.
    if (end - p < 16 && end - start >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
      const __m128i m = _mm_or_si128(_mm_cmplt_epi8(x, k20),
                                     _mm_or_si128(_mm_cmpeq_epi8(x, kq), _mm_cmpeq_epi8(x, kb)));
      if (_mm_movemask_epi8(m) == 0 && p < end) {
        const auto r = static_cast<size_t>(end - p);
        CopyShort(o, p, r);
        o += r;
        p = end;
        break;
      }
    }
#endif
    // Eight bytes at a time: flag bytes beyond ASCII, below 0x20, quotes and
    // backslashes (the lowest flag of each test is exact).
    constexpr uint64_t k01 = 0x0101010101010101ULL, k80 = 0x8080808080808080ULL;
    auto flags = [](uint64_t x) {
      auto zero = [](uint64_t v) { return (v - k01) & ~v & k80; };
      return (x & k80) | ((x - 0x20 * k01) & ~x & k80) | zero(x ^ ('"' * k01)) | zero(x ^ ('\\' * k01));
    };
    while (end - p >= 8) {
      uint64_t x;
      std::memcpy(&x, p, 8);
      const uint64_t m = flags(x);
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
    // The same for the last 8 bytes of the text.
    if (p < end && end - p < 8 && end - start >= 8) {
      uint64_t x;
      std::memcpy(&x, end - 8, 8);
      if (flags(x) == 0) {
        const auto r = static_cast<size_t>(end - p);
        if (r >= 4) {
          uint32_t a, b;
          std::memcpy(&a, p, 4);
          std::memcpy(&b, end - 4, 4);
          std::memcpy(o, &a, 4);
          std::memcpy(o + r - 4, &b, 4);
        } else {
          o[0] = p[0];
          o[r / 2] = p[r / 2];
          o[r - 1] = p[r - 1];
        }
        o += r;
        p = end;
        break;
      }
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
#if defined(__SSE2__)
    if (!escapeNonASCII) {
      // Kept as UTF-8: runs of three-byte characters move 15 bytes at a
      // time; a run that ends the text is checked in the last 16 bytes.
      while (end - p >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        if (!kCjkAt0.Valid(x)) break;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), x);
        p += 15;
        o += 15;
      }
      const size_t r = static_cast<size_t>(end - p);
      if (r < 16 && r % 3 == 0 && end - start >= 16 &&
          kCjkAt1.Valid(_mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16)))) {
        CopyShort(o, p, r);
        o += r;
        p = end;
        break;
      }
      if (p == end || static_cast<unsigned char>(*p) < 0x80) continue;
    }
#endif
    do {
      if (!escapeNonASCII && end - p >= 3) {
        // Kept as UTF-8: a valid three-byte character (most CJK text) is
        // tested on its bytes and moved as one word.
        const auto* u = reinterpret_cast<const unsigned char*>(p);
        const uint32_t x = u[0] | (uint32_t{u[1]} << 8) | (uint32_t{u[2]} << 16);
        if ((x & 0xC0C0F0) == 0x8080E0 && !(u[0] == 0xE0 && u[1] < 0xA0) && !(u[0] == 0xED && u[1] >= 0xA0)) {
          std::memcpy(o, &x, 4);
          o += 3;
          p += 3;
          continue;
        }
      }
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

char* EscapeJsonToScalar(char* o, const char* p, size_t n, bool escapeNonASCII) {
  const char* end = p + n;
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      if (kAscii.esc[c])
        o = PutAsciiEscape(o, c);
      else
        *o++ = static_cast<char>(c);
      p++;
      continue;
    }
    const auto d = utils::DecodeRune(p, static_cast<size_t>(end - p));
    if (escapeNonASCII) {
      if (d.rune >= 0x10000) {
        const uint32_t v = d.rune - 0x10000;
        o = PutU4(o, 0xD800 + (v >> 10));
        o = PutU4(o, 0xDC00 + (v & 0x3FF));
      } else {
        o = PutU4(o, d.rune);
      }
    } else if (d.rune == utils::kRuneError && d.size == 1) {
      std::memcpy(o, "\xEF\xBF\xBD", 3);
      o += 3;
    } else {
      std::memcpy(o, p, d.size);
      o += d.size;
    }
    p += d.size;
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
