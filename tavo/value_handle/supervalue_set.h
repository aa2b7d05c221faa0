// The templated writes and comparisons of SuperValue: dispatch on the type of
// a plain value (at compile time, or at run time for std::any and
// ValueVariant). Included by supervalue.h only.
#pragma once

#include <any>
#include <concepts>
#include <map>
#include <unordered_map>
#include <vector>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "generic_setters.h"

namespace wrapper {
namespace plain {

template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};

// The values that stand for "no value".
template <class T>
concept NoValue = std::is_same_v<T, std::monostate> || std::is_same_v<T, std::nullptr_t> ||
                  std::is_same_v<T, std::nullopt_t>;

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
concept Text = std::is_convertible_v<const T&, std::string_view> && !NoValue<T> && !Integer<T>;

template <class T>
concept Int64 = Integer<T> && std::is_signed_v<T> && sizeof(T) == 8;

// A null C string counts as no text at all.
template <Text T>
bool IsNullText(const T& t) {
  if constexpr (std::is_pointer_v<T>) return t == nullptr;
  else return false;
}

// Calls fn with the typed value when a (held in an std::any) is one of the
// plain types the handle's writes and comparisons know (an empty any as
// std::monostate); false when it holds anything else.
template <class F>
bool VisitAny(const std::any& a, F&& fn) {
  if (!a.has_value()) {
    fn(std::monostate{});
    return true;
  }
#define WRAPPER_TRY_ANY(T)                   \
  if (auto* p = std::any_cast<T>(&a)) {      \
    fn(*p);                                  \
    return true;                             \
  }
  WRAPPER_TRY_ANY(std::string)
  WRAPPER_TRY_ANY(int)
  WRAPPER_TRY_ANY(long)
  WRAPPER_TRY_ANY(long long)
  WRAPPER_TRY_ANY(double)
  WRAPPER_TRY_ANY(bool)
  WRAPPER_TRY_ANY(const char*)
  WRAPPER_TRY_ANY(std::string_view)
  WRAPPER_TRY_ANY(SuperValue)
  WRAPPER_TRY_ANY(std::optional<SuperValue>)
  WRAPPER_TRY_ANY(ValueVariant)
  WRAPPER_TRY_ANY(utils::Time)
  WRAPPER_TRY_ANY(float)
  WRAPPER_TRY_ANY(unsigned)
  WRAPPER_TRY_ANY(unsigned long)
  WRAPPER_TRY_ANY(unsigned long long)
  WRAPPER_TRY_ANY(short)
  WRAPPER_TRY_ANY(unsigned short)
  WRAPPER_TRY_ANY(signed char)
  WRAPPER_TRY_ANY(unsigned char)
  WRAPPER_TRY_ANY(char)
  WRAPPER_TRY_ANY(char*)
  WRAPPER_TRY_ANY(Bytes)
  WRAPPER_TRY_ANY(std::monostate)
  WRAPPER_TRY_ANY(std::nullptr_t)
#undef WRAPPER_TRY_ANY
  return false;
}

// The text of a key given as text, an std::any or a ValueVariant holding
// text; false for anything else.
template <class K>
bool KeyText(const K& k, std::string_view& out) {
  if constexpr (Text<K>) {
    if (IsNullText(k)) return false;
    out = std::string_view(k);
    return true;
  } else if constexpr (std::is_same_v<K, std::any>) {
    bool ok = false;
    VisitAny(k, [&](const auto& x) {
      using X = std::remove_cvref_t<decltype(x)>;
      if constexpr (Text<X>) ok = KeyText(x, out);
    });
    return ok;
  } else if constexpr (std::is_same_v<K, ValueVariant>) {
    const std::string* s = std::get_if<std::string>(&k);
    if (s) out = *s;
    return s != nullptr;
  } else {
    return false;
  }
}

// Whether a member's variant and a plain value are of the same variant type
// and equal (integers only as signed 64-bit, floats only as double).
template <class T>
bool SameVariant(const ValueVariant& var, const T& value) {
  if constexpr (std::is_same_v<T, ValueVariant>) {
    return var == value;
  } else if constexpr (std::is_same_v<T, std::any>) {
    bool eq = false;
    VisitAny(value, [&](const auto& x) { eq = SameVariant(var, x); });
    return eq;
  } else if constexpr (NoValue<T>) {
    return IsNone(var);
  } else if constexpr (IsOptional<T>::value) {
    if constexpr (std::is_same_v<T, std::optional<SuperValue>>) return false;
    else return value ? SameVariant(var, *value) : IsNone(var);
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, double> || std::is_same_v<T, utils::Time> ||
                       std::is_same_v<T, Bytes>) {
    const T* held = std::get_if<T>(&var);
    return held && *held == value;
  } else if constexpr (Int64<T>) {
    const int64_t* held = std::get_if<int64_t>(&var);
    return held && *held == static_cast<int64_t>(value);
  } else if constexpr (Text<T>) {
    const std::string* held = std::get_if<std::string>(&var);
    return held && !IsNullText(value) && *held == std::string_view(value);
  } else {
    return false;
  }
}

// Lists and text maps of handles, which SetKeyValue stores node by node.
template <class T>
constexpr bool kIsHandleList = std::is_same_v<T, std::vector<SuperValue>>;
template <class T>
struct IsHandleMap : std::false_type {};
template <class K, class C, class A>
struct IsHandleMap<std::map<K, SuperValue, C, A>> : std::bool_constant<Text<K>> {};
template <class K, class H, class E, class A>
struct IsHandleMap<std::unordered_map<K, SuperValue, H, E, A>> : std::bool_constant<Text<K>> {};

// The point in time a node stands for in comparisons: text read in UTC by
// the accepted forms, a date-time as its local time, the zero time else.
utils::Time NodeTime(jexsvalue::JexValue* node);

// The comparison rule of FindByChild: no node equals only no value; a bool
// compares with Bool(), a double with Double(), a float with Float(), any
// integer with Int() (unsigned values widened, 64-bit ones by their bits); a
// utils::Time with NodeTime (same instant and zone); a SuperValue by text
// form (an absent or empty handle never equals); text with the text form;
// anything else is not equal.
template <class T>
bool EqualsPlain(jexsvalue::JexValue* node, const T& value) {
  if constexpr (std::is_same_v<T, std::any>) {
    bool eq = false;
    VisitAny(value, [&](const auto& x) { eq = EqualsPlain(node, x); });
    return eq;
  } else if constexpr (std::is_same_v<T, ValueVariant>) {
    return std::visit([&](const auto& x) { return EqualsPlain(node, x); }, value);
  } else if constexpr (std::is_same_v<T, std::optional<SuperValue>>) {
    return value && EqualsPlain(node, *value);
  } else if constexpr (IsOptional<T>::value) {
    return value ? EqualsPlain(node, *value) : node == nullptr;
  } else if constexpr (NoValue<T>) {
    return node == nullptr;
  } else {
    if (!node) return false;
    if constexpr (std::is_same_v<T, bool>) {
      return node->Bool() == value;
    } else if constexpr (std::is_same_v<T, float>) {
      return node->Float() == value;
    } else if constexpr (std::is_floating_point_v<T>) {
      return node->Double() == static_cast<double>(value);
    } else if constexpr (Integer<T>) {
      return node->Int() == static_cast<int64_t>(value);
    } else if constexpr (std::is_same_v<T, utils::Time>) {
      return NodeTime(node) == value;
    } else if constexpr (std::is_same_v<T, SuperValue>) {
      return value.Val() && node->String() == value.Val()->String();
    } else if constexpr (Text<T>) {
      return !IsNullText(value) && node->String() == std::string_view(value);
    } else {
      return false;
    }
  }
}

}  // namespace plain

template <class T>
SuperValue SuperValue::SetKeyValue(std::string_view key, const T& value) const {
  using namespace plain;
  if constexpr (NoValue<T>) {
  } else if constexpr (IsOptional<T>::value) {
    if (value) SetKeyValue(key, *value);
  } else if constexpr (std::is_same_v<T, bool>) {
    SetKeyBool(key, value);
  } else if constexpr (std::is_floating_point_v<T>) {
    SetKeyDouble(key, static_cast<double>(value));
  } else if constexpr (Integer<T>) {
    SetKeyInt(key, static_cast<int64_t>(value));
  } else if constexpr (std::is_same_v<T, utils::Time>) {
    SetKeyInt(key, value.Unix());
  } else if constexpr (std::is_same_v<T, SuperValue>) {
    if (val_ && value.val_) val_->SetKeyValue(key, value.val_.get());
  } else if constexpr (Text<T>) {
    if (!IsNullText(value)) SetKeyString(key, std::string_view(value));
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (val_) {
      val_->SetKey(key, jexsvalue::TypeBinary)
          ->SetBinary(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()), true);
    }
  } else if constexpr (std::is_same_v<T, ValueVariant>) {
    std::visit([&](const auto& x) { SetKeyValue(key, x); }, value);
  } else if constexpr (std::is_same_v<T, std::any>) {
    if (!VisitAny(value, [&](const auto& x) { SetKeyValue(key, x); })) SetKeyGeneric(key, value);
  } else if constexpr (kIsHandleList<T>) {
    // As the generic setter does with a list: the member is an array (kept
    // when it is one) whose elements are the handles' nodes by reference.
    if (!val_) return *this;
    // An empty handle puts the shared null there, leaving a node it replaces
    // alone.
    jexsvalue::JexValue* arr = val_->SetKeyCached(key, jexsvalue::TypeArray, val_->ValueCache());
    for (size_t i = 0; i < value.size(); i++)
      arr->SetIndexValue(static_cast<int64_t>(i), value[i].val_ ? value[i].val_.get() : jexsvalue::valueNull);
  } else if constexpr (IsHandleMap<T>::value) {
    // As From does with such a map, into an object member.
    if (!val_) return *this;
    jexsvalue::JexValue* obj = val_->SetKeyCached(key, jexsvalue::TypeObject, val_->ValueCache());
    for (const auto& [k, e] : value) {
      std::string_view name;
      if (e.val_ && KeyText(k, name)) obj->SetKeyValue(name, e.val_.get());
    }
  } else {
    SetKeyGeneric(key, value);
  }
  return *this;
}

template <class... A>
  requires(!(sizeof...(A) == 1 && (std::is_convertible_v<const A&, std::span<const std::any>> && ...)))
SuperValue SuperValue::SetKeyValues(const A&... kv) const {
  static_assert(sizeof...(A) % 2 == 0, "kv Pairs 长度必须是双数");
  if constexpr (sizeof...(A) > 0) SetPairs(kv...);
  return *this;
}

template <class K, class V, class... Rest>
void SuperValue::SetPairs(const K& k, const V& v, const Rest&... rest) const {
  std::string_view key;
  if (plain::KeyText(k, key)) SetKeyValue(key, v);
  if constexpr (sizeof...(Rest) > 0) SetPairs(rest...);
}

namespace plain {

// Lets a std::any holding a SuperValue or a ValueVariant pass through the
// value tree's generic setters (once per process).
void RegisterHandleTypes();

template <class T>
struct IsTextMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsTextMap<std::map<K, V, C, A>> : std::bool_constant<Text<K>> {};
template <class K, class V, class H, class E, class A>
struct IsTextMap<std::unordered_map<K, V, H, E, A>> : std::bool_constant<Text<K>> {};

template <class V>
constexpr bool kIsVariant = std::is_same_v<V, std::any> || std::is_same_v<V, ValueVariant>;

template <class T>
constexpr bool kIsVariantMap = [] {
  if constexpr (IsTextMap<T>::value) return kIsVariant<typename T::mapped_type>;
  else return false;
}();

template <class T>
constexpr bool kIsVariantList = std::is_same_v<T, std::vector<std::any>> || std::is_same_v<T, std::vector<ValueVariant>>;

template <class T>
constexpr bool kIsPointer = (std::is_pointer_v<T> && !Text<T>) || jexsvalue::host_detail::IsSmartPtr<T>::value;

}  // namespace plain

namespace plain {

// Calls store with value as the generic setters take it: a ValueVariant's
// alternative, a SuperValue's node (hung in by reference); nothing for no
// value or an empty handle.
template <class T, class F>
void AsGeneric(const T& value, F&& store) {
  if constexpr (std::is_same_v<T, ValueVariant>) {
    std::visit([&](const auto& x) { AsGeneric(x, store); }, value);
  } else if constexpr (std::is_same_v<T, SuperValue>) {
    if (value.Val()) store(value.Ref());
  } else if constexpr (!NoValue<T>) {
    if constexpr (std::is_same_v<T, std::any>) RegisterHandleTypes();
    store(value);
  }
}

}  // namespace plain

template <class T>
void SuperValue::SetKeyGeneric(std::string_view key, const T& value) const {
  if (!val_) return;
  plain::AsGeneric(value, [&](const auto& x) { val_->SetKeyvalue(key, x, val_->ValueCache()); });
}

template <class T>
void SuperValue::SetIndexGeneric(int64_t i, const T& value) const {
  if (!val_) return;
  plain::AsGeneric(value, [&](const auto& x) { val_->SetIndexvalue(i, x, val_->ValueCache()); });
}

template <class T>
void SuperValue::From(const T& value) const {
  using namespace plain;
  if (!val_ || val_->IsShared()) return;
  if constexpr (NoValue<T>) {
  } else if constexpr (std::is_same_v<T, std::any>) {
    if (const auto* m = std::any_cast<std::map<std::string, std::any>>(&value)) return From(*m);
    if (const auto* l = std::any_cast<std::vector<std::any>>(&value)) return From(*l);
    VisitAny(value, [&](const auto& x) { From(x); });
  } else if constexpr (std::is_same_v<T, ValueVariant>) {
    std::visit([&](const auto& x) { From(x); }, value);
  } else if constexpr (kIsVariantMap<T>) {
    for (const auto& [k, e] : value) {
      std::string_view key;
      if (KeyText(k, key)) SetKeyGeneric(key, e);
    }
  } else if constexpr (kIsVariantList<T>) {
    for (size_t i = 0; i < value.size(); i++) SetIndexGeneric(static_cast<int64_t>(i), value[i]);
  } else if constexpr (Integer<T> && std::is_unsigned_v<T> && (sizeof(T) == 1 || sizeof(T) == 8)) {
    val_->SetInt(static_cast<int64_t>(value));
  } else if constexpr (Text<T>) {
    if (!IsNullText(value)) val_->SetString(std::string_view(value));
  } else if constexpr (kIsPointer<T>) {
    if (value) FromDescribed(*value);
  } else {
    FromDescribed(value);
  }
}

template <class T>
void SuperValue::FromDescribed(const T& value) const {
  using U = std::remove_cv_t<T>;
  if constexpr (plain::IsTextMap<U>::value) {
    for (const auto& [k, e] : value) {
      std::string_view key;
      if (plain::KeyText(k, key)) FromEntry(key, e, true);
    }
  } else if constexpr (utils::Reflected<U>) {
    utils::ForEachField(value, [&](const auto& d, const auto& m) { FromEntry(d.name, m, d.isPublic); });
  }
}

template <class M>
void SuperValue::FromEntry(std::string_view name, const M& m, bool visible) const {
  using U = std::remove_cv_t<M>;
  if constexpr (jexsvalue::host_detail::IsAtomic<U>::value) {
    FromEntry(name, m.load(), visible);
  } else if constexpr (std::is_same_v<U, bool>) {
    val_->SetKeyBool(name, m);
  } else if constexpr (std::is_enum_v<U>) {
    val_->SetKeyInt(name, static_cast<int64_t>(static_cast<std::underlying_type_t<U>>(m)));
  } else if constexpr (plain::Integer<U>) {
    val_->SetKeyInt(name, static_cast<int64_t>(m));
  } else if constexpr (std::is_same_v<U, float>) {
    val_->SetKeyFloat(name, m);
  } else if constexpr (std::is_same_v<U, double> || std::is_same_v<U, jexsvalue::TDateTime>) {
    val_->SetKeyDouble(name, static_cast<double>(m));
  } else if constexpr (plain::Text<U>) {
    if (!plain::IsNullText(m)) val_->SetKeyString(name, std::string_view(m));
  } else if (visible) {
    SetKeyGeneric(name, m);
  }
}

template <class T>
bool SuperValue::CheckSetValue(std::string_view key, const T& value) const {
  if (plain::SameVariant(VarByName(key), value)) return false;
  SetKeyValue(key, value);
  return true;
}

template <class T>
SuperValue SuperValue::SetIndexValue(int64_t i, const T& value) const {
  using namespace plain;
  if (!val_) return *this;
  if constexpr (std::is_same_v<T, std::optional<SuperValue>>) {
    if (value) SetIndexValue(i, *value);
  } else if constexpr (NoValue<T>) {
    val_->SetIndexString(i, {});
  } else if constexpr (IsOptional<T>::value) {
    if (value) SetIndexValue(i, *value);
    else val_->SetIndexString(i, {});
  } else if constexpr (std::is_same_v<T, bool>) {
    val_->SetIndexBool(i, value);
  } else if constexpr (std::is_same_v<T, float>) {
    val_->SetIndexFloat(i, value);
  } else if constexpr (std::is_floating_point_v<T>) {
    val_->SetIndexDouble(i, static_cast<double>(value));
  } else if constexpr (Integer<T>) {
    val_->SetIndexInt(i, static_cast<int64_t>(value));
  } else if constexpr (std::is_same_v<T, utils::Time>) {
    val_->SetIndexTime(i, value);
  } else if constexpr (std::is_same_v<T, SuperValue>) {
    if (value.val_) val_->SetIndexValue(i, value.val_.get());
  } else if constexpr (Text<T>) {
    val_->SetIndexString(i, IsNullText(value) ? std::string_view() : std::string_view(value));
  } else if constexpr (std::is_same_v<T, Bytes>) {
    val_->SetIndexString(i, std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
  } else if constexpr (std::is_same_v<T, ValueVariant>) {
    std::visit([&](const auto& x) { SetIndexValue(i, x); }, value);
  } else if constexpr (std::is_same_v<T, std::any>) {
    if (!VisitAny(value, [&](const auto& x) { SetIndexValue(i, x); })) val_->SetIndexString(i, {});
  } else {
    val_->SetIndexString(i, {});
  }
  return *this;
}

template <class F>
int64_t SuperValue::Range(F&& fn) const {
  int64_t n = 0;
  std::string key;
  SuperValue v;
  for (int64_t i = 0; EntryAt(i, key, v); i++) {
    if (!fn(std::string_view(key), static_cast<const SuperValue&>(v))) break;
    n++;
  }
  return n;
}

template <class F>
int64_t SuperValue::RangeFields(std::string_view names, F&& fn) const {
  if (names.empty()) return 0;
  int64_t n = 0;
  std::string key;
  SuperValue v;
  for (int64_t i = 0; EntryAt(i, key, v); i++) {
    if (!FieldListHas(names, key)) continue;
    n++;
    if (!fn(std::string_view(key), static_cast<const SuperValue&>(v))) break;
  }
  return n;
}

template <class F>
int64_t SuperValue::RangeFieldsStrV(std::string_view names, F&& fn) const {
  return RangeFields(names, [&](std::string_view key, const SuperValue& v) { return fn(key, v.String()); });
}

template <class T>
std::optional<SuperValue> SuperValue::FindByChild(std::string_view path, const T& value) const {
  std::optional<SuperValue> found;
  Range([&](std::string_view, const SuperValue& entry) {
    if (!plain::EqualsPlain(entry.innerFindByPath(path), value)) return true;
    found = entry;
    return false;
  });
  return found;
}

}  // namespace wrapper
