// Number texts of the value tree: integers in decimal, floats as the shortest
// decimal text that reads back as the same double, never in exponent form
// ("NaN", "+Inf", "-Inf" for the values that are not finite).
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace jexsvalue {

// Room that PutFloatText may need.
inline constexpr size_t kMaxFloatText = 340;

inline char* PutFloatText(char* p, double v) {
  if (std::isnan(v)) {
    std::memcpy(p, "NaN", 3);
    return p + 3;
  }
  if (std::isinf(v)) {
    std::memcpy(p, v > 0 ? "+Inf" : "-Inf", 4);
    return p + 4;
  }
  // Short decimals (most stored numbers): the shortest text is the integer
  // m = |v| * 10^k for the least k at which m is whole and m / 10^k gives v
  // back, unless k - 1 digits already do. Below 2^52 that m is also the
  // closest such decimal, as the general search would choose.
  static constexpr double kPow10[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
  const double a = std::fabs(v);
  for (int k = 0; k <= 9; k++) {
    const double m = a * kPow10[k];
    if (!(m < 4503599627370496.0)) break;  // 2^52
    if (m != std::floor(m) || m / kPow10[k] != a) continue;
    const auto u = static_cast<uint64_t>(m);
    if (k > 0) {
      const uint64_t q = u / 10;
      if (static_cast<double>(q) / kPow10[k - 1] == a || static_cast<double>(q + 1) / kPow10[k - 1] == a)
        break;
    }
    if (std::signbit(v)) *p++ = '-';
    char d[24];
    const int nd = static_cast<int>(std::to_chars(d, d + sizeof d, u).ptr - d);
    if (k == 0) {
      std::memcpy(p, d, static_cast<size_t>(nd));
      return p + nd;
    }
    if (nd <= k) {
      *p++ = '0';
      *p++ = '.';
      std::memset(p, '0', static_cast<size_t>(k - nd));
      p += k - nd;
      std::memcpy(p, d, static_cast<size_t>(nd));
      return p + nd;
    }
    std::memcpy(p, d, static_cast<size_t>(nd - k));
    p += nd - k;
    *p++ = '.';
    std::memcpy(p, d + nd - k, static_cast<size_t>(k));
    return p + k;
  }
  return std::to_chars(p, p + kMaxFloatText, v, std::chars_format::fixed).ptr;
}

inline char* PutIntText(char* p, int64_t v) { return std::to_chars(p, p + 24, v).ptr; }

inline void AppendFloatText(std::string& out, double v) {
  char buf[kMaxFloatText];
  out.append(buf, static_cast<size_t>(PutFloatText(buf, v) - buf));
}

inline void AppendIntText(std::string& out, int64_t v) {
  char buf[24];
  out.append(buf, static_cast<size_t>(PutIntText(buf, v) - buf));
}

}  // namespace jexsvalue
