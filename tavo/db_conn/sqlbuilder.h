// SQLBuilder: appends keywords, names, raw fragments and value literals to
// one text, and remembers in Whereflag (1 = a WHERE clause is written)
// whether conditions join with " WHERE " or " AND ". It only makes text.
//
// Names, tables and joins are written verbatim and never quoted: they come
// from code, or as backquoted identifiers made by the caller. Values enter
// only as ToSQLVal literals (sqlval.h) or, in BeginWith/Contain, escaped by
// EscapeSQLStr. AddAny, Condi, AddFmt, WriteSqlValues and Reset write text
// the caller made.
//
// Value arguments take any type (texts as text, nullptr or an empty std::any
// as absent). The pair writers (Values, EqualValues, Set, SetFieldValues,
// WriteSqlValues) throw Panic("kv Pairs 长度必须是双数") on an odd count,
// having written nothing of the pairs.
//
// MakeAddFieldSQL: "ALTER TABLE t ADD COLUMN c type[ NULL ][ DEFAULT d][ AFTER a];".
//
// Thread rule: a builder belongs to one task at a time and has no lock.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "fmt.h"
#include "sqlval.h"

namespace dbutils {

class SQLBuilder {
 public:
  template <class... A>
  SQLBuilder& SelectFields(const A&... names) {
    sb_ += "SELECT ";
    return FieldsList({std::string_view(names)...});
  }
  template <class... A>
  SQLBuilder& SelectDistinctFields(const A&... names) {
    sb_ += "SELECT DISTINCT ";
    return FieldsList({std::string_view(names)...});
  }
  template <class... A>
  SQLBuilder& Fields(const A&... names) {
    return FieldsList({std::string_view(names)...});
  }
  SQLBuilder& FieldsList(const std::vector<std::string_view>& names);
  template <class... A>
  SQLBuilder& SelecFieldsPrefix(std::string_view prefix, const A&... items) {
    sb_ += "SELECT ";
    return FieldsPrefixList(prefix, {std::string_view(items)...});
  }
  template <class... A>
  SQLBuilder& FieldsPrefix(std::string_view prefix, const A&... items) {
    return FieldsPrefixList(prefix, {std::string_view(items)...});
  }
  SQLBuilder& FieldsPrefixList(std::string_view prefix, const std::vector<std::string_view>& items);

  SQLBuilder& Select() { return AddAny("SELECT "); }
  SQLBuilder& From(std::string_view table) { return AddAny(" FROM ").AddAny(table); }
  SQLBuilder& Comma() { return AddAny(", "); }
  SQLBuilder& LeftJoin(std::string_view join) { return AddAny(" LEFT JOIN ").AddAny(join); }
  SQLBuilder& Delete(std::string_view table) { return AddAny("DELETE FROM ").AddAny(table).AddAny(" "); }
  SQLBuilder& Update(std::string_view table) { return AddAny("UPDATE ").AddAny(table).AddAny(" "); }
  template <class... A>
  SQLBuilder& Set(const A&... items) {
    sb_ += "SET ";
    return ValuesList(",", "=", {ToAnyValue(items)...});
  }
  template <class... A>
  SQLBuilder& SetFieldValues(const A&... items) {
    return ValuesList(",", "=", {ToAnyValue(items)...});
  }

  SQLBuilder& Where() {
    Whereflag = 1;
    return AddAny(" WHERE ");
  }
  // With Whereflag 1: calls cb (when given) and writes nothing.
  SQLBuilder& CheckWhere(const std::function<void()>& cb = nullptr);
  SQLBuilder& CheckWhereAnd();
  // " AND " unless the text is empty.
  SQLBuilder& CheckAnd() { return sb_.empty() ? *this : AddAny(" AND "); }
  SQLBuilder& GBegin() {
    groupLevel_++;
    return AddAny("(");
  }
  SQLBuilder& GEnd() {
    groupLevel_--;
    return AddAny(")");
  }
  SQLBuilder& And() { return AddAny(" AND "); }
  SQLBuilder& Or() { return AddAny(" OR "); }
  SQLBuilder& Not() { return AddAny(" NOT "); }

  // field=literal; field IS NULL for an absent value.
  template <class V>
  SQLBuilder& Equal(std::string_view field, const V& v) {
    return EqualAnyValue(field, ToAnyValue(v));
  }
  template <class V>
  SQLBuilder& AndEqual(std::string_view field, const V& v) {
    return And().Equal(field, v);
  }
  SQLBuilder& EqualAny() { return AddAny(" 1=1 "); }
  SQLBuilder& IsNull(std::string_view field) { return AddAny(field).AddAny(" IS NULL"); }
  SQLBuilder& EqualNull(std::string_view field) { return AddAny(field).AddAny(" is null"); }
  SQLBuilder& IsNullOrEmpty(std::string_view field);
  template <class V>
  SQLBuilder& NotEqual(std::string_view field, const V& v) {
    std::any a = ToAnyValue(v);
    if (!a.has_value()) return AddAny(field).AddAny(" IS NOT NULL");
    return Compare(field, "<>", a);
  }
  template <class V>
  SQLBuilder& Gt(std::string_view field, const V& v) {
    return Compare(field, ">", ToAnyValue(v));
  }
  template <class V>
  SQLBuilder& GtEq(std::string_view field, const V& v) {
    return Compare(field, ">=", ToAnyValue(v));
  }
  template <class V>
  SQLBuilder& Lt(std::string_view field, const V& v) {
    return Compare(field, "<", ToAnyValue(v));
  }
  template <class V>
  SQLBuilder& LtEq(std::string_view field, const V& v) {
    return Compare(field, "<=", ToAnyValue(v));
  }
  template <class L, class H>
  SQLBuilder& Between(std::string_view field, const L& low, const H& high) {
    AddAny(field).AddAny(" BETWEEN ").AddAny(ToSQLVal(ToAnyValue(low)));
    return AddAny(" AND ").AddAny(ToSQLVal(ToAnyValue(high)));
  }
  template <class... V>
  SQLBuilder& EqualFieldMultiOr(std::string_view field, const V&... values) {
    bool first = true;
    ((first ? void(first = false) : void(Or()), Equal(field, values)), ...);
    return *this;
  }
  // One comparison per piece of text split at sep; the piece "%NULL%"
  // compares with "is null".
  SQLBuilder& EqualFieldMultiOrStr(std::string_view field, std::string_view text, std::string_view sep);
  template <class V, class... F>
  SQLBuilder& EqualMultiOr(const V& v, const F&... fields) {
    return MultiOr("=", ToSQLVal(ToAnyValue(v)), {std::string_view(fields)...});
  }
  template <class V, class... F>
  SQLBuilder& LikeOr(const V& v, const F&... fields) {
    return MultiOr(" like ", ToSQLVal(ToAnyValue(v)), {std::string_view(fields)...});
  }
  // % and _ in text keep their LIKE meaning.
  SQLBuilder& BeginWith(std::string_view field, std::string_view text);
  SQLBuilder& Contain(std::string_view field, std::string_view text);

  template <class... A>
  SQLBuilder& EqualValues(const A&... items) {
    return ValuesList(" AND ", "=", {ToAnyValue(items)...});
  }
  // name, value, ... pairs; a pair whose name is no text is skipped.
  template <class... A>
  SQLBuilder& Values(std::string_view sep, std::string_view op, const A&... items) {
    return ValuesList(sep, op, {ToAnyValue(items)...});
  }
  SQLBuilder& ValuesList(std::string_view sep, std::string_view op, const std::vector<std::any>& items);
  // name, value, ... pairs of SQL text, both written verbatim.
  template <class... A>
  SQLBuilder& WriteSqlValues(std::string_view sep, std::string_view op, const A&... texts) {
    return WriteSqlValuesList(sep, op, {std::string_view(texts)...});
  }
  SQLBuilder& WriteSqlValuesList(std::string_view sep, std::string_view op,
                                 const std::vector<std::string_view>& texts);

  SQLBuilder& OrderBy() { return AddAny(" ORDER BY "); }
  SQLBuilder& Ascend(std::string_view field) { return AddAny(" ").AddAny(field).AddAny(" "); }
  SQLBuilder& Desc(std::string_view field) { return AddAny(field).AddAny(" DESC"); }
  SQLBuilder& Limit(int64_t offset, int64_t count);

  SQLBuilder& AddAny(std::string_view text) {
    sb_ += text;
    return *this;
  }
  SQLBuilder& Condi(std::string_view text) { return AddAny(text); }
  template <class... A>
  SQLBuilder& AddFmt(std::string_view format, const A&... args) {
    return AddAny(utils::Sprintf(format, args...));
  }
  // The other builder's text; neither Whereflag changes.
  SQLBuilder& Add(const SQLBuilder& other) { return AddAny(other.sb_); }
  // Whereflag becomes 1 when text holds "where" in any case, else 0.
  SQLBuilder& Reset(std::string_view text);

  size_t Len() const { return sb_.size(); }
  const std::string& String() const { return sb_; }
  int64_t GroupLevel() const { return groupLevel_; }

  int64_t Whereflag = 0;

 private:
  SQLBuilder& EqualAnyValue(std::string_view field, const std::any& v);
  SQLBuilder& Compare(std::string_view field, std::string_view op, const std::any& v);
  SQLBuilder& MultiOr(std::string_view op, const std::string& literal, const std::vector<std::string_view>& fields);

  std::string sb_;
  int64_t groupLevel_ = 0;
};

using SQLBuilderPtr = std::shared_ptr<SQLBuilder>;
SQLBuilderPtr NewSQLBuilder();

std::string MakeAddFieldSQL(std::string_view table, std::string_view column, std::string_view columnType,
                            std::string_view def, bool nullable, std::string_view after);

}  // namespace dbutils
