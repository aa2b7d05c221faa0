// SqlValue: one column value of a fetched row, converted on demand with a
// default for NULL and for what does not convert.
//
// The raw value is NULL (std::monostate), bytes (SqlBytes: what the client
// yields for every text or binary column), a text, a boolean, a signed or
// unsigned integer, a float or a Time (DATE/DATETIME/TIMESTAMP columns of a
// parseTime connection). Bytes and text convert differently: a one-byte
// byte string 0/1 (a BIT(1) column) reads as a boolean; a text that does not
// read as a number is logged (GlobalLogger()->Err), bytes only for integers.
// Kinds a conversion does not take write "UNKONW:<type>" (no line end) as
// an ordinary line (ordinary_lines.h) and give the default.
//
// AssignObjFromRec fills a reflected record through a pointer from one row,
// column by name (tag "field", else tag "id", else the field's name).
//
// Thread rule: values are immutable once fetched; no shared state.
#pragma once

#include <any>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "dbpool.h"
#include "error.h"
#include "reflect.h"
#include "timeutil.h"

namespace dbutils {

struct SqlBytes {
  std::string data;
  friend bool operator==(const SqlBytes&, const SqlBytes&) = default;
};

using SqlRaw = std::variant<std::monostate, SqlBytes, std::string, bool, int8_t, int16_t, int32_t, int64_t,
                            uint8_t, uint16_t, uint32_t, uint64_t, float, double, utils::Time>;

class SqlValue {
 public:
  SqlValue() = default;
  template <class T>
    requires std::is_constructible_v<SqlRaw, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, SqlValue>)
  SqlValue(T&& v) : value(std::forward<T>(v)) {}

  const SqlRaw& Value() const { return value; }
  bool IsNull() const { return std::holds_alternative<std::monostate>(value); }

  std::string AsString(const std::string& def) const;
  int64_t AsInt64(int64_t def) const;
  int64_t AsInt(int64_t def) const { return AsInt64(def); }
  int32_t AsInt32(int32_t def) const { return static_cast<int32_t>(AsInt64(def)); }
  uint8_t AsByte(uint8_t def) const { return static_cast<uint8_t>(AsInt64(def)); }
  double AsFloat64(double def) const;
  float AsFloat32(float def) const { return static_cast<float>(AsFloat64(def)); }
  utils::Time AsDateTime(const utils::Time& def) const;
  bool AsBool(bool def) const;
  // One byte 0/1 as a boolean, other bytes as text, the rest as held
  // (NULL as an empty std::any).
  std::any AsVar() const;
  // Bytes unchanged; else the text GetStrValue makes ("" for NULL and for
  // unsigned integers and booleans).
  std::string AsBytes() const;

  SqlRaw value;
};

using SqlRow = std::vector<SqlValue>;

// The current row of rows, one value per column; an error when there is no
// current row.
std::pair<SqlRow, utils::Error> GetRowValues(const Rows& rows);
SqlValue ToSqlValue(const DbValue& v);

// The type name that "UNKONW:%s" and "unkown type:%v" lines show.
std::string SqlRawTypeName(const SqlRaw& v);

namespace assign_detail {

// The first column named exactly name, or -1.
int FindColumn(const std::vector<std::string>& cols, std::string_view name);
void WriteUnknownType(const std::string& typeName);

template <class M, class U>
void Put(M& m, U v) {
  if constexpr (!std::is_same_v<typename utils::reflect::Unatomic<M>::type, M>) m.store(std::move(v));
  else m = std::move(v);
}

// Stores the converted value; false for a kind that is not taken.
template <class M>
bool Store(M& m, const SqlValue& v) {
  using U = typename utils::reflect::Unatomic<M>::type;
  constexpr utils::FieldKind k = utils::FieldKindOf<U>::value;
  if constexpr (k == utils::FieldKind::Int8 || k == utils::FieldKind::Int16 || k == utils::FieldKind::Int64 ||
                k == utils::FieldKind::Uint32) {
    Put(m, static_cast<U>(v.AsInt64(0)));
  } else if constexpr (k == utils::FieldKind::Float32 || k == utils::FieldKind::Float64) {
    Put(m, static_cast<U>(v.AsFloat64(0)));
  } else if constexpr (k == utils::FieldKind::String) {
    Put(m, v.AsString(""));
  } else if constexpr (k == utils::FieldKind::Time) {
    Put(m, v.AsDateTime(utils::Time{}));
  } else {
    return false;
  }
  return true;
}

}  // namespace assign_detail

// obj must be a non-null pointer to a reflected record, else the error
// "obj必须为结构体指针" and nothing changes. Public fields only; a field
// without a column stays as it is; a NULL column sets 0, "" or the zero
// time. Fields of other kinds (bool, int32, other unsigned, lists, ...) stay
// and write "unkown type:<type>" as an ordinary line. A matched column beyond the
// row's length is a caller error (Panic).
template <class P>
utils::Error AssignObjFromRec(P obj, const SqlRow& row, const std::vector<std::string>& cols) {
  if constexpr (!std::is_pointer_v<P>) {
    return utils::Error("obj必须为结构体指针");
  } else {
    using R = std::remove_pointer_t<P>;
    if constexpr (std::is_const_v<R> || !utils::Reflected<R>) {
      return utils::Error("obj必须为结构体指针");
    } else {
      if (obj == nullptr) return utils::Error("obj必须为结构体指针");
      utils::ForEachField(*obj, [&](const auto& d, auto& m) {
        if (!d.isPublic) return;
        std::string name = d.Tag("field");
        if (name.empty()) name = d.Tag("id");
        if (name.empty()) name = std::string(d.name);
        int i = assign_detail::FindColumn(cols, name);
        if (i < 0) return;
        if (static_cast<size_t>(i) >= row.size())
          throw utils::Panic::Format("column %s beyond the row (%d values)", name, row.size());
        if (!assign_detail::Store(m, row[static_cast<size_t>(i)]))
          assign_detail::WriteUnknownType(utils::reflect::TypeName(typeid(std::remove_cvref_t<decltype(m)>)));
      });
      return {};
    }
  }
}

}  // namespace dbutils
