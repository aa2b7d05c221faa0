/*
 * Reads a whole text as an integer or a float and refuses it when anything is left over.
 * ParseFloatText strips the sign, settles the words and the hex prefix itself, and hands the bare
 * number to FromChars, which applies the sign again at the end. TooLarge is consulted only for
 * results out of range. A refused text leaves out unwritten.
 */
#include "numbertext.h"

#include <charconv>
#include <cstdint>
#include <limits>

#include "numparse.h"

namespace wrapper {

namespace {

bool EqualFold(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  // Setting bit 0x20 turns A-Z into a-z, so lower must consist of lower-case letters.
  for (size_t i = 0; i < a.size(); i++)
    if ((a[i] | 0x20) != lower[i]) return false;
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// Whether a number text that the parser found out of range is too large
// (rather than too small): its rough magnitude from the position of the
// first significant digit and the exponent. Exact enough, as only extreme
// magnitudes get here.
bool TooLarge(std::string_view t, bool hex) {
  // With "1e400" one integer digit gives 1 + 400 > 0, too large; with "0.001e-400" two leading
  // zeros give -2 - 400, too small.
  const size_t ep = t.find_first_of(hex ? "pP" : "eE");
  const std::string_view mant = t.substr(0, ep);
  int64_t exp = 0;
  if (ep != std::string_view::npos) {
    std::string_view e = t.substr(ep + 1);
    bool neg = false;
    if (!e.empty() && (e[0] == '+' || e[0] == '-')) {
      neg = e[0] == '-';
      e.remove_prefix(1);
    }
    // Digits stop counting once exp reaches 1000000000, so a very long exponent cannot overflow.
    for (char c : e)
      if (exp < 1000000000) exp = exp * 10 + (c - '0');
    if (neg) exp = -exp;
  }
  // A hex digit is worth four binary places, and the "p" exponent counts in powers of two.
  const int64_t unit = hex ? 4 : 1;
  const size_t dot = mant.find('.');
  std::string_view ip = mant.substr(0, dot);
  while (!ip.empty() && ip[0] == '0') ip.remove_prefix(1);
  int64_t mag;
  if (!ip.empty()) {
    mag = static_cast<int64_t>(ip.size()) * unit;
  } else {
    const std::string_view frac = dot == std::string_view::npos ? std::string_view() : mant.substr(dot + 1);
    size_t z = 0;
    while (z < frac.size() && frac[z] == '0') z++;
    mag = -static_cast<int64_t>(z) * unit;
  }
  return mag + exp > 0;
}

template <class F>
bool FromChars(std::string_view t, std::chars_format fmt, bool hex, bool neg, double& out) {
  // Parsing straight into F rounds once; going through double first could round a float twice.
  F v{};
  const char* end = t.data() + t.size();
  auto r = std::from_chars(t.data(), end, v, fmt);
  if (r.ptr != end) return false;
  if (r.ec == std::errc::result_out_of_range) {
    if (TooLarge(t, hex)) return false;
    // Too small becomes zero, and the sign below still applies: "-1e-400" gives -0.0.
    v = 0;
  } else if (r.ec != std::errc()) {
    return false;
  }
  out = static_cast<double>(neg ? -v : v);
  return true;
}

}  // namespace

bool ParseIntText(std::string_view s, int bits, int64_t& out) {
  auto [v, err] = JexCommonLib::StrictParseInt64(s);
  if (err) return false;
  if (bits == 32 && (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()))
    return false;
  out = v;
  return true;
}

bool ParseFloatText(std::string_view s, int bits, double& out) {
  bool neg = false, hasSign = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    hasSign = true;
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  if (EqualFold(s, "inf") || EqualFold(s, "infinity")) {
    out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  if (EqualFold(s, "nan")) {
    if (hasSign) return false;
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  const bool hex = s.size() > 2 && s[0] == '0' && (s[1] | 0x20) == 'x';
  if (hex) {
    s.remove_prefix(2);
    if (s.find_first_of("pP") == std::string_view::npos) return false;
    if (s.empty() || !(IsHexDigit(s[0]) || s[0] == '.')) return false;
  } else if (!(IsDigit(s[0]) || s[0] == '.')) {
    // from_chars takes a minus of its own, so a second sign as in "+-5" has to be stopped here.
    return false;
  }
  const auto fmt = hex ? std::chars_format::hex : std::chars_format::general;
  return bits == 32 ? FromChars<float>(s, fmt, hex, neg, out) : FromChars<double>(s, fmt, hex, neg, out);
}

}  // namespace wrapper
