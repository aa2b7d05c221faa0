// Append-only builders of small texts without a value tree.
// BytesBuilder: a growable byte buffer with formatted appends.
// JSONBuilder: JSON object text written by hand; the caller places the
// commas (Spliter) except inside one AddValues call. Keys are written as
// given, never escaped. A builder belongs to one thread and cannot be
// copied (only moved), so its storage is never shared by two builders.
#pragma once

#include <any>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "error.h"
#include "fmt.h"
#include "strutil.h"
#include "timeutil.h"

namespace utils {

class BytesBuilder {
 public:
  BytesBuilder() = default;
  BytesBuilder(const BytesBuilder&) = delete;
  BytesBuilder& operator=(const BytesBuilder&) = delete;
  BytesBuilder(BytesBuilder&&) = default;
  BytesBuilder& operator=(BytesBuilder&&) = default;

  template <class... A>
  BytesBuilder& Appendf(std::string_view fmt, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      AppendFormat(buf_, fmt, nullptr, 0);
    } else {
      const FmtArg a[] = {FmtArg(args)...};
      AppendFormat(buf_, fmt, a, sizeof...(A));
    }
    return *this;
  }
  BytesBuilder& AppendStr(std::string_view s) {
    buf_.append(s);
    return *this;
  }
  // Appends s; returns the byte count and no error.
  std::pair<int, Error> WriteString(std::string_view s) {
    buf_.append(s);
    return {static_cast<int>(s.size()), Error()};
  }

  const std::string& String() const { return buf_; }
  std::string_view Bytes() const { return buf_; }
  size_t Len() const { return buf_.size(); }
  // Hands the text over, leaving the builder empty.
  std::string Take() { return std::exchange(buf_, std::string()); }
  // Direct access for appenders of this unit.
  std::string& Buffer() { return buf_; }

 private:
  std::string buf_;
};

inline BytesBuilder NewBytesBuilder() { return BytesBuilder(); }

namespace jsonb_detail {

template <class T>
concept StringLike =
    std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;

template <class T>
concept FmtArgLike = std::is_constructible_v<FmtArg, const T&>;

// Writes one value of a basic kind as JSON.
void AppendFmtArgJSON(std::string& out, const FmtArg& a);
// "" for the zero time, else "YYYY-MM-DD hh:mm:ss" in the time's own zone.
void AppendTimeJSON(std::string& out, const Time& t);
// By the held type; types without a form of their own as their %v text.
void AppendAnyJSON(std::string& out, const std::any& v);

}  // namespace jsonb_detail

// Appends the JSON text of one value: none as null, booleans, integers as
// digits, floats as "%f" (NaN and infinities as null), times as
// "YYYY-MM-DD hh:mm:ss" ("" for the zero time), texts and values with a
// text form quoted and escaped by EscapeJsonStrSimple.
template <class T>
void AppendJSONVal(std::string& out, const T& v) {
  if constexpr (jsonb_detail::StringLike<T>) {
    out += '"';
    AppendEscapeJsonStrSimple(out, std::string_view(v));
    out += '"';
  } else if constexpr (std::is_same_v<T, Time>) {
    jsonb_detail::AppendTimeJSON(out, v);
  } else if constexpr (std::is_same_v<T, std::any>) {
    jsonb_detail::AppendAnyJSON(out, v);
  } else {
    static_assert(jsonb_detail::FmtArgLike<T>, "no JSON form for this type");
    jsonb_detail::AppendFmtArgJSON(out, FmtArg(v));
  }
}

template <class T>
std::string ToJSONValString(const T& v) {
  std::string out;
  AppendJSONVal(out, v);
  return out;
}

class JSONBuilder {
 public:
  JSONBuilder() = default;
  JSONBuilder(JSONBuilder&&) = default;
  JSONBuilder& operator=(JSONBuilder&&) = default;

  JSONBuilder& ObjectBegin() {
    sb_.Buffer() += '{';
    return *this;
  }
  JSONBuilder& ObjectEnd() {
    sb_.Buffer() += '}';
    return *this;
  }
  JSONBuilder& Spliter() {
    sb_.Buffer() += ',';
    return *this;
  }

  // "key":<value as ToJSONValString>; no comma.
  template <class T>
  JSONBuilder& Add(std::string_view key, const T& v) {
    AppendKey(key);
    AppendJSONVal(sb_.Buffer(), v);
    return *this;
  }
  // "key":"<text escaped by EscapeJsonStr>"; no comma.
  JSONBuilder& AddEscapeStr(std::string_view key, std::string_view text) {
    AppendKey(key);
    std::string& b = sb_.Buffer();
    b += '"';
    AppendEscapeJsonStr(b, text);
    b += '"';
    return *this;
  }

  // Pairs key, value; pairs whose key is not a text are skipped. Commas go
  // between the pairs written by this call. An odd count is a Panic.
  template <class... A>
  JSONBuilder& AddValues(const A&... kv) {
    if constexpr (sizeof...(A) % 2 != 0) {
      throw Panic("kv Pairs 长度必须是双数");
    } else {
      bool first = true;
      AddPairs(first, kv...);
    }
    return *this;
  }
  // {pairs as AddValues}
  template <class... A>
  JSONBuilder& AddObject(const A&... kv) {
    if constexpr (sizeof...(A) % 2 != 0) throw Panic("kv Pairs 长度必须是双数");
    ObjectBegin();
    AddValues(kv...);
    return ObjectEnd();
  }

  const std::string& String() const { return sb_.String(); }
  std::string_view Bytes() const { return sb_.Bytes(); }
  std::string Take() { return sb_.Take(); }

 private:
  void AppendKey(std::string_view key) {
    std::string& b = sb_.Buffer();
    b += '"';
    b.append(key);
    b += "\":";
  }

  void AddPairs(bool&) {}
  template <class K, class V, class... Rest>
  void AddPairs(bool& first, const K& k, const V& v, const Rest&... rest) {
    if constexpr (jsonb_detail::StringLike<K>) {
      if (!first) Spliter();
      first = false;
      Add(std::string_view(k), v);
    }
    AddPairs(first, rest...);
  }

  BytesBuilder sb_;
};

inline JSONBuilder NewJSONBuilder() { return JSONBuilder(); }

// The text of {pairs}, e.g. {"a":1,"b":"x"} for "a", 1, "b", "x".
template <class... A>
std::string BuildJSONString(const A&... kv) {
  JSONBuilder b;
  b.AddObject(kv...);
  return b.Take();
}

}  // namespace utils
