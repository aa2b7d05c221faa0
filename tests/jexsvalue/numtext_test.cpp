/*
 * Compares PutFloatText with std::to_chars on random and hand-picked doubles, expecting identical
 * text.
 */
#include "numtext.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <random>
#include <string>

using namespace jexsvalue;

namespace {

std::string Fast(double v) {
  char buf[kMaxFloatText];
  return std::string(buf, PutFloatText(buf, v));
}

// Without a precision, to_chars gives the fewest digits that read back exactly, here with no
// exponent. The buffer must fit 5e-324, which has 324 decimals.
std::string General(double v) {
  char buf[kMaxFloatText];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr);
}

// The short-decimal path must give exactly the shortest round-trip text.
TEST(FloatText, MatchesTheGeneralShortestText) {
  // A fixed seed makes a failing index reproducible.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 300000; i++) {
    double v;
    switch (i % 3) {
      case 0: {  // short decimals of every size
        int k = static_cast<int>(rng() % 10);
        // The random shift spreads the integer over many magnitudes before it is divided.
        int64_t m = static_cast<int64_t>(rng() % 10000000000000000ULL) >> (rng() % 50);
        v = static_cast<double>(m) / std::pow(10.0, k);
        break;
      }
      case 1: {  // typical coordinates and measurements
        v = static_cast<double>(rng() % 360000000) / 1e6 - 180;
        break;
      }
      default: {  // any finite bit pattern
        uint64_t bits = rng();
        std::memcpy(&v, &bits, 8);
        // Infinities and NaN are replaced, so the comparison covers finite values only.
        if (!std::isfinite(v)) v = 1.5;
      }
    }
    ASSERT_EQ(Fast(v), General(v)) << i;
  }
  for (double v : {0.0, -0.0, 1.0, 0.1, 0.3, 2.5, 116.397128, 1e-9, 4503599627370495.0, 4503599627370497.0,
                   1e21, 5e-324, 0.30000000000000004})
    EXPECT_EQ(Fast(v), General(v)) << v;
  EXPECT_EQ(Fast(-0.0), "-0");
  EXPECT_EQ(Fast(static_cast<double>(0.1f)), "0.10000000149011612");
}

}  // namespace
