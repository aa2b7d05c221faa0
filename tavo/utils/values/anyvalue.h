// Values of any type, seen generically: their default text form (as %v
// writes it) and deep equality (same type and equal contents, member by
// member through records, lists and maps). Texts of every form (std::string,
// string_view, C strings) count as one type, the text.
#pragma once

#include <any>
#include <concepts>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "fmt.h"
#include "reflect.h"

namespace utils {

// The %v text of an Any: "<nil>" when empty; numbers, booleans, texts, Key
// and Error as Sprint writes them; std::vector<Any> as "[a b]"; other types
// as "<type name>".
std::string AnyText(const std::any& v);
// Same held type and equal value. Held types beyond the basic ones, Key,
// Error and std::vector<Any> are equal only when both are empty.
bool AnyEqual(const std::any& a, const std::any& b);

namespace anyvalue {

template <class T>
concept TextLike = std::is_convertible_v<const T&, std::string_view> &&
                   !std::is_same_v<std::remove_cvref_t<T>, std::nullptr_t>;

template <class T>
concept Range = requires(const T& t) {
  std::begin(t);
  std::end(t);
};

}  // namespace anyvalue

template <class T>
std::string ValueText(const T& v);

namespace anyvalue {
template <class T>
std::string RecordText(const T& v) {
  std::string out = "{";
  bool first = true;
  ForEachField(v, [&](const auto&, const auto& m) {
    if (!first) out += ' ';
    first = false;
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (!std::is_same_v<typename reflect::Unatomic<M>::type, M>) out += ValueText(m.load());
    else out += ValueText(m);
  });
  out += '}';
  return out;
}
}  // namespace anyvalue

// The %v text of a typed value: types with String() or a basic kind through
// Sprint, records as "{f1 f2}" (through a pointer "&{f1 f2}"), ranges as
// "[a b]", Any through AnyText.
template <class T>
std::string ValueText(const T& v) {
  if constexpr (std::is_same_v<T, std::any>) {
    return AnyText(v);
  } else if constexpr (std::is_pointer_v<T> && Reflected<std::remove_cv_t<std::remove_pointer_t<T>>>) {
    return v ? "&" + anyvalue::RecordText(*v) : std::string("<nil>");
  } else if constexpr (std::is_constructible_v<FmtArg, const T&>) {
    return Sprint(v);
  } else if constexpr (Reflected<T>) {
    return anyvalue::RecordText(v);
  } else if constexpr (anyvalue::Range<T>) {
    std::string out = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      out += ValueText(e);
    }
    out += ']';
    return out;
  } else {
    return "<" + reflect::TypeName(typeid(T)) + ">";
  }
}

// Deep equality of two values of any types.
template <class A, class B>
bool DeepEqual(const A& a, const B& b) {
  using namespace anyvalue;
  if constexpr (TextLike<A> && TextLike<B>) {
    return std::string_view(a) == std::string_view(b);
  } else if constexpr (std::is_same_v<A, std::any> && std::is_same_v<B, std::any>) {
    return AnyEqual(a, b);
  } else if constexpr (std::is_same_v<A, std::any>) {
    if constexpr (TextLike<B>) return AnyEqual(a, std::any(std::string(std::string_view(b))));
    else {
      const B* p = std::any_cast<B>(&a);
      return p != nullptr && DeepEqual(*p, b);
    }
  } else if constexpr (std::is_same_v<B, std::any>) {
    return DeepEqual(b, a);
  } else if constexpr (!std::is_same_v<A, B>) {
    return false;
  } else if constexpr (std::is_pointer_v<A>) {
    return a == b || (a != nullptr && b != nullptr && DeepEqual(*a, *b));
  } else if constexpr (Reflected<A>) {
    bool eq = true;
    ForEachField(a, [&](const auto& d, const auto& m) {
      const auto& n = d.Get(b);
      using M = std::remove_cvref_t<decltype(m)>;
      if constexpr (!std::is_same_v<typename reflect::Unatomic<M>::type, M>) eq = m.load() == n.load();
      else eq = DeepEqual(m, n);
      return eq;
    });
    return eq;
  } else if constexpr (reflect::IsMap<A>::value) {
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a) {
      auto it = b.find(k);
      if (it == b.end() || !DeepEqual(v, it->second)) return false;
    }
    return true;
  } else if constexpr (Range<A>) {
    auto ia = std::begin(a), ea = std::end(a);
    auto ib = std::begin(b), eb = std::end(b);
    for (; ia != ea && ib != eb; ++ia, ++ib)
      if (!DeepEqual(*ia, *ib)) return false;
    return ia == ea && ib == eb;
  } else if constexpr (std::equality_comparable<A>) {
    return a == b;
  } else {
    return false;
  }
}

}  // namespace utils
