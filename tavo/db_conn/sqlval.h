// SQL literals and the record statement builder.
//
// ToSQLVal is the one formatter of SQL literals: NULL for an empty value,
// 1/0 for booleans, floats as "%f", 8- and 64-bit signed integers bare,
// 16- and 32-bit signed integers quoted ('5'), a Time as its own-zone
// 'YYYY-MM-DD hh:mm:ss', texts quoted with ' and \ doubled (invalid UTF-8
// becomes U+FFFD), every other value (unsigned integers, bytes, ...) as its
// default text quoted and escaped like a text. Pass int64_t for a bare number.
//
// RecUpdateUpbuilder collects the values of one record (an empty std::any is
// a NULL) and writes complete INSERT, UPDATE, DELETE and WHERE texts from
// them. Field names are written FieldPrefix + name + FieldSuffix, table
// names as given: neither is quoted or checked, so both must come from code,
// never from a request. Columns follow the map's order (sorted by name).
//
// Thread rule: a builder belongs to one task at a time and has no lock.
// ToSQLVal keeps no state.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace dbutils {

std::string ToSQLVal(const std::any& v);
// The default text form of a value (%v): texts as they are, numbers in
// decimal, booleans true/false, a Time by Time::String; "" for none.
std::string AnyDefaultText(const std::any& v);

// A value as the builders store it: texts of every form as std::string,
// nullptr as none, a std::any as it is.
template <class T>
std::any ToAnyValue(const T& v) {
  if constexpr (std::is_same_v<T, std::any>) return v;
  else if constexpr (std::is_same_v<T, std::nullptr_t>) return std::any();
  else if constexpr (std::is_convertible_v<const T&, std::string_view>) return std::string(std::string_view(v));
  else return std::any(v);
}

inline constexpr int UpTypeUpdate = 1;
inline constexpr int UpTypeInsert = 2;
inline constexpr int UpTypeDelete = 3;

// A key field list split on ";" when it holds one, else on ",".
std::vector<std::string> SplitKeyFields(std::string_view keys);

class RecUpdateUpbuilder {
 public:
  using BeforeBuildFn = std::function<bool(RecUpdateUpbuilder& b, int upType)>;
  using SetValueFn = std::function<void(std::string& field, std::any& value)>;
  // True: the value is ready SQL text, written by its default text form.
  using ConvertFn = std::function<bool(std::string& field, std::any& value)>;
  using StrFilterFn = std::function<bool(std::string& field, std::string& value)>;

  std::string KeyFields;
  std::string Uptablename;
  std::string ignoreUpFields;
  std::string ingoreInsertFields;
  std::string FieldPrefix;
  std::string FieldSuffix;
  std::map<std::string, std::any> valsMap;
  BeforeBuildFn BeforeBuildFunc;
  SetValueFn OnSetValue;
  ConvertFn OnConvertSQLValueFunc;

  void Clear() { valsMap.clear(); }
  int Count() const { return static_cast<int>(valsMap.size()); }
  // ";" appended unless already there ("" becomes ";").
  void SetIgnoreUpdateFields(std::string_view list);
  void SetIgnoreInsertFields(std::string_view list);

  // OnSetValue, then the text "$now$" becomes the current local time.
  template <class T>
  void SetValue(std::string field, const T& value) {
    SetAnyValue(std::move(field), ToAnyValue(value), true);
  }
  // Pairs name, value, ...; a pair whose name is no text is skipped; no
  // "$now$" rule. Throws Panic("kv Pairs 长度必须是双数") on an odd count.
  template <class... A>
  RecUpdateUpbuilder& SetValues(const A&... kv) {
    return SetValuesList({ToAnyValue(kv)...});
  }
  RecUpdateUpbuilder& SetValuesList(const std::vector<std::any>& kv);
  // Fewer values than fields: Panic("values长度必须大于或者等于fields长度").
  RecUpdateUpbuilder& SetFieldsAnsStrValues(const std::vector<std::string>& fields,
                                            const std::vector<std::string>& values);
  // Skips empty names and pairs the filter answers false for.
  RecUpdateUpbuilder& SetFieldsAnsStrValuesEx(const std::vector<std::string>& fields,
                                              const std::vector<std::string>& values,
                                              const StrFilterFn& filter = nullptr);
  RecUpdateUpbuilder& SetFieldsAnsValues(const std::vector<std::string>& fields,
                                         const std::vector<std::any>& values);
  RecUpdateUpbuilder& Remove(const std::string& field) {
    valsMap.erase(field);
    return *this;
  }

  std::string FieldSQLV(std::string_view field) const;
  // Conditions joined by " AND ": keys without an entry are left out.
  std::string BuildWhere(std::string_view keyFields) const;
  std::string BuildWhereWithAll() const;
  std::string BuildExists(std::string_view fields, std::string_view table, std::string_view keyFields) const;
  // The next three give "" when there is nothing to update or no condition.
  std::string BuildDelete(std::string_view table, std::string_view keyFields);
  std::string BuildUpdate(std::string_view table, std::string_view keyFields);
  std::string BuildUpdateEx() { return BuildUpdate(Uptablename, KeyFields); }
  std::string BuildInsert(std::string_view table);

 private:
  void SetAnyValue(std::string field, std::any value, bool nowRule);
  std::string WhereOf(const std::vector<std::string>& keys) const;
  // Appends name=value through the convert callback.
  void AppendAssign(std::string& out, const std::string& field, const std::any& value) const;
  void AppendValue(std::string& out, std::string& field, std::any& value) const;
};

using RecUpdateUpbuilderPtr = std::shared_ptr<RecUpdateUpbuilder>;
RecUpdateUpbuilderPtr NewRecUpdateUpbuilder();

}  // namespace dbutils
