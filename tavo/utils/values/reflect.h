// Reflection over host records: the one way a record describes its fields at
// run time (record conversion, assignment from rows, generic setters and the
// record-field routines all read the same description).
//
// A record opts in inside its own body, listing its fields in declared order:
//
//   struct Device {
//     std::string Name;
//     int64_t id = 0;
//     std::atomic<int32_t> Flag{0};
//     TAVO_REFLECT(Device,
//                  TAVO_FIELD(Name, R"(json:"name")"),
//                  TAVO_PRIVATE_FIELD(id),
//                  TAVO_FIELD(Flag, R"(type:"loadflag" json:"flag,omitempty")"));
//   };
//
// Entries:
//   TAVO_FIELD(member [, tags])             public field named as the member
//   TAVO_PRIVATE_FIELD(member [, tags])     field that conversions leave out
//   TAVO_FIELD_AS(member, "Name" [, tags])  public field with another name
//   TAVO_EMBED(member [, tags])             member record whose fields are
//                                           promoted (found by name lookup)
//   TAVO_EMBED_BASE(Base [, tags])          the same for a base class
// Tags are one literal in the form `key:"value" key2:"value2"`; Tag(key)
// gives the value of one key (empty when absent). The kind of each field
// comes from its member type (FieldKindOf, specialisable for further types);
// std::atomic<T> members count as T.
//
// Walking: ForEachField(record, visitor) calls visitor(desc, member&) for
// every entry in order with the typed member (for an embedded base, the base
// sub-object); a visitor returning bool stops the walk with false.
// ForEachFieldDesc<T>(visitor) walks the descriptors alone. Descriptors offer
// name, isPublic, embedded, kind, tags, Tag(key) and Get(record).
#pragma once

#include <any>
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error.h"
#include "key.h"
#include "timeutil.h"

namespace utils {

enum class FieldKind : uint8_t {
  Other,
  Bool,
  Int8,
  Int16,
  Int32,
  Int64,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Float32,
  Float64,
  String,
  Bytes,   // std::vector<uint8_t>
  List,    // other vectors and arrays
  Map,
  Record,  // a reflected record
  Pointer,
  Any,
  Key,
  Time,
};

// The value of one tag key in a tag text `k:"v" k2:"v2"`; empty when absent.
std::string LookupTag(std::string_view tags, std::string_view key);

namespace reflect {

// Specialise Described<T> with `static constexpr auto Fields()` to describe a
// record from outside (public members only); see TAVO_REFLECT_EXTERNAL.
template <class T>
struct Described;

template <class T>
concept InClass = requires { typename T::TavoReflectSelf; } &&
                  std::is_same_v<typename T::TavoReflectSelf, T>;
template <class T>
concept Outside = requires { Described<T>::Fields(); };

template <class T>
struct Unatomic {
  using type = T;
};
template <class T>
struct Unatomic<std::atomic<T>> {
  using type = T;
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};

}  // namespace reflect

// True for records that describe their fields.
template <class T>
concept Reflected = reflect::InClass<T> || reflect::Outside<T>;

// The kind of a member type. Specialise for further types (e.g. a time type).
template <class T>
struct FieldKindOf {
  static constexpr FieldKind Compute() {
    using U = typename reflect::Unatomic<std::remove_cv_t<T>>::type;
    if constexpr (std::is_same_v<U, bool>) return FieldKind::Bool;
    else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>)
      return sizeof(U) == 1 ? FieldKind::Int8
             : sizeof(U) == 2 ? FieldKind::Int16
             : sizeof(U) == 4 ? FieldKind::Int32
                              : FieldKind::Int64;
    else if constexpr (std::is_integral_v<U>)
      return sizeof(U) == 1 ? FieldKind::Uint8
             : sizeof(U) == 2 ? FieldKind::Uint16
             : sizeof(U) == 4 ? FieldKind::Uint32
                              : FieldKind::Uint64;
    else if constexpr (std::is_same_v<U, float>) return FieldKind::Float32;
    else if constexpr (std::is_same_v<U, double>) return FieldKind::Float64;
    else if constexpr (std::is_same_v<U, std::string>) return FieldKind::String;
    else if constexpr (std::is_same_v<U, std::vector<uint8_t>>) return FieldKind::Bytes;
    else if constexpr (reflect::IsVector<U>::value || std::is_array_v<U>) return FieldKind::List;
    else if constexpr (reflect::IsMap<U>::value) return FieldKind::Map;
    else if constexpr (std::is_pointer_v<U> || reflect::IsSmartPtr<U>::value)
      return FieldKind::Pointer;
    else if constexpr (std::is_same_v<U, std::any>) return FieldKind::Any;
    else if constexpr (std::is_same_v<U, Key>) return FieldKind::Key;
    else if constexpr (std::is_same_v<U, Time>) return FieldKind::Time;
    else if constexpr (Reflected<U>) return FieldKind::Record;
    else return FieldKind::Other;
  }
  static constexpr FieldKind value = Compute();
};

// A field reached through a member pointer.
template <class C, class M>
struct FieldDesc {
  using Class = C;
  using Member = M;
  std::string_view name;
  M C::*member;
  bool isPublic;
  std::string_view tags;
  bool embedded;
  FieldKind kind = FieldKindOf<M>::value;

  std::string Tag(std::string_view key) const { return LookupTag(tags, key); }
  M& Get(C& obj) const { return obj.*member; }
  const M& Get(const C& obj) const { return obj.*member; }
};

// An embedded base class.
template <class C, class B>
struct BaseDesc {
  using Class = C;
  using Member = B;
  std::string_view name;
  bool isPublic = true;
  std::string_view tags;
  bool embedded = true;
  FieldKind kind = FieldKind::Record;

  std::string Tag(std::string_view key) const { return LookupTag(tags, key); }
  B& Get(C& obj) const { return static_cast<B&>(obj); }
  const B& Get(const C& obj) const { return static_cast<const B&>(obj); }
};

namespace reflect {

template <class C, class M>
constexpr FieldDesc<C, M> MakeField(std::string_view name, M C::*m, bool pub, std::string_view tags,
                                    bool embedded = false) {
  return FieldDesc<C, M>{name, m, pub, tags, embedded};
}

template <class C, class B>
constexpr BaseDesc<C, B> MakeBase(std::string_view name, std::string_view tags) {
  static_assert(std::is_base_of_v<B, C>);
  return BaseDesc<C, B>{name, true, tags};
}

template <Reflected T>
constexpr auto FieldsOf() {
  if constexpr (InClass<T>) return T::TavoFieldList();
  else return Described<T>::Fields();
}

template <class V, class D, class M>
bool CallVisitor(V& v, const D& d, M& m) {
  if constexpr (std::is_same_v<decltype(v(d, m)), bool>) return v(d, m);
  else {
    v(d, m);
    return true;
  }
}

template <class V, class D>
bool CallDescVisitor(V& v, const D& d) {
  if constexpr (std::is_same_v<decltype(v(d)), bool>) return v(d);
  else {
    v(d);
    return true;
  }
}

}  // namespace reflect

// Calls visitor(desc, member) for each field of obj in declared order.
// Returns false when the visitor stopped the walk.
template <class T, class V>
  requires Reflected<std::remove_const_t<T>>
bool ForEachField(T& obj, V&& visitor) {
  constexpr auto fields = reflect::FieldsOf<std::remove_const_t<T>>();
  return std::apply(
      [&](const auto&... d) { return (reflect::CallVisitor(visitor, d, d.Get(obj)) && ...); },
      fields);
}

// Calls visitor(desc) for each field of T in declared order.
template <Reflected T, class V>
bool ForEachFieldDesc(V&& visitor) {
  constexpr auto fields = reflect::FieldsOf<T>();
  return std::apply([&](const auto&... d) { return (reflect::CallDescVisitor(visitor, d) && ...); },
                    fields);
}

// Finds the field called name (the record's own fields first, then those of
// embedded records, in order) and calls fn(desc, member). False when none.
template <class T, class F>
  requires Reflected<std::remove_const_t<T>>
bool VisitFieldByName(T& obj, std::string_view name, F&& fn) {
  bool found = false;
  ForEachField(obj, [&](const auto& d, auto& m) {
    if (d.name != name) return true;
    fn(d, m);
    found = true;
    return false;
  });
  if (found) return true;
  ForEachField(obj, [&](const auto& d, auto& m) {
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (Reflected<M>) {
      if (d.embedded && VisitFieldByName(m, name, fn)) {
        found = true;
        return false;
      }
    }
    return true;
  });
  return found;
}

namespace reflect {

// The record a pointer-like argument refers to, or nullptr.
template <class P>
auto RecordOf(const P& p) {
  if constexpr (std::is_pointer_v<P>) {
    using T = std::remove_pointer_t<P>;
    if constexpr (Reflected<std::remove_const_t<T>>) return p;
    else return static_cast<void*>(nullptr);
  } else if constexpr (IsSmartPtr<P>::value) {
    using T = typename P::element_type;
    if constexpr (Reflected<std::remove_const_t<T>>) return p.get();
    else return static_cast<void*>(nullptr);
  } else {
    return static_cast<void*>(nullptr);
  }
}

// True when MemberToAny can copy the member's value.
template <class M>
constexpr bool kCopyableMember =
    !std::is_same_v<typename Unatomic<M>::type, M> || std::is_copy_constructible_v<M>;

// The member's value as an Any (atomics loaded).
template <class M>
  requires kCopyableMember<M>
std::any MemberToAny(const M& m) {
  if constexpr (!std::is_same_v<typename Unatomic<M>::type, M>) return std::any(m.load());
  else return std::any(m);
}

// Stores v into m when v holds m's type (or a text for a text member).
template <class M>
bool AssignFromAny(M& m, const std::any& v) {
  using U = typename Unatomic<M>::type;
  if constexpr (!std::is_same_v<U, M>) {
    if (const U* p = std::any_cast<U>(&v)) {
      m.store(*p);
      return true;
    }
    return false;
  } else if constexpr (std::is_copy_assignable_v<M>) {
    if (const M* p = std::any_cast<M>(&v)) {
      m = *p;
      return true;
    }
    if constexpr (std::is_same_v<M, std::string>) {
      if (const char* const* s = std::any_cast<const char*>(&v)) {
        m = *s ? *s : "";
        return true;
      }
      if (const std::string_view* s = std::any_cast<std::string_view>(&v)) {
        m = std::string(*s);
        return true;
      }
    }
    return false;
  } else {
    return false;
  }
}

// The readable (demangled) name of a type.
std::string TypeName(const std::type_info& t);
// The held type's name; "<nil>" when empty.
std::string AnyTypeName(const std::any& v);

}  // namespace reflect

// The name of the first field (declared order, the record's own fields) whose
// tag under tagKey is not empty and equals one of names; empty when none or
// when obj is not a pointer to a reflected record.
template <class P, class... S>
std::string GetObjectFieldNameByTag(const P& obj, std::string_view tagKey, const S&... names) {
  auto* rec = reflect::RecordOf(obj);
  if constexpr (std::is_same_v<decltype(rec), void*>) {
    return {};
  } else {
    if (rec == nullptr) return {};
    const std::vector<std::string_view> want{std::string_view(names)...};
    std::string found;
    ForEachFieldDesc<std::remove_cvref_t<decltype(*rec)>>([&](const auto& d) {
      std::string v = d.Tag(tagKey);
      if (v.empty()) return true;
      for (std::string_view w : want) {
        if (w == v) {
          found = std::string(d.name);
          return false;
        }
      }
      return true;
    });
    return found;
  }
}

// The current value of the named field; def when obj is not a pointer to a
// reflected record or has no such field.
template <class P>
std::any GetObjectVal(const P& obj, std::string_view name, std::any def) {
  auto* rec = reflect::RecordOf(obj);
  if constexpr (std::is_same_v<decltype(rec), void*>) {
    return def;
  } else {
    if (rec == nullptr) return def;
    std::any out = def;
    VisitFieldByName(*rec, name, [&](const auto&, auto& m) {
      if constexpr (reflect::kCopyableMember<std::remove_cvref_t<decltype(m)>>)
        out = reflect::MemberToAny(m);
    });
    return out;
  }
}

// Stores value into the named field. Errors: "obj必须为结构体指针" when obj is
// not a pointer to a reflected record, "obj找不对对应的字段[name]" for an
// unknown name, and a type error when value does not hold the field's type.
template <class P>
Error SetObjectVal(const P& obj, std::string_view name, const std::any& value) {
  auto* rec = reflect::RecordOf(obj);
  if constexpr (std::is_same_v<decltype(rec), void*>) {
    return NewError("obj必须为结构体指针");
  } else if constexpr (std::is_const_v<std::remove_pointer_t<decltype(rec)>>) {
    return NewError("obj必须为结构体指针");
  } else {
    if (rec == nullptr) return NewError("obj必须为结构体指针");
    Error err;
    bool found = VisitFieldByName(*rec, name, [&](const auto&, auto& m) {
      if (!reflect::AssignFromAny(m, value))
        err = Errorf("obj字段[%s]的类型与值的类型[%s]不符", name, reflect::AnyTypeName(value));
    });
    if (!found) return Errorf("obj找不对对应的字段[%s]", name);
    return err;
  }
}

}  // namespace utils

#define TAVO_REFLECT(Self, ...)   \
  using TavoReflectSelf = Self;   \
  static constexpr auto TavoFieldList() { return std::make_tuple(__VA_ARGS__); }

#define TAVO_FIELD(m, ...) \
  ::utils::reflect::MakeField(#m, &TavoReflectSelf::m, true, "" __VA_ARGS__)
#define TAVO_PRIVATE_FIELD(m, ...) \
  ::utils::reflect::MakeField(#m, &TavoReflectSelf::m, false, "" __VA_ARGS__)
#define TAVO_FIELD_AS(m, name, ...) \
  ::utils::reflect::MakeField(name, &TavoReflectSelf::m, true, "" __VA_ARGS__)
#define TAVO_EMBED(m, ...) \
  ::utils::reflect::MakeField(#m, &TavoReflectSelf::m, true, "" __VA_ARGS__, true)
#define TAVO_EMBED_BASE(Base, ...) \
  ::utils::reflect::MakeBase<TavoReflectSelf, Base>(#Base, "" __VA_ARGS__)

// Describes a record from outside its body (public members only); use at
// global scope: TAVO_REFLECT_EXTERNAL(ns::Rec, TAVO_FIELD(a), ...).
#define TAVO_REFLECT_EXTERNAL(Self, ...)                                        \
  template <>                                                                   \
  struct utils::reflect::Described<Self> {                                      \
    using TavoReflectSelf = Self;                                               \
    static constexpr auto Fields() { return std::make_tuple(__VA_ARGS__); }     \
  }
