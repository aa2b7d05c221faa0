// The general order of two values of any type, filtering by a search value,
// insertion into a sorted list and the index of a value in a list.
// Values order by their own CompareLess when they implement ICompareLess
// (held directly, by pointer, by shared_ptr, or in an Any as a pointer or
// shared_ptr to the interface); otherwise by their %v texts, byte by byte,
// so numbers order as texts (10 before 3).
#pragma once

#include <algorithm>
#include <any>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "anyvalue.h"

namespace utils {

class ICompareLess {
 public:
  virtual ~ICompareLess() = default;
  // True when this value comes before other.
  virtual bool CompareLess(const std::any& other) const = 0;
};

class ISearchVal {
 public:
  virtual ~ISearchVal() = default;
  // True when this value matches the search value.
  virtual bool SearchVal(const std::any& search) const = 0;
};

namespace ordering {

// The interface I that v offers, or nullptr.
template <class I, class T>
const I* As(const T& v) {
  if constexpr (std::is_base_of_v<I, T>) {
    return &v;
  } else if constexpr (std::is_pointer_v<T>) {
    if constexpr (std::is_base_of_v<I, std::remove_cv_t<std::remove_pointer_t<T>>>) return v;
    else return nullptr;
  } else if constexpr (reflect::IsSmartPtr<T>::value) {
    if constexpr (std::is_base_of_v<I, std::remove_cv_t<typename T::element_type>>) return v.get();
    else return nullptr;
  } else if constexpr (std::is_same_v<T, std::any>) {
    if (auto p = std::any_cast<const I*>(&v)) return *p;
    if (auto p = std::any_cast<I*>(&v)) return *p;
    if (auto p = std::any_cast<std::shared_ptr<I>>(&v)) return p->get();
    if (auto p = std::any_cast<std::shared_ptr<const I>>(&v)) return p->get();
    return nullptr;
  } else {
    return nullptr;
  }
}

template <class T>
std::any ToAny(const T& v) {
  if constexpr (std::is_same_v<T, std::any>) return v;
  else if constexpr (std::is_array_v<T>) return std::any(std::string(v));
  else if constexpr (std::is_copy_constructible_v<T>) return std::any(v);
  else return std::any(&v);
}

}  // namespace ordering

// True when a comes before b (see the header comment).
template <class A, class B>
bool CompareLess(const A& a, const B& b) {
  if (const ICompareLess* ca = ordering::As<ICompareLess>(a)) return ca->CompareLess(ordering::ToAny(b));
  if (const ICompareLess* cb = ordering::As<ICompareLess>(b)) return !cb->CompareLess(ordering::ToAny(a));
  return ValueText(a) < ValueText(b);
}

// The value's SearchVal answer; true when it has none.
template <class V, class S>
bool TrySearchVal(const V& value, const S& search) {
  if (const ISearchVal* sv = ordering::As<ISearchVal>(value))
    return sv->SearchVal(ordering::ToAny(search));
  return true;
}

// Inserts value before the first element e for which after(e, value) holds
// (the list must be false-then-true under that test); appends when none.
template <class T, class V, class After>
std::vector<T> AppendSliceSorted(std::vector<T> list, V&& value, After&& after) {
  auto it = std::partition_point(list.begin(), list.end(),
                                 [&](const T& e) { return !after(e, value); });
  list.insert(it, T(std::forward<V>(value)));
  return list;
}

// Index of the first element deeply equal to value; -1 when none.
template <class L, class V>
int SliceIndex(const L& list, const V& value) {
  int i = 0;
  for (const auto& e : list) {
    if (DeepEqual(e, value)) return i;
    i++;
  }
  return -1;
}

}  // namespace utils
