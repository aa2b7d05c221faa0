/*
 * Converts loosely typed values and texts to integers, floats, strings, times and booleans,
 * handing back the caller's default where no conversion applies. Values held in a Key or std::any
 * are first reduced to a View, and ToInt32(), ToInt64(), ToStr() and ToTime() then choose by its
 * kind. Numeric texts go through ParseDecimal() or, in StrToInt64Def(), straight through
 * from_chars.
 */
#include "valconv.h"

#include <charconv>
#include <cmath>

#include "fmt.h"
#include "numconv.h"
#include "time_routines.h"

namespace utils {

namespace {

// Optional sign, digits with an optional fraction, optional exponent.
bool IsDecimalFloat(std::string_view s) {
  size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) i++;
  size_t digits = 0;
  while (i < n && s[i] >= '0' && s[i] <= '9') i++, digits++;
  if (i < n && s[i] == '.') {
    i++;
    while (i < n && s[i] >= '0' && s[i] <= '9') i++, digits++;
  }
  // The count covers both sides of the point, so "5." and ".5" pass while "." and "+" fail.
  if (digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < n && (s[i] == '+' || s[i] == '-')) i++;
    size_t exp = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') i++, exp++;
    if (exp == 0) return false;
  }
  return i == n;
}

// The grammar check comes first because from_chars alone would also take "inf" and "nan". out is
// written only on success.
template <class F>
bool ParseDecimal(std::string_view s, F& out) {
  if (!IsDecimalFloat(s)) return false;
  // from_chars takes no plus sign. The check above guarantees at least one digit, so s[0] exists
  // and no second sign can follow.
  if (s[0] == '+') s.remove_prefix(1);
  F v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number outside the range of F, such as "1e999" for a double, is a failure here, not an
  // infinity.
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  out = v;
  return true;
}

// The integer value of a view as a double, rounded; false for kinds that
// give the default.
bool RoundedOf(const valconv_detail::View& v, double& out) {
  using V = valconv_detail::View;
  // Integer kinds are handled by the callers before they get here. Bytes and times fall to false,
  // so they give the default even when the bytes spell a number.
  switch (v.kind) {
    case V::F64:
    case V::F32:
      out = RoundHalfAway(v.f);
      return true;
    case V::Text: {
      double d;
      if (!ParseDecimal(v.s, d)) return false;
      out = RoundHalfAway(d);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

// Halves move away from zero whatever the current rounding mode: 2.5 gives 3 and -2.5 gives -3.
double RoundHalfAway(double v) { return std::round(v); }

namespace valconv_detail {

// Uint, Bool, None and Object keys yield an empty View.
View ViewOfKey(const Key& k) {
  switch (k.kind()) {
    case Key::Kind::Int: return ViewOf(k.AsInt());
    case Key::Kind::Float: return ViewOf(k.AsFloat());
    case Key::Kind::String: return ViewOf(k.AsString());
    default: return View{};
  }
}

// any_cast matches the exact held type and converts nothing, so long, long long and int each need
// their own test. A held type not listed here, such as bool or an unsigned integer, yields an
// empty View.
View ViewOfAny(const std::any& a) {
  if (auto p = std::any_cast<double>(&a)) return ViewOf(*p);
  if (auto p = std::any_cast<float>(&a)) return ViewOf(*p);
  if (auto p = std::any_cast<long>(&a)) return ViewOf(*p);
  if (auto p = std::any_cast<long long>(&a)) return ViewOf(*p);
  if (auto p = std::any_cast<int>(&a)) return ViewOf(*p);
  if (auto p = std::any_cast<short>(&a)) return ViewOf(*p);
  if (auto p = std::any_cast<signed char>(&a)) return ViewOf(*p);
  if (auto p = std::any_cast<std::string>(&a)) return ViewOf(*p);
  if (auto p = std::any_cast<std::string_view>(&a)) return ViewOf(*p);
  // A null pointer is turned into an empty View before it can be read as text.
  if (auto p = std::any_cast<const char*>(&a)) return *p ? ViewOf(*p) : View{};
  if (auto p = std::any_cast<std::vector<uint8_t>>(&a)) return ViewOf(*p);
  if (auto p = std::any_cast<Time>(&a)) return ViewOf(*p);
  if (auto p = std::any_cast<Key>(&a)) return ViewOfKey(*p);
  return View{};
}

int32_t ToInt32(const View& v, int32_t def) {
  switch (v.kind) {
    case View::I64:
      // A wide integer wraps: 4294967298 gives 2. Floats and texts take the default branch and go
      // through SaturatingCast instead.
      return static_cast<int32_t>(static_cast<uint32_t>(v.i));  // low 32 bits
    case View::I32:
    case View::I16:
    case View::I8:
      return static_cast<int32_t>(v.i);
    default: {
      double d;
      // The text "2.5" parses to 2.5, rounds to 3 and is then cast; "abc" fails to parse and gives
      // def.
      return RoundedOf(v, d) ? SaturatingCast<int32_t>(d) : def;
    }
  }
}

int64_t ToInt64(const View& v, int64_t def) {
  switch (v.kind) {
    case View::I64:
    case View::I32:
    case View::I16:
    case View::I8:
      // Returned without passing through double, which holds every whole number exactly only up to
      // 2^53.
      return v.i;
    default: {
      double d;
      return RoundedOf(v, d) ? SaturatingCast<int64_t>(d) : def;
    }
  }
}

std::string ToStr(const View& v, const std::string& def) {
  switch (v.kind) {
    case View::F64: return Sprintf("%f", v.f);
    case View::F32: return Sprintf("%f", static_cast<float>(v.f));
    case View::I64:
    case View::I32:
    case View::I16:
    case View::I8: return Sprintf("%d", v.i);
    case View::Text:
    case View::Bytes: return std::string(v.s);
    case View::TimeVal: return DateTimeString2(*v.t);
    default: return def;
  }
}

Time ToTime(const View& v, const Time& def) {
  switch (v.kind) {
    case View::F64:
    // The float is cast as it is, without the RoundHalfAway step that ToInt64() applies.
    case View::F32: return Unix(SaturatingCast<int64_t>(v.f), 0);
    case View::I64:
    case View::I32:
    case View::I16:
    case View::I8: return Unix(v.i, 0);
    case View::Text:
    case View::Bytes: {
      // def has a second role: its location is handed to the text parser, with UTC in its place
      // when it has none.
      Location loc = def.Loc().IsNone() ? Location::UTC() : def.Loc();
      return TryStrToTime(v.s, loc, def);
    }
    case View::TimeVal: return *v.t;
    default: return def;
  }
}

}  // namespace valconv_detail

int64_t StrToInt64Def(std::string_view s, int64_t def) {
  // from_chars takes a minus sign but no plus sign.
  size_t first = 0;
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
  } else if (!s.empty() && s[0] == '-') {
    first = 1;
  }
  // Rejects empty text, a lone sign and a doubled one: "+-5" becomes "-5" with first still 0, and
  // '-' is not a digit.
  if (s.size() <= first || s[first] < '0' || s[first] > '9') return def;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used and fit, so "12a" and "9223372036854775808" both give def.
  if (ec != std::errc() || p != s.data() + s.size()) return def;
  return v;
}

// The range is that of float: "1e39" gives def here but parses in StrToFloat64Def().
float StrToFloat32Def(std::string_view s, float def) {
  float v;
  return ParseDecimal(s, v) ? v : def;
}

double StrToFloat64Def(std::string_view s, double def) {
  double v;
  return ParseDecimal(s, v) ? v : def;
}

// def applies to empty text alone. Other spellings, "True" included, give false because the match
// is exact.
bool TryStrToBool(std::string_view s, bool def) {
  if (s.empty()) return def;
  return s == "true" || s == "TRUE" || s == "1" || s == "YES" || s == "yes" || s == "是";
}

}  // namespace utils
