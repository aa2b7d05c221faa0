/*
 * Reads decimal text as int64 or double along two paths. The fast parsers gather digits in an
 * integer and return directly for short input; at a limit on length, accumulator or exponent they
 * pass the whole original text, sign included, to the strict parser, which starts over. The fast
 * grammar is the narrower one: text it rejects before a limit, such as "+5" or ".5", gets no
 * strict attempt. The forms with a default sit on the fast parsers.
 */
#include "numparse.h"

#include <charconv>
#include <cmath>

namespace JexCommonLib {

namespace {

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// OR with 0x20 folds ASCII upper case to lower, so w must be given in lower case.
bool EqualFold3(std::string_view s, const char* w) {
  if (s.size() != 3) return false;
  for (int i = 0; i < 3; i++)
    if ((s[i] | 0x20) != w[i]) return false;
  return true;
}

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10,
                             1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21,
                             1e22, 1e23, 1e24, 1e25, 1e26, 1e27, 1e28, 1e29, 1e30, 1e31};
constexpr double kPow10Big[] = {1e0,   1e32,  1e64,  1e96,  1e128,
                                1e160, 1e192, 1e224, 1e256, 1e288};
constexpr double kPow10BigNeg[] = {1e0,    1e-32,  1e-64,  1e-96,  1e-128,
                                   1e-160, 1e-192, 1e-224, 1e-256, 1e-288};

utils::Error SyntaxError(std::string_view s) { return utils::Errorf("parsing %q: invalid syntax", s); }
utils::Error RangeError(std::string_view s) { return utils::Errorf("parsing %q: value out of range", s); }

// Rough decimal exponent of a well-formed decimal text without sign: > 0
// tells an overflow from an underflow.
int64_t DecimalMagnitude(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && t[i] == '0') i++;
  // "1e400" has one integer digit, giving 1 + 400 = 401; "0.001e-400" has two zeros after the
  // point, giving -2 - 400 = -402.
  int64_t mag = 0;
  size_t intDigits = 0;
  while (i < t.size() && IsDigit(t[i])) {
    intDigits++;
    i++;
  }
  if (intDigits > 0) {
    mag = static_cast<int64_t>(intDigits);
    if (i < t.size() && t[i] == '.') i++;
  } else if (i < t.size() && t[i] == '.') {
    i++;
    while (i < t.size() && t[i] == '0') {
      mag--;
      i++;
    }
  }
  while (i < t.size() && (IsDigit(t[i]) || t[i] == '.')) i++;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    i++;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    int64_t e = 0;
    while (i < t.size() && IsDigit(t[i])) {
      // The cap keeps e below 10,000,000 however many digits follow, so it cannot overflow.
      if (e < 1000000) e = e * 10 + (t[i] - '0');
      i++;
    }
    mag += neg ? -e : e;
  }
  return mag;
}

}  // namespace

std::pair<int64_t, utils::Error> StrictParseInt64(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return {0, SyntaxError(s)};
  uint64_t acc = 0;
  // The magnitude is gathered unsigned because a negative value may reach 2^63, one more than a
  // positive one.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  bool range = false;
  for (; i < s.size(); i++) {
    if (!IsDigit(s[i])) return {0, SyntaxError(s)};
    unsigned d = static_cast<unsigned>(s[i] - '0');
    // True exactly when acc * 10 + d would exceed limit. The scan still goes on, so a later
    // non-digit yields a syntax error rather than a range error.
    if (acc > (limit - d) / 10) range = true;
    if (!range) acc = acc * 10 + d;
  }
  if (range) return {0, RangeError(s)};
  // Negating in unsigned arithmetic turns 2^63 into the lowest int64 without signed overflow.
  return {neg ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc), {}};
}

std::pair<double, utils::Error> StrictParseFloat64(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) neg = s[i++] == '-';
  std::string_view t = s.substr(i);
  // from_chars takes a minus itself, so without this test "--5" would pass.
  if (t.empty() || t[0] == '+' || t[0] == '-') return {0, SyntaxError(s)};
  double v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (r.ptr != t.data() + t.size()) return {0, SyntaxError(s)};
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves v unchanged when out of range, so the magnitude of the text has to tell
    // too large from too small.
    if (DecimalMagnitude(t) > 0) return {neg ? -kPosInf : kPosInf, RangeError(s)};
    return {neg ? -0.0 : 0.0, {}};
  }
  if (r.ec != std::errc()) return {0, SyntaxError(s)};
  return {neg ? -v : v, {}};
}

std::pair<int64_t, utils::Error> ParseInt64(std::string_view s) {
  if (s.empty()) return {0, utils::Errorf("cannot parse int64 from empty string")};
  size_t i = 0;
  bool neg = false;
  if (s[0] == '-' && s.size() > 1) {
    neg = true;
    i = 1;
  }
  const size_t start = i;
  int64_t acc = 0;
  for (; i < s.size() && IsDigit(s[i]); i++) {
    // i counts the sign too, so at most 18 digits are gathered here and acc stays below 10^18.
    if (i + 1 >= 19) return StrictParseInt64(s);
    acc = acc * 10 + (s[i] - '0');
  }
  if (i > start) {
    if (i == s.size()) return {neg ? -acc : acc, {}};
    return {0, utils::Errorf("unparsed tail left after parsing int64 form %q: %q", s, s.substr(i))};
  }
  return {0, utils::Errorf("cannot parse int64 from %q", s)};
}

int64_t StrToIntDef(std::string_view s, int64_t def) {
  auto [v, err] = ParseInt64(s);
  return err ? def : v;
}

std::pair<double, utils::Error> ParseFloat(std::string_view s) {
  const size_t n = s.size();
  if (n == 0) return {0, utils::Errorf("cannot parse float64 from empty string")};
  size_t i = 0;
  bool neg = false;
  if (s[0] == '-') {
    if (n == 1) return {0, utils::Errorf("cannot parse float64 from %q", s)};
    neg = true;
    i = 1;
  }
  auto strict = [&](const char* wrap) -> std::pair<double, utils::Error> {
    auto [v, err] = StrictParseFloat64(s);
    // An overflow counts as success here: "1e400" returns infinity and no error.
    if (!err || std::isinf(v)) return {v, {}};
    if (!wrap) return {0, err};
    return {0, utils::Errorf(wrap, s, err.Text())};
  };
  constexpr uint64_t kMaxAcc = ~uint64_t{0};

  // Integer part.
  const size_t start = i;
  uint64_t acc = 0;
  for (; i < n && IsDigit(s[i]); i++) {
    if (i + 1 >= 19) return strict(nullptr);
    acc = acc * 10 + static_cast<unsigned>(s[i] - '0');
  }
  if (i == start) {
    size_t j = i;
    if (j < n && s[j] == '+') j++;
    std::string_view rest = s.substr(j);
    if (EqualFold3(rest, "inf")) return {neg ? -kPosInf : kPosInf, {}};
    if (EqualFold3(rest, "nan")) return {kNaN, {}};
    return {0, utils::Errorf("unparsed tail left after parsing float64 from %q: %q", s, rest)};
  }
  if (i == n) {
    double v = static_cast<double>(acc);
    return {neg ? -v : v, {}};
  }

  double mant = static_cast<double>(acc);
  if (s[i] == '.') {
    i++;
    if (i == n) return {0, utils::Errorf("cannot parse fractional part in %q", s)};
    const size_t fracStart = i;
    for (; i < n && IsDigit(s[i]); i++) {
      // At most 22 fraction digits get past this, since an integer digit and the point come first,
      // which keeps the kPow10 index below inside the table.
      if (i - start + 1 >= 25) return strict("cannot parse mantissa in %q: %s");
      unsigned d = static_cast<unsigned>(s[i] - '0');
      if (acc > (kMaxAcc - d) / 10) return strict("cannot parse mantissa in %q: %s");
      acc = acc * 10 + d;
    }
    // Both parts share acc: "12.5" gives 125 / 10 = 12.5.
    mant = static_cast<double>(acc) / kPow10[i - fracStart];
    if (i == n) return {neg ? -mant : mant, {}};
  }

  if (s[i] != 'e' && s[i] != 'E') return {0, utils::Errorf("cannot parse float64 from %q", s)};
  i++;
  bool eneg = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
  if (i == n || !IsDigit(s[i])) return {0, utils::Errorf("cannot parse exponent in %q", s)};
  // e is at most 300 before each digit, so the next value is at most 3009 and fits int16_t.
  int16_t e = 0;
  for (; i < n && IsDigit(s[i]); i++) {
    e = static_cast<int16_t>(e * 10 + (s[i] - '0'));
    if (e > 300) return strict("cannot parse exponent in %q: %s");
  }
  if (i < n) return {0, utils::Errorf("cannot parse float64 from %q", s)};
  // The largest q, 300 / 32 = 9, is the last index of the big tables. An exponent of 45 splits
  // into q = 1 and r = 13: 1e32 * 1e13, or 1e-32 / 1e13 when negative.
  const int q = e / 32, r = e % 32;
  double pow = eneg ? kPow10BigNeg[q] / kPow10[r] : kPow10Big[q] * kPow10[r];
  double v = mant * pow;
  return {neg ? -v : v, {}};
}

double StrToFloatDef(std::string_view s, double def) {
  auto [v, err] = ParseFloat(s);
  // Infinity and NaN are not errors, so they are returned instead of def.
  return err ? def : v;
}

}  // namespace JexCommonLib
