// Loose conversions of values of any type to numbers, texts and times, each
// with a default for none, for kinds it does not take and for texts that do
// not read. Accepted kinds, by exact type: 64/32-bit floats, 64/32/16/8-bit
// signed integers, texts, byte lists (std::vector<uint8_t>) and Time.
// Unsigned integers, booleans, records and the rest give the default. Key
// and std::any are looked through to the value they hold.
// Floats round to the nearest integer, halves away from zero; results
// beyond the target range saturate and NaN gives 0. Texts read as decimal
// numbers only (no blanks, units, infinities, NaN or hex).
#pragma once

#include <any>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "key.h"
#include "timeutil.h"

namespace utils {

namespace valconv_detail {

// A value reduced to the kinds the conversions tell apart.
struct View {
  enum Kind : uint8_t { Other, F64, F32, I64, I32, I16, I8, Text, Bytes, TimeVal };
  Kind kind = Other;
  double f = 0;
  int64_t i = 0;
  std::string_view s;
  const Time* t = nullptr;
};

View ViewOfKey(const Key& k);
View ViewOfAny(const std::any& a);

template <class T>
View ViewOf(const T& v) {
  using U = std::remove_cv_t<T>;
  View r;
  if constexpr (std::is_same_v<U, double>) {
    r.kind = View::F64;
    r.f = v;
  } else if constexpr (std::is_same_v<U, float>) {
    r.kind = View::F32;
    r.f = v;
  } else if constexpr (std::signed_integral<U> && !std::is_same_v<U, char>) {
    r.kind = sizeof(U) == 8 ? View::I64 : sizeof(U) == 4 ? View::I32 : sizeof(U) == 2 ? View::I16 : View::I8;
    r.i = v;
  } else if constexpr (std::is_convertible_v<const U&, std::string_view> &&
                       !std::is_same_v<U, std::nullptr_t>) {
    r.kind = View::Text;
    r.s = std::string_view(v);
  } else if constexpr (std::is_same_v<U, std::vector<uint8_t>>) {
    r.kind = View::Bytes;
    r.s = std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
  } else if constexpr (std::is_same_v<U, Time>) {
    r.kind = View::TimeVal;
    r.t = &v;
  } else if constexpr (std::is_same_v<U, Key>) {
    r = ViewOfKey(v);
  } else if constexpr (std::is_same_v<U, std::any>) {
    r = ViewOfAny(v);
  }
  return r;
}

int32_t ToInt32(const View& v, int32_t def);
int64_t ToInt64(const View& v, int64_t def);
std::string ToStr(const View& v, const std::string& def);
Time ToTime(const View& v, const Time& def);

}  // namespace valconv_detail

template <class T>
int32_t GetInt32Value(const T& v, int32_t def) {
  return valconv_detail::ToInt32(valconv_detail::ViewOf(v), def);
}
template <class T>
int64_t GetInt64Value(const T& v, int64_t def) {
  return valconv_detail::ToInt64(valconv_detail::ViewOf(v), def);
}
// Floats as "%f", integers as "%d", times as YYYY-MM-DD hh:mm:ss in their
// own zone ("" for the zero time).
template <class T>
std::string GetStrValue(const T& v, const std::string& def) {
  return valconv_detail::ToStr(valconv_detail::ViewOf(v), def);
}
// Numbers as Unix seconds (fraction cut off) in the local zone; texts and
// byte lists read by TryStrToTime in def's zone (UTC when it has none).
template <class T>
Time GetDateTimeValue(const T& v, const Time& def) {
  return valconv_detail::ToTime(valconv_detail::ViewOf(v), def);
}

// A decimal signed 64-bit integer (optional sign, digits, nothing around).
int64_t StrToInt64Def(std::string_view s, int64_t def);
// A decimal float (optional sign, digits, fraction, exponent; no blanks,
// no infinities or NaN); def when it does not read or is out of range.
float StrToFloat32Def(std::string_view s, float def);
double StrToFloat64Def(std::string_view s, double def);
// def for the empty text; true for "true", "TRUE", "1", "YES", "yes", "是".
bool TryStrToBool(std::string_view s, bool def);

// Nearest integer, halves away from zero, exact on the double.
double RoundHalfAway(double v);

}  // namespace utils
