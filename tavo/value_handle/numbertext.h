// Strict readers of number texts for the typed reads: the whole text must be
// the number, and a value beyond the range of the target width is refused.
#pragma once

#include <cstdint>
#include <string_view>

namespace wrapper {

// An optional "+" or "-" and decimal digits only; within the signed range of
// 32 bits (bits == 32) or 64 bits.
bool ParseIntText(std::string_view s, int bits, int64_t& out);

// An optional sign, then a decimal number with optional fraction and
// exponent, a hexadecimal one ("0x1.8p3", the binary exponent required), or
// one of the words inf, infinity and nan in any letter case (nan unsigned).
// The value is rounded to a 32-bit float when bits == 32; a value beyond the
// largest finite number of the width is refused, one too small becomes zero
// or a subnormal.
bool ParseFloatText(std::string_view s, int bits, double& out);

}  // namespace wrapper
