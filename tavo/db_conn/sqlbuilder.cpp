/*
 * Builds SQL text piece by piece in sb_, most methods returning the builder so that calls can be
 * chained. Values passed as std::any go through ToSQLVal and the LIKE texts through EscapeSQLStr,
 * while field names, operators, prefixes and ready literals are appended exactly as given, so
 * those must already be valid SQL. Whereflag is the state that ties the condition methods
 * together: it tells CheckWhere and CheckWhereAnd whether a WHERE is already there, and Reset
 * works it out anew from the text it is given.
 */
#include "sqlbuilder.h"

#include <cinttypes>
#include <cstdio>

#include "error.h"
#include "strutil.h"
#include "utf8.h"

namespace dbutils {

namespace {

constexpr std::string_view kBlanks = " \r\n\t";

// Returns a view into s, not a copy, so it lives only as long as the caller's text. Blank or empty
// input gives an empty view.
std::string_view TrimBlanks(std::string_view s) {
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

// Compares at each position, raising ASCII letters to upper case on the fly, so "where" and
// "Where" match too. No copy of the text is made.
bool HasWhere(std::string_view s) {
  static constexpr std::string_view w = "WHERE";
  if (s.size() < w.size()) return false;
  for (size_t i = 0; i + w.size() <= s.size(); i++) {
    size_t j = 0;
    while (j < w.size()) {
      char c = s[i + j];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != w[j]) break;
      j++;
    }
    if (j == w.size()) return true;
  }
  return false;
}

}  // namespace

SQLBuilder& SQLBuilder::FieldsList(const std::vector<std::string_view>& names) {
  for (size_t i = 0; i < names.size(); i++) {
    if (i) sb_ += ',';
    sb_ += names[i];
  }
  return *this;
}

// Each item may itself be a comma list. Prefix "a." with the items "id, name" and "x" gives "a.id,
// a.name, a.x"; blank items and blank pieces are dropped without leaving a comma.
SQLBuilder& SQLBuilder::FieldsPrefixList(std::string_view prefix, const std::vector<std::string_view>& items) {
  bool first = true;
  for (auto item : items) {
    item = TrimBlanks(item);
    if (item.empty()) continue;
    size_t start = 0;
    // After a trailing comma start equals the size; substr allows that and gives an empty piece,
    // which is skipped, and the loop then ends.
    while (start <= item.size()) {
      size_t p = item.find(',', start);
      std::string_view piece =
          TrimBlanks(item.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
      if (!piece.empty()) {
        if (!first) sb_ += ", ";
        first = false;
        sb_ += prefix;
        sb_ += piece;
      }
      if (p == std::string_view::npos) break;
      start = p + 1;
    }
  }
  return *this;
}

// The callback runs only when a WHERE is already present, for the caller to add its own connector.
// Otherwise Where() is called and the callback is not.
SQLBuilder& SQLBuilder::CheckWhere(const std::function<void()>& cb) {
  if (Whereflag == 1) {
    if (cb) cb();
    return *this;
  }
  return Where();
}

SQLBuilder& SQLBuilder::CheckWhereAnd() { return Whereflag == 1 ? And() : Where(); }

SQLBuilder& SQLBuilder::IsNullOrEmpty(std::string_view field) {
  // The parentheses keep the OR together when further conditions are joined with AND, which binds
  // tighter.
  return AddAny("(").AddAny(field).AddAny(" IS NULL OR ").AddAny(field).AddAny("='')");
}

SQLBuilder& SQLBuilder::EqualAnyValue(std::string_view field, const std::any& v) {
  // In SQL a comparison with = NULL is never true, so an empty value needs the IS NULL form.
  if (!v.has_value()) return IsNull(field);
  return Compare(field, "=", v);
}

SQLBuilder& SQLBuilder::Compare(std::string_view field, std::string_view op, const std::any& v) {
  sb_ += field;
  sb_ += op;
  sb_ += ToSQLVal(v);
  return *this;
}

SQLBuilder& SQLBuilder::MultiOr(std::string_view op, const std::string& literal,
                                const std::vector<std::string_view>& fields) {
  for (size_t i = 0; i < fields.size(); i++) {
    if (i) Or();
    sb_ += fields[i];
    sb_ += op;
    sb_ += literal;
  }
  return *this;
}

SQLBuilder& SQLBuilder::EqualFieldMultiOrStr(std::string_view field, std::string_view text, std::string_view sep) {
  std::vector<std::string_view> pieces;
  if (sep.empty()) {
    for (size_t i = 0; i < text.size();) {
      // Steps by whole UTF-8 characters, so that a multi-byte one is not split. The minimum of 1
      // guarantees progress should the decoder report size 0.
      size_t n = utils::DecodeRune(text.data() + i, text.size() - i).size;
      if (n == 0) n = 1;
      pieces.push_back(text.substr(i, n));
      i += n;
    }
  } else {
    size_t start = 0;
    while (true) {
      size_t p = text.find(sep, start);
      // Empty pieces are kept: "a,,b" split at "," also compares the field with the empty string.
      // An empty text gives one empty piece here, but none when the separator is empty.
      pieces.push_back(text.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
      if (p == std::string_view::npos) break;
      start = p + sep.size();
    }
  }
  for (size_t i = 0; i < pieces.size(); i++) {
    if (i) Or();
    // The piece %NULL% stands for a NULL test. It can match only when a separator is given, as
    // otherwise each piece is a single character.
    if (pieces[i] == "%NULL%") EqualNull(field);
    else Equal(field, pieces[i]);
  }
  return *this;
}

SQLBuilder& SQLBuilder::BeginWith(std::string_view field, std::string_view text) {
  return AddAny(field).AddAny(" LIKE '").AddAny(utils::EscapeSQLStr(text)).AddAny("%'");
}

SQLBuilder& SQLBuilder::Contain(std::string_view field, std::string_view text) {
  return AddAny(field).AddAny(" LIKE '%").AddAny(utils::EscapeSQLStr(text)).AddAny("%'");
}

SQLBuilder& SQLBuilder::ValuesList(std::string_view sep, std::string_view op, const std::vector<std::any>& items) {
  if (items.size() % 2 != 0) throw utils::Panic("kv Pairs 长度必须是双数");
  bool first = true;
  for (size_t i = 0; i < items.size(); i += 2) {
    // The name must be held as a std::string exactly; the pointer form of any_cast gives null for
    // other types, such as a const char*, and the pair is left out. This is why the separator
    // depends on first and not on i.
    const auto* name = std::any_cast<std::string>(&items[i]);
    if (!name) continue;
    if (!first) sb_ += sep;
    first = false;
    sb_ += *name;
    sb_ += op;
    sb_ += ToSQLVal(items[i + 1]);
  }
  return *this;
}

SQLBuilder& SQLBuilder::WriteSqlValuesList(std::string_view sep, std::string_view op,
                                           const std::vector<std::string_view>& texts) {
  // Checked before anything is appended, so the builder is unchanged when this throws. It also
  // keeps texts[i + 1] in range.
  if (texts.size() % 2 != 0) throw utils::Panic("kv Pairs 长度必须是双数");
  for (size_t i = 0; i < texts.size(); i += 2) {
    if (i) sb_ += sep;
    sb_ += texts[i];
    sb_ += op;
    sb_ += texts[i + 1];
  }
  return *this;
}

SQLBuilder& SQLBuilder::Limit(int64_t offset, int64_t count) {
  // Two numbers of up to 20 characters and 10 of fixed text make 50 at most, so the text is never
  // cut and n is the true length.
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, " LIMIT %" PRId64 ", %" PRId64 " ", offset, count);
  sb_.append(buf, static_cast<size_t>(n));
  return *this;
}

SQLBuilder& SQLBuilder::Reset(std::string_view text) {
  sb_.assign(text);
  // The flag must follow the new text: if it stayed from the old one, the next CheckWhereAnd could
  // write AND without a WHERE, or a second WHERE.
  Whereflag = !text.empty() && HasWhere(text) ? 1 : 0;
  return *this;
}

SQLBuilderPtr NewSQLBuilder() { return std::make_shared<SQLBuilder>(); }

// The default is written unquoted, so a text default must bring its own quotes. Table "t", column
// "c", type "INT", default "0" and after "b" give ALTER TABLE t ADD COLUMN c INT DEFAULT 0 AFTER
// b; when nullable is false.
std::string MakeAddFieldSQL(std::string_view table, std::string_view column, std::string_view columnType,
                            std::string_view def, bool nullable, std::string_view after) {
  std::string out = "ALTER TABLE ";
  out += table;
  out += " ADD COLUMN ";
  out += column;
  out += ' ';
  out += columnType;
  if (nullable) out += " NULL ";
  if (!def.empty()) {
    out += " DEFAULT ";
    out += def;
  }
  if (!after.empty()) {
    out += " AFTER ";
    out += after;
  }
  out += ';';
  return out;
}

}  // namespace dbutils
