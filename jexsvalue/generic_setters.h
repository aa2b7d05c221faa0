// Generic setters: values of the host program stored into a value tree
// without naming a ValueType (JexValue::SetValue, SetKeyvalue, SetIndexvalue).
// Include this header where they are called.
//
// Known directly (each also through a pointer, followed once):
//   integers of any width    TypeInt (unsigned beyond int64 keep their bits);
//                            SetValue on a TypeString node stores the digits
//   bool                     SetValue: SetBool; key/index: valueTrue/valueFalse
//   texts (std::string, string_view, C strings)   TypeString
//   float, double            TypeFloat, TypeDouble
//   utils::Time              SetValue: its day number by SetDouble;
//                            key/index: TypeDateTime
//   std::vector<uint8_t>     bytes (SetValue only on a node holding bytes)
//   JexValue*, JexRef        SetValue: deep copy; key/index: hung in as is
//   JexValue (a reference)   SetValue: deep copy; key/index: a new record
//                            sharing its members or elements
//   std::any, utils::Key     by what they hold (see RegisterHostType)
//   maps from std::string to std::any, std::string or int64_t, and
//   std::vector of std::any or std::string: an object or array, also when
//   empty
// Through the reflection of their type (utils::Reflected records, maps with
// text keys, std::vector of anything): a record becomes an object with one
// member per field in declared order; a map an object (nothing when empty; a
// map with other keys stores nothing); a vector an array whose null pointer
// elements become null records. Fields and entries of the basic kinds, enums
// (as integers) and TDateTime (as a double) are stored whatever their
// visibility, other kinds only from public fields; null pointers are left
// out. Anything else (fixed-size arrays, enums given directly, ...) stores
// nothing, as do nullptr, a null pointer, an empty std::any and a pointer to
// a pointer.
//
// SetValue resets the node before a map, list or record fills it; the key
// and index setters reuse an existing object or array member (element), so
// members the new value does not set remain. Shared records are never
// changed. Nesting deeper than kMaxNestingDepth (e.g. a cyclic host record)
// ends with a Panic.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "jexvalue.h"
#include "key.h"
#include "reflect.h"
#include "timeutil.h"

namespace jexsvalue {

// Where one host value goes: the node itself (SetValue), the member under a
// key or the element at an index of the node.
struct HostTarget {
  enum Mode : uint8_t { Self, Key, Index };
  JexValue* node;
  Mode mode;
  std::string_view key;
  int64_t index;
  jexsvalue::ValueCache* cache;  // where new records come from
  int depth;                     // nesting level of node

  HostTarget Member(JexValue* obj, std::string_view k) const {
    return {obj, Key, k, 0, cache, depth + 1};
  }
  HostTarget Element(JexValue* arr, int64_t i) const { return {arr, Index, {}, i, cache, depth + 1}; }
};

// The typed stores behind the generic setters.
struct HostStore {
  static void Int(const HostTarget& t, int64_t v);
  static void Text(const HostTarget& t, std::string_view s);
  static void Bool(const HostTarget& t, bool b);
  static void Time(const HostTarget& t, const utils::Time& v);
  static void Float(const HostTarget& t, float f);
  static void Double(const HostTarget& t, double d);
  static void Bytes(const HostTarget& t, std::string_view b);
  static void Record(const HostTarget& t, JexValue* v);
  static void RecordCopy(const HostTarget& t, const JexValue& v);
  static void Any(const HostTarget& t, const std::any& v);
  static void KeyValue(const HostTarget& t, const utils::Key& k);
  // The object (array) that a map, list or record fills: the node reset for
  // SetValue, else the member (element) made or reused with that type.
  static JexValue* Object(const HostTarget& t);
  static JexValue* Array(const HostTarget& t);
  // Members and elements of a known kind on a filled object or array.
  static void TextMember(const HostTarget& obj, std::string_view k, std::string_view s);
  static void IntMember(const HostTarget& obj, std::string_view k, int64_t v);
  static void TextElement(const HostTarget& arr, int64_t i, std::string_view s);
  static void NullElement(const HostTarget& arr, int64_t i);
};

// How a std::any holding a type beyond the known ones is stored.
using HostAnyStore = void (*)(const HostTarget&, const std::any&);
void RegisterHostAnyStore(const std::type_info& type, HostAnyStore fn);
HostAnyStore FindHostAnyStore(const std::type_info& type);

namespace host_detail {

using utils::reflect::IsMap;
using utils::reflect::IsSmartPtr;
using utils::reflect::IsVector;
template <class U>
struct IsAtomic : std::bool_constant<!std::is_same_v<typename utils::reflect::Unatomic<U>::type, U>> {};

template <class U>
constexpr bool kIsCString = std::is_same_v<U, const char*> || std::is_same_v<U, char*>;

// Texts: std::string, string_view, C strings and char arrays.
template <class U>
constexpr bool kIsText = std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view> ||
                         kIsCString<U> ||
                         (std::is_array_v<U> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>);

// Pointers to data that are followed (C strings are texts).
template <class U>
constexpr bool kIsPointer =
    (std::is_pointer_v<U> && !kIsCString<U> && std::is_object_v<std::remove_pointer_t<U>>) || IsSmartPtr<U>::value;

// The maps and lists known without reflection.
template <class T, class V>
struct IsTextMapOf : std::false_type {};
template <class V, class C, class A>
struct IsTextMapOf<std::map<std::string, V, C, A>, V> : std::true_type {};
template <class V, class H, class E, class A>
struct IsTextMapOf<std::unordered_map<std::string, V, H, E, A>, V> : std::true_type {};
template <class U>
constexpr bool kIsKnownMap =
    IsTextMapOf<U, std::any>::value || IsTextMapOf<U, std::string>::value || IsTextMapOf<U, int64_t>::value;
template <class U>
constexpr bool kIsKnownList = std::is_same_v<U, std::vector<std::any>> || std::is_same_v<U, std::vector<std::string>>;

// Kinds stored the same way as fields whatever their visibility.
template <class U>
constexpr bool kIsBasic = std::is_arithmetic_v<U> || kIsText<U>;

template <class U>
std::string_view TextOf(const U& v) {
  if constexpr (kIsCString<U>) return v ? std::string_view(v) : std::string_view();
  else return std::string_view(v);
}

template <class T>
void Store(const HostTarget& t, const T& v);

// A field or map entry under name on the filled object obj.
template <class M>
void StoreEntry(const HostTarget& obj, std::string_view name, const M& m, bool isPublic);

template <class M>
void StoreFollowedEntry(const HostTarget& obj, std::string_view name, const M& m, bool isPublic) {
  using U = std::remove_cv_t<M>;
  const HostTarget t = obj.Member(obj.node, name);
  if constexpr (kIsBasic<U>) {
    Store(t, m);
  } else if constexpr (std::is_enum_v<U>) {
    HostStore::Int(t, static_cast<int64_t>(static_cast<std::underlying_type_t<U>>(m)));
  } else if constexpr (std::is_same_v<U, TDateTime>) {
    HostStore::Double(t, m.value);
  } else {
    if (isPublic) Store(t, m);
  }
}

template <class M>
void StoreEntry(const HostTarget& obj, std::string_view name, const M& m, bool isPublic) {
  using U = std::remove_cv_t<M>;
  if constexpr (IsAtomic<U>::value) {
    StoreEntry(obj, name, m.load(), isPublic);
  } else if constexpr (kIsPointer<U>) {
    if (m) StoreFollowedEntry(obj, name, *m, isPublic);
  } else {
    StoreFollowedEntry(obj, name, m, isPublic);
  }
}

// Element i of a list: through every level of pointers; a null pointer at
// the end of the chain gives a null record.
template <class E>
void StoreElement(const HostTarget& arr, int64_t i, const E& e) {
  using U = std::remove_cv_t<E>;
  if constexpr (kIsPointer<U> || kIsCString<U>) {
    if (!e) return HostStore::NullElement(arr, i);
    if constexpr (kIsCString<U>) Store(arr.Element(arr.node, i), e);
    else StoreElement(arr, i, *e);
  } else {
    Store(arr.Element(arr.node, i), e);
  }
}

// Map keys of text kind, or pointers to texts (named by the text).
template <class K>
constexpr bool kIsTextKey = kIsText<K> || (std::is_pointer_v<K> && kIsText<std::remove_cv_t<std::remove_pointer_t<K>>> &&
                                           !kIsCString<K>);

// The name of a map key; false to leave the entry out.
template <class K>
bool KeyText(const K& k, std::string_view& out) {
  if constexpr (std::is_pointer_v<K> && !kIsCString<K>) {
    if (!k) return false;
    out = TextOf(*k);
  } else {
    if constexpr (kIsCString<K>)
      if (!k) return false;
    out = TextOf(k);
  }
  return true;
}

// Values reached through the reflection of their type.
template <class U>
void StoreDescribed(const HostTarget& t, const U& v) {
  if constexpr (IsMap<U>::value) {
    using K = std::remove_cv_t<typename U::key_type>;
    if constexpr (kIsTextKey<K>) {
      if (v.empty()) return;
      JexValue* obj = HostStore::Object(t);
      const HostTarget o{obj, HostTarget::Self, {}, 0, t.cache, t.depth};
      for (const auto& [k, e] : v) {
        std::string_view name;
        if (KeyText(k, name)) StoreEntry(o, name, e, true);
      }
    }
  } else if constexpr (IsVector<U>::value) {
    JexValue* arr = HostStore::Array(t);
    const HostTarget a{arr, HostTarget::Self, {}, 0, t.cache, t.depth};
    for (size_t i = 0; i < v.size(); i++) {
      if constexpr (std::is_same_v<typename U::value_type, bool>)
        StoreElement(a, static_cast<int64_t>(i), static_cast<bool>(v[i]));
      else
        StoreElement(a, static_cast<int64_t>(i), v[i]);
    }
  } else if constexpr (utils::Reflected<U>) {
    JexValue* obj = HostStore::Object(t);
    const HostTarget o{obj, HostTarget::Self, {}, 0, t.cache, t.depth};
    utils::ForEachField(v, [&](const auto& d, const auto& m) { StoreEntry(o, d.name, m, d.isPublic); });
  }
  // anything else stores nothing
}

template <class T>
void Store(const HostTarget& t, const T& v) {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return;
  } else if constexpr (std::is_same_v<U, bool>) {
    HostStore::Bool(t, v);
  } else if constexpr (kIsText<U>) {
    if constexpr (kIsCString<U>)
      if (!v) return;
    HostStore::Text(t, TextOf(v));
  } else if constexpr (std::is_integral_v<U>) {
    HostStore::Int(t, static_cast<int64_t>(v));
  } else if constexpr (std::is_same_v<U, float>) {
    HostStore::Float(t, v);
  } else if constexpr (std::is_same_v<U, double>) {
    HostStore::Double(t, v);
  } else if constexpr (std::is_same_v<U, utils::Time>) {
    HostStore::Time(t, v);
  } else if constexpr (std::is_same_v<U, std::vector<uint8_t>>) {
    HostStore::Bytes(t, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  } else if constexpr (std::is_same_v<U, JexValue>) {
    HostStore::RecordCopy(t, v);
  } else if constexpr (std::is_same_v<U, JexRef>) {
    HostStore::Record(t, v.get());
  } else if constexpr (std::is_same_v<U, std::any>) {
    HostStore::Any(t, v);
  } else if constexpr (std::is_same_v<U, utils::Key>) {
    HostStore::KeyValue(t, v);
  } else if constexpr (kIsPointer<U>) {
    using P = std::remove_cv_t<std::remove_reference_t<decltype(*v)>>;
    if (!v) return;
    if constexpr (std::is_same_v<P, JexValue>) HostStore::Record(t, const_cast<JexValue*>(&*v));
    else if constexpr (kIsPointer<P>) return;  // a pointer to a pointer
    else Store(t, *v);
  } else if constexpr (kIsKnownMap<U>) {
    JexValue* obj = HostStore::Object(t);
    const HostTarget o{obj, HostTarget::Self, {}, 0, t.cache, t.depth};
    for (const auto& [k, e] : v) {
      if constexpr (std::is_same_v<typename U::mapped_type, std::any>) Store(o.Member(obj, k), e);
      else if constexpr (std::is_same_v<typename U::mapped_type, std::string>) HostStore::TextMember(o, k, e);
      else HostStore::IntMember(o, k, e);
    }
  } else if constexpr (kIsKnownList<U>) {
    JexValue* arr = HostStore::Array(t);
    const HostTarget a{arr, HostTarget::Self, {}, 0, t.cache, t.depth};
    for (size_t i = 0; i < v.size(); i++) {
      if constexpr (std::is_same_v<U, std::vector<std::any>>) Store(a.Element(arr, static_cast<int64_t>(i)), v[i]);
      else HostStore::TextElement(a, static_cast<int64_t>(i), v[i]);
    }
  } else {
    StoreDescribed(t, v);
  }
}

}  // namespace host_detail

// Lets a std::any holding T (or a pointer to T) be stored as T itself is.
template <class T>
void RegisterHostType() {
  RegisterHostAnyStore(typeid(T), [](const HostTarget& t, const std::any& a) {
    host_detail::Store(t, *std::any_cast<T>(&a));
  });
  RegisterHostAnyStore(typeid(T*), [](const HostTarget& t, const std::any& a) {
    host_detail::Store(t, *std::any_cast<T*>(&a));
  });
}

template <class T>
void JexValue::SetValue(const T& v) {
  if (IsShared()) return;
  host_detail::Store(HostTarget{this, HostTarget::Self, {}, 0, ValueCache(), 0}, v);
}

template <class T>
void JexValue::SetKeyvalue(std::string_view key, const T& v, jexsvalue::ValueCache* c) {
  if (IsShared()) return;
  host_detail::Store(HostTarget{this, HostTarget::Key, key, 0, c, 0}, v);
}

template <class T>
void JexValue::SetIndexvalue(int64_t i, const T& v, jexsvalue::ValueCache* c) {
  if (IsShared()) return;
  host_detail::Store(HostTarget{this, HostTarget::Index, {}, i, c, 0}, v);
}

}  // namespace jexsvalue
