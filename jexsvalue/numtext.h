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
