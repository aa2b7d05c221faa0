// Float-to-integer conversion without undefined behaviour: NaN gives 0,
// values beyond the target range saturate, the rest truncate toward zero.
#pragma once

#include <cmath>
#include <concepts>
#include <limits>

namespace utils {

template <std::integral I, std::floating_point F>
constexpr I SaturatingCast(F v) {
  if (std::isnan(v)) return 0;
  // 2^N bounds are exact in floating point; the max of a 64-bit type is not.
  constexpr long double hi = static_cast<long double>(std::numeric_limits<I>::max()) + 1.0L;
  constexpr long double lo = static_cast<long double>(std::numeric_limits<I>::min());
  long double x = static_cast<long double>(v);
  if (x >= hi) return std::numeric_limits<I>::max();
  if (x <= lo) return std::numeric_limits<I>::min();
  return static_cast<I>(v);
}

}  // namespace utils
