/*
 * Turns std::any values into SQL literals and assembles INSERT, UPDATE and DELETE statements and
 * WHERE conditions from a map of field names to values. The setters fill valsMap through
 * SetAnyValue, and the Build methods read it, so values must be set before a statement is built.
 * BuildInsert, BuildUpdate and BuildDelete first call BeforeBuildFunc, which receives the builder
 * itself. Literals are written by AppendSQLVal, unless OnConvertSQLValueFunc reports that a value
 * is SQL text already. Table names, field names and their prefix and suffix go into the text
 * verbatim.
 */
#include "sqlval.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "anyvalue.h"
#include "error.h"
#include "strutil.h"
#include "timeutil.h"
#include "utf8.h"

namespace dbutils {

namespace {

// Writes s as a single-quoted literal. One scan looks for a quote or backslash and also notes
// whether the text is pure ASCII, so ValidUTF8 runs only for texts with high bytes. Whatever fails
// these tests goes through EscapeSQLStr.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '\'';
  // Most texts need no change: no quote, no backslash, valid UTF-8.
  bool plain = true, ascii = true;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\'' || c == '\\') {
      plain = false;
      break;
    }
    ascii = ascii && c < 0x80;
  }
  if (plain && (ascii || utils::ValidUTF8(s))) out += s;
  else out += utils::EscapeSQLStr(s);
  out += '\'';
}

// The longest int64_t, -9223372036854775808, takes 20 characters, so 24 bytes suffice. to_chars
// writes no terminating zero, hence the append up to r.ptr.
void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// "%f": fixed point, six digits after the point.
void AppendFixed(std::string& out, double v) {
  if (std::isnan(v) || std::isinf(v)) {
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "%f", v);
    out.append(buf, static_cast<size_t>(n));
    return;
  }
  // The largest double has 309 digits before the point; with sign, point and six decimals that
  // makes 317 characters, which fits.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  out.append(buf, r.ptr);
}

void AppendSQLVal(std::string& out, const std::any& v) {
  if (!v.has_value()) {
    out += "NULL";
    return;
  }
  const auto& t = v.type();
  if (t == typeid(std::string)) return AppendQuoted(out, *std::any_cast<std::string>(&v));
  if (t == typeid(int64_t)) return AppendInt(out, *std::any_cast<int64_t>(&v));
  // int64_t may be long or long long depending on the platform, and typeid tells these apart, so
  // both are tested.
  if (t == typeid(long long)) return AppendInt(out, *std::any_cast<long long>(&v));
  if (t == typeid(int8_t)) return AppendInt(out, *std::any_cast<int8_t>(&v));
  if (t == typeid(int32_t) || t == typeid(int16_t)) {
    out += '\'';
    AppendInt(out, t == typeid(int32_t) ? *std::any_cast<int32_t>(&v) : *std::any_cast<int16_t>(&v));
    out += '\'';
    return;
  }
  if (t == typeid(bool)) {
    out += *std::any_cast<bool>(&v) ? '1' : '0';
    return;
  }
  if (t == typeid(double)) return AppendFixed(out, *std::any_cast<double>(&v));
  if (t == typeid(float)) return AppendFixed(out, *std::any_cast<float>(&v));
  if (t == typeid(utils::Time)) {
    out += '\'';
    out += std::any_cast<utils::Time>(&v)->Format("2006-01-02 15:04:05");
    out += '\'';
    return;
  }
  if (t == typeid(std::string_view)) return AppendQuoted(out, *std::any_cast<std::string_view>(&v));
  if (t == typeid(const char*)) {
    const char* p = *std::any_cast<const char*>(&v);
    // A null pointer becomes the empty literal '', not NULL; only an any without a value gives
    // NULL.
    return AppendQuoted(out, p ? p : "");
  }
  AppendQuoted(out, AnyDefaultText(v));
}

}  // namespace

// The bare text of a value, without quotes or escaping. An absent value gives empty text, so
// callers that need NULL must test for it first.
std::string AnyDefaultText(const std::any& v) {
  if (!v.has_value()) return {};
  if (const auto* s = std::any_cast<std::string>(&v)) return *s;
  if (const auto* t = std::any_cast<utils::Time>(&v)) return t->String();
  if (const auto* b = std::any_cast<std::vector<uint8_t>>(&v)) return std::string(b->begin(), b->end());
  if (const auto* k = std::any_cast<utils::Key>(&v)) return k->String();
  return utils::AnyText(v);
}

std::string ToSQLVal(const std::any& v) {
  std::string out;
  AppendSQLVal(out, v);
  return out;
}

std::vector<std::string> SplitKeyFields(std::string_view keys) {
  // A single ';' anywhere makes it the separator, and commas then belong to the names: "a,b" gives
  // a and b, but "a,b;c" gives "a,b" and c. Empty pieces are kept, so empty input yields one empty
  // name, which WhereOf skips.
  char sep = keys.find(';') != std::string_view::npos ? ';' : ',';
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = keys.find(sep, start);
    out.emplace_back(keys.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

namespace {

// Ends the list with ';' so that its last name is terminated like the others: "a;b" is stored as
// "a;b;", and an empty list as ";".
std::string IgnoreList(std::string_view list) {
  std::string s(list);
  if (s.empty() || s.back() != ';') s += ';';
  return s;
}

bool InIgnoreList(const std::string& list, const std::string& field) {
  // An empty list, stored as ";", ignores no field.
  if (list.size() <= 1) return false;
  std::string k = field;
  k += ';';
  return list.find(k) != std::string::npos;
}

}  // namespace

void RecUpdateUpbuilder::SetIgnoreUpdateFields(std::string_view list) { ignoreUpFields = IgnoreList(list); }
void RecUpdateUpbuilder::SetIgnoreInsertFields(std::string_view list) { ingoreInsertFields = IgnoreList(list); }

void RecUpdateUpbuilder::SetAnyValue(std::string field, std::any value, bool nowRule) {
  // The callback runs before "$now$" is replaced, so it sees the marker and not the time.
  if (OnSetValue) OnSetValue(field, value);
  if (nowRule) {
    if (const auto* s = std::any_cast<std::string>(&value); s && *s == "$now$") value = utils::Now();
  }
  // Setting a field again replaces its earlier value.
  valsMap[std::move(field)] = std::move(value);
}

RecUpdateUpbuilder& RecUpdateUpbuilder::SetValuesList(const std::vector<std::any>& kv) {
  // Checked before the loop, so an odd count stores nothing.
  if (kv.size() % 2 != 0) throw utils::Panic("kv Pairs 长度必须是双数");
  for (size_t i = 0; i < kv.size(); i += 2) {
    // The name must be held as std::string; a pair whose name has another type is skipped together
    // with its value.
    const auto* name = std::any_cast<std::string>(&kv[i]);
    if (!name) continue;
    SetAnyValue(*name, kv[i + 1], false);
  }
  return *this;
}

RecUpdateUpbuilder& RecUpdateUpbuilder::SetFieldsAnsStrValues(const std::vector<std::string>& fields,
                                                              const std::vector<std::string>& values) {
  // Surplus values are ignored; too few throw before anything is stored.
  if (values.size() < fields.size()) throw utils::Panic("values长度必须大于或者等于fields长度");
  for (size_t i = 0; i < fields.size(); i++) SetAnyValue(fields[i], values[i], false);
  return *this;
}

RecUpdateUpbuilder& RecUpdateUpbuilder::SetFieldsAnsStrValuesEx(const std::vector<std::string>& fields,
                                                                const std::vector<std::string>& values,
                                                                const StrFilterFn& filter) {
  if (values.size() < fields.size()) throw utils::Panic("values长度必须大于或者等于fields长度");
  for (size_t i = 0; i < fields.size(); i++) {
    if (fields[i].empty()) continue;
    // The filter works on copies, so the caller's vectors stay as they are. Returning false drops
    // the pair, and empty names never reach the filter.
    std::string f = fields[i], v = values[i];
    if (filter && !filter(f, v)) continue;
    SetAnyValue(std::move(f), std::move(v), false);
  }
  return *this;
}

RecUpdateUpbuilder& RecUpdateUpbuilder::SetFieldsAnsValues(const std::vector<std::string>& fields,
                                                           const std::vector<std::any>& values) {
  if (values.size() < fields.size()) throw utils::Panic("values长度必须大于或者等于fields长度");
  for (size_t i = 0; i < fields.size(); i++) SetAnyValue(fields[i], values[i], false);
  return *this;
}

std::string RecUpdateUpbuilder::FieldSQLV(std::string_view field) const {
  std::string out;
  out.reserve(FieldPrefix.size() + field.size() + FieldSuffix.size());
  out += FieldPrefix;
  out += field;
  out += FieldSuffix;
  return out;
}

// The value through the convert callback: its default text when the callback
// says it is SQL already, else its literal; NULL for none either way.
void RecUpdateUpbuilder::AppendValue(std::string& out, std::string& field, std::any& value) const {
  bool ready = OnConvertSQLValueFunc && OnConvertSQLValueFunc(field, value);
  if (ready && value.has_value()) out += AnyDefaultText(value);
  else AppendSQLVal(out, value);
}

void RecUpdateUpbuilder::AppendAssign(std::string& out, const std::string& field, const std::any& value) const {
  if (!OnConvertSQLValueFunc) {
    out += FieldPrefix;
    out += field;
    out += FieldSuffix;
    out += '=';
    AppendSQLVal(out, value);
    return;
  }
  std::string f = field;
  std::any v = value;
  std::string val;
  // The value is built first because the callback is handed the field name too; the name is
  // written afterwards from the same copy.
  AppendValue(val, f, v);
  out += FieldSQLV(f);
  out += '=';
  out += val;
}

// Joins one condition per key with AND. Empty keys and keys without an entry in valsMap add
// nothing: for keys id and code with only id set to the int64_t 7, and no prefix, suffix or
// callback, the result is id=7. The result is empty when no key matches.
std::string RecUpdateUpbuilder::WhereOf(const std::vector<std::string>& keys) const {
  std::string out;
  bool first = true;
  for (const auto& k : keys) {
    auto it = valsMap.find(k);
    if (k.empty() || it == valsMap.end()) continue;
    if (!first) out += " AND ";
    first = false;
    std::string f = k;
    std::any v = it->second;
    bool ready = OnConvertSQLValueFunc && OnConvertSQLValueFunc(f, v);
    out += FieldSQLV(f);
    // Tested after the callback, so its outcome decides. In SQL a comparison with =NULL is never
    // true, hence IS NULL.
    if (!v.has_value()) {
      out += " IS NULL";
    } else {
      out += '=';
      if (ready) out += AnyDefaultText(v);
      else AppendSQLVal(out, v);
    }
  }
  return out;
}

std::string RecUpdateUpbuilder::BuildWhere(std::string_view keyFields) const {
  return WhereOf(SplitKeyFields(keyFields));
}

std::string RecUpdateUpbuilder::BuildWhereWithAll() const {
  std::string out;
  bool first = true;
  for (const auto& [k, v] : valsMap) {
    if (!first) out += " AND ";
    first = false;
    out += FieldSQLV(k);
    if (!v.has_value()) {
      out += " IS NULL";
    } else {
      out += '=';
      AppendSQLVal(out, v);
    }
  }
  return out;
}

std::string RecUpdateUpbuilder::BuildExists(std::string_view fields, std::string_view table,
                                            std::string_view keyFields) const {
  std::string out = "select ";
  out += fields;
  out += " from ";
  out += table;
  out += " where ";
  out += BuildWhere(keyFields);
  return out;
}

std::string RecUpdateUpbuilder::BuildDelete(std::string_view table, std::string_view keyFields) {
  if (BeforeBuildFunc) BeforeBuildFunc(*this, UpTypeDelete);
  // Without key fields, every stored field becomes a condition.
  std::string where = keyFields.empty() ? BuildWhereWithAll() : BuildWhere(keyFields);
  // An empty condition returns empty text instead of a statement that would delete every row, so
  // callers must expect an empty result.
  if (where.empty()) return {};
  std::string out = "DELETE FROM ";
  out += table;
  out += "  WHERE ";
  out += where;
  return out;
}

// Sets every stored field that is neither a key nor ignored, and uses the keys for the condition.
// With id 7 as int64_t, name "x", key id and no prefix, suffix or callback, the text ends in SET
// name='x' WHERE id=7. Empty text comes back when no key has an entry or no field is left to set.
std::string RecUpdateUpbuilder::BuildUpdate(std::string_view table, std::string_view keyFields) {
  if (BeforeBuildFunc) BeforeBuildFunc(*this, UpTypeUpdate);
  auto keys = SplitKeyFields(keyFields);
  std::string where = WhereOf(keys);
  if (where.empty()) return {};
  std::string out = "UPDATE ";
  out += table;
  out += " SET ";
  // The length up to here shows later whether an assignment was written: it decides the comma and
  // detects an empty SET list.
  size_t head = out.size();
  for (const auto& [k, v] : valsMap) {
    bool isKey = false;
    for (const auto& key : keys) isKey = isKey || key == k;
    if (isKey || InIgnoreList(ignoreUpFields, k)) continue;
    if (out.size() != head) out += ',';
    AppendAssign(out, k, v);
  }
  if (out.size() == head) return {};
  out += " WHERE ";
  out += where;
  return out;
}

std::string RecUpdateUpbuilder::BuildInsert(std::string_view table) {
  if (BeforeBuildFunc) BeforeBuildFunc(*this, UpTypeInsert);
  std::string cols, vals;
  cols.reserve(valsMap.size() * 12);
  vals.reserve(valsMap.size() * 12);
  bool first = true;
  // Names and values grow in the same pass, so the nth column always matches the nth value; a
  // skipped field must be left out of both.
  for (const auto& [k, v] : valsMap) {
    if (InIgnoreList(ingoreInsertFields, k)) continue;
    if (!first) {
      cols += ',';
      vals += ',';
    }
    first = false;
    if (OnConvertSQLValueFunc) {
      std::string f = k;
      std::any val = v;
      AppendValue(vals, f, val);
      cols += FieldSQLV(f);
    } else {
      cols += FieldPrefix;
      cols += k;
      cols += FieldSuffix;
      AppendSQLVal(vals, v);
    }
  }
  std::string out;
  // The fixed parts of the statement add up to exactly 24 characters.
  out.reserve(table.size() + cols.size() + vals.size() + 24);
  out += "INSERT INTO ";
  out += table;
  out += " (";
  out += cols;
  out += ") VALUES(";
  out += vals;
  out += ')';
  return out;
}

RecUpdateUpbuilderPtr NewRecUpdateUpbuilder() { return std::make_shared<RecUpdateUpbuilder>(); }

}  // namespace dbutils
