// Decimal number parsers of the value library: a fast integer parser and a
// fast table-driven float parser, each falling back to a strict (correctly
// rounding) parse at its limits, and forms that return a default instead of
// an error.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "error.h"

namespace JexCommonLib {

inline constexpr double kPosInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An optional "-" and decimal digits, nothing else; 0 and an error on failure.
std::pair<int64_t, utils::Error> ParseInt64(std::string_view s);
int64_t StrToIntDef(std::string_view s, int64_t def);

// Decimal float with optional fraction and exponent, or inf/nan in any case.
std::pair<double, utils::Error> ParseFloat(std::string_view s);
double StrToFloatDef(std::string_view s, double def);

// The strict parsers: an optional sign, then the whole text must be the
// number. The float form accepts inf, infinity and nan; a value too large
// gives an infinity with a range error, one too small gives zero.
std::pair<int64_t, utils::Error> StrictParseInt64(std::string_view s);
std::pair<double, utils::Error> StrictParseFloat64(std::string_view s);

// double to float with IEEE rounding; beyond the float range an infinity.
inline float NarrowToFloat(double d) {
  constexpr double kOverflow = 3.4028235677973366e38;  // 2^128 - 2^103
  if (d >= kOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

}  // namespace JexCommonLib
