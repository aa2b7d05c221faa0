// The values unit (utils_values): values of any type seen generically (keys,
// reflection over records, deep equality and %v texts, general ordering,
// loose conversions), hand-written JSON text, and the machine id with its
// MD5 digest. Uses text, errors and time.
//
// Key: an id or map key "of any type". Two keys are equal when they hold the
// same kind and equal values ("1" != 1); objects compare by identity.
#pragma once

#include <any>
#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "fmt.h"

namespace utils {

// Payloads of any type.
using Any = std::any;

class Key {
 public:
  enum class Kind : uint8_t { None, Int, Uint, Float, Bool, String, Object };

  struct ObjectRef {
    const void* ptr;
    const char* typeName;
    bool operator==(const ObjectRef& o) const { return ptr == o.ptr; }
  };

  Key() = default;
  template <std::signed_integral T>
  Key(T v) : v_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Key(T v) : v_(static_cast<uint64_t>(v)) {}
  Key(double v) : v_(v) {}
  Key(bool v) : v_(v) {}
  Key(std::string v) : v_(std::move(v)) {}
  Key(std::string_view v) : v_(std::string(v)) {}
  Key(const char* v) : v_(std::string(v)) {}
  // A key that stands for one object, compared by address.
  static Key Object(const void* p, const char* typeName = "object") {
    Key k;
    k.v_ = ObjectRef{p, typeName};
    return k;
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNone() const { return v_.index() == 0; }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  bool AsBool() const { return std::get<bool>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const void* AsObject() const { return std::get<ObjectRef>(v_).ptr; }

  // The %v text: "<nil>", 12, 1.5, true, text as is, objects as 0x address.
  std::string String() const;
  // The kind's type name: "<nil>", "int", "uint", "float64", "bool", "string"
  // or the object's type name.
  std::string TypeName() const;
  size_t Hash() const;
  // Formats as the underlying value (so %d of an integer key works).
  FmtArg ToFmtArg() const;

  friend bool operator==(const Key& a, const Key& b) { return a.v_ == b.v_; }
  // A total order: by kind first, then by value.
  friend bool operator<(const Key& a, const Key& b);

 private:
  std::variant<std::monostate, int64_t, uint64_t, double, bool, std::string, ObjectRef> v_;
};

}  // namespace utils

template <>
struct std::hash<utils::Key> {
  size_t operator()(const utils::Key& k) const noexcept { return k.Hash(); }
};
