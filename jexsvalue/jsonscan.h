// Byte scans of the JSON reader: 16 bytes at a time with SSE2 (always there
// on x86-64), and the plain forms they must agree with (the tests and the
// fuzz target compare the two). Each reads only bytes in [p, end).
#pragma once

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace jexsvalue::jsonscan {

inline bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first byte at or after p that is not white space (blank, tab, LF, CR),
// or end.
inline const char* SkipWhitePlain(const char* p, const char* end) {
  while (p < end && IsWhite(*p)) ++p;
  return p;
}

// The first quote in [p, end), or none.
inline const char* FindQuotePlain(const char* p, const char* end) {
  return static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
}

#if defined(__SSE2__)

inline const char* SkipWhite(const char* p, const char* end) {
  // Most runs are empty or one blank.
  if (p == end || !IsWhite(*p)) return p;
  if (end - p > 1 && !IsWhite(p[1])) return p + 1;
  const __m128i sp = _mm_set1_epi8(' '), tab = _mm_set1_epi8('\t'), lf = _mm_set1_epi8('\n'),
                cr = _mm_set1_epi8('\r');
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i w = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, sp), _mm_cmpeq_epi8(x, tab)),
                                   _mm_or_si128(_mm_cmpeq_epi8(x, lf), _mm_cmpeq_epi8(x, cr)));
    const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(w)) & 0xFFFF;
    if (other) return p + __builtin_ctz(other);
    p += 16;
  }
  return SkipWhitePlain(p, end);
}

inline const char* FindQuote(const char* p, const char* end) {
  const __m128i q = _mm_set1_epi8('"');
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, q)));
    if (m) return p + __builtin_ctz(m);
    p += 16;
  }
  for (; p < end; ++p)
    if (*p == '"') return p;
  return nullptr;
}

#else

inline const char* SkipWhite(const char* p, const char* end) { return SkipWhitePlain(p, end); }
inline const char* FindQuote(const char* p, const char* end) { return FindQuotePlain(p, end); }

#endif

}  // namespace jexsvalue::jsonscan
