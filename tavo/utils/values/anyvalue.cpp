/*
 * Turns a std::any into text and compares two of them by testing the held type against a fixed
 * list. Once empty values are dealt with, AnyText and AnyEqual both try WithBasic, which passes
 * the unwrapped value to a generic lambda, and then a few further types of their own. Lists of
 * std::any go out to ValueText and DeepEqual, which come back here for the elements, so nested
 * lists recurse.
 */
#include "anyvalue.h"

#include <cstdint>
#include <vector>

#include "error.h"
#include "key.h"

namespace utils {
namespace {

// Calls fn(typed value) when v holds one of the basic kinds; false otherwise.
template <class F>
bool WithBasic(const std::any& v, F&& fn) {
// std::any_cast matches the exact type and converts nothing. Both callers' lambdas are
// instantiated for each type listed, so a new entry must work with Sprint and with ==.
#define TAVO_TRY(T)                            \
  if (const T* p = std::any_cast<T>(&v)) {     \
    fn(*p);                                    \
    return true;                               \
  }
  TAVO_TRY(std::string)
  TAVO_TRY(int)
  TAVO_TRY(int64_t)
  TAVO_TRY(double)
  TAVO_TRY(bool)
  TAVO_TRY(float)
  TAVO_TRY(int32_t)
  TAVO_TRY(int8_t)
  TAVO_TRY(int16_t)
  TAVO_TRY(long long)
  TAVO_TRY(uint8_t)
  TAVO_TRY(uint16_t)
  TAVO_TRY(uint32_t)
  TAVO_TRY(uint64_t)
  TAVO_TRY(unsigned long long)
  TAVO_TRY(char)
  TAVO_TRY(std::string_view)
  TAVO_TRY(Key)
#undef TAVO_TRY
  return false;
}

}  // namespace

std::string AnyText(const std::any& v) {
  if (!v.has_value()) return "<nil>";
  std::string out;
  if (WithBasic(v, [&](const auto& x) { out = Sprint(x); })) return out;
  if (const char* const* p = std::any_cast<const char*>(&v)) return *p ? *p : "";
  if (const Error* p = std::any_cast<Error>(&v)) return p->String();
  if (std::any_cast<std::nullptr_t>(&v)) return "<nil>";
  if (const auto* p = std::any_cast<std::vector<std::any>>(&v)) return ValueText(*p);
  if (const auto* p = std::any_cast<std::vector<std::string>>(&v)) return ValueText(*p);
  return "<" + reflect::AnyTypeName(v) + ">";
}

bool AnyEqual(const std::any& a, const std::any& b) {
  if (!a.has_value() || !b.has_value()) return a.has_value() == b.has_value();
  // An int 1 and an int64_t 1 differ here. Past this line the casts of b cannot give null, which
  // is why they are dereferenced unchecked.
  if (a.type() != b.type()) return false;
  bool eq = false;
  if (WithBasic(a, [&](const auto& x) {
        using T = std::remove_cvref_t<decltype(x)>;
        eq = x == *std::any_cast<T>(&b);
      }))
    return eq;
  if (const char* const* p = std::any_cast<const char*>(&a))
    return DeepEqual(*p, *std::any_cast<const char*>(&b));
  if (const Error* p = std::any_cast<Error>(&a)) return *p == *std::any_cast<Error>(&b);
  if (std::any_cast<std::nullptr_t>(&a)) return true;
  if (const auto* p = std::any_cast<std::vector<std::any>>(&a))
    return DeepEqual(*p, *std::any_cast<std::vector<std::any>>(&b));
  if (const auto* p = std::any_cast<std::vector<std::string>>(&a))
    return *p == *std::any_cast<std::vector<std::string>>(&b);
  return false;
}

}  // namespace utils
