// The text unit (utils_text): formatting, UTF-8, string routines (escapes,
// splitting, hex, random keys) and number conversion. The lowest of the
// utilities: it uses none of the others.
//
// Printf-style formatting over a small type-safe argument variant.
// Verbs: %s %d %x %X %o %b %f %e %g %v %q %p %c %t %T %%, with flags (-+ #0),
// width and precision. A verb that does not fit its argument yields
// "%!d(string=x)"; a missing argument "%!d(MISSING)"; leftovers
// "%!(EXTRA int=3)"; a trailing "%" "%!(NOVERB)".
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace utils {

class FmtArg;

// A type opts in to %v/%s by a member `std::string String() const`.
template <class T>
concept HasStringMethod = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

// A type that formats as one of the basic kinds provides
// `FmtArg ToFmtArg() const` (the result may point into the object).
template <class T>
concept HasToFmtArg = requires(const T& t) {
  { t.ToFmtArg() } -> std::same_as<FmtArg>;
};

class FmtArg {
 public:
  enum class Kind : uint8_t { Nil, Int, Uint, Float, Bool, Str, Ptr, Custom };

  FmtArg() : kind_(Kind::Nil), type_("nil") {}
  FmtArg(bool v) : kind_(Kind::Bool), type_("bool") { u_.b = v; }
  FmtArg(char v) : kind_(Kind::Int), type_("int32") { u_.i = v; }
  template <std::signed_integral T>
  FmtArg(T v) : kind_(Kind::Int), type_(SignedName(sizeof(T))) { u_.i = v; }
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FmtArg(T v) : kind_(Kind::Uint), type_(UnsignedName(sizeof(T))) { u_.u = v; }
  FmtArg(float v) : kind_(Kind::Float), type_("float32") { u_.f = v; bits32_ = true; }
  FmtArg(double v) : kind_(Kind::Float), type_("float64") { u_.f = v; }
  FmtArg(std::string_view v) : kind_(Kind::Str), type_("string") { u_.s = {v.data(), v.size()}; }
  FmtArg(const std::string& v) : FmtArg(std::string_view(v)) {}
  FmtArg(const char* v) : FmtArg(std::string_view(v ? v : "")) {}
  FmtArg(char* v) : FmtArg(static_cast<const char*>(v)) {}
  FmtArg(std::nullptr_t) : FmtArg() {}
  template <class T>
    requires(!std::is_same_v<std::remove_cv_t<T>, char>)
  FmtArg(T* p) : kind_(Kind::Ptr), type_("ptr") { u_.p = static_cast<const void*>(p); }
  template <class T>
    requires HasToFmtArg<T>
  FmtArg(const T& v) : FmtArg(v.ToFmtArg()) {}
  template <class T>
    requires(HasStringMethod<T> && !HasToFmtArg<T> &&
             !std::is_convertible_v<const T&, std::string_view>)
  FmtArg(const T& v) : kind_(Kind::Custom), type_("object") {
    u_.c.obj = &v;
    u_.c.fn = [](const void* o) -> std::string { return static_cast<const T*>(o)->String(); };
  }

  // Builds an argument from parts (for types that format as one of the basics).
  static FmtArg Named(FmtArg base, const char* typeName) {
    base.type_ = typeName;
    return base;
  }

  Kind kind() const { return kind_; }
  const char* type_name() const { return type_; }
  int64_t int_value() const { return u_.i; }
  uint64_t uint_value() const { return u_.u; }
  double float_value() const { return u_.f; }
  bool bool_value() const { return u_.b; }
  bool is_float32() const { return bits32_; }
  std::string_view str_value() const { return {u_.s.p, u_.s.n}; }
  const void* ptr_value() const { return u_.p; }
  std::string custom_text() const { return u_.c.fn(u_.c.obj); }

 private:
  static constexpr const char* SignedName(size_t n) {
    return n == 1 ? "int8" : n == 2 ? "int16" : n == 4 ? "int" : "int64";
  }
  static constexpr const char* UnsignedName(size_t n) {
    return n == 1 ? "uint8" : n == 2 ? "uint16" : n == 4 ? "uint32" : "uint64";
  }

  Kind kind_;
  bool bits32_ = false;
  const char* type_;
  union {
    int64_t i;
    uint64_t u;
    double f;
    bool b;
    const void* p;
    struct {
      const char* p;
      size_t n;
    } s;
    struct {
      const void* obj;
      std::string (*fn)(const void*);
    } c;
  } u_{};
};

// Appends the formatted text to out.
void AppendFormat(std::string& out, std::string_view fmt, const FmtArg* args, size_t n);
// Go-style Sprint: operands side by side, a blank between two that are not strings.
void AppendPrint(std::string& out, const FmtArg* args, size_t n);
// Appends the default (%v) text of one argument.
void AppendValue(std::string& out, const FmtArg& a);

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  std::string out;
  if constexpr (sizeof...(A) == 0) {
    AppendFormat(out, fmt, nullptr, 0);
  } else {
    const FmtArg a[] = {FmtArg(args)...};
    AppendFormat(out, fmt, a, sizeof...(A));
  }
  return out;
}

template <class... A>
std::string Sprint(const A&... args) {
  std::string out;
  if constexpr (sizeof...(A) > 0) {
    const FmtArg a[] = {FmtArg(args)...};
    AppendPrint(out, a, sizeof...(A));
  }
  return out;
}

// Shortest text that reads back as the same double, in %v form
// (exponent form below 1e-4 and from 1e21 on).
std::string FormatFloatV(double v, bool bits32 = false);

// Go's strconv.Quote: double-quoted with escapes for control and invalid bytes.
std::string Quote(std::string_view s);

}  // namespace utils
