/*
 * Turns fetched SQL rows into JSON along two paths that are meant to agree. The copy functions
 * fill a value tree through CopyRow and SetMember, optionally letting a callback adjust each
 * column. The append functions write the same members straight into a string through KeyHeads,
 * PutRow and PutValue, which follow the rules of SetMember, so a change to how one path treats a
 * type has to be made in the other too. A direct writer that meets something it cannot write
 * plainly cuts the string back to its starting length and returns false. QueryRowsAsJsonArray then
 * falls back to handing out rows for the tree.
 */
#include "rowjson.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "dbrows.h"
#include "jsonescape.h"
#include "numtext.h"
#include "strutil.h"
#include "time_routines.h"

namespace dbutils {

namespace {

const utils::Error& ColumnsLess() {
  static const utils::Error e("columns is less than row");
  return e;
}

// The result keeps column order, so keys[i] belongs to row[i]. Lowering can make different names
// equal: "ID" and "Id" both become "id".
std::vector<std::string> KeysOf(const std::vector<std::string>& cols) {
  std::vector<std::string> keys;
  keys.reserve(cols.size());
  for (const auto& c : cols) keys.push_back(LowerCaseColumnNames ? utils::UnicodeLower(c) : c);
  return keys;
}

void SetMember(const wrapper::SuperValue& target, std::string_view key, const SqlValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::remove_cvref_t<decltype(x)>;
        // A NULL stores nothing, so the key is absent from the object rather than present with a
        // null.
        if constexpr (std::is_same_v<T, std::monostate>) {
        } else if constexpr (std::is_same_v<T, SqlBytes>) {
          // The test is on the byte value, not on a digit: the byte 0x01 becomes true, while the
          // character "1" (0x31) stays the text "1". PutText repeats this test for the direct
          // writers.
          if (x.data.size() == 1 && (x.data[0] == 0 || x.data[0] == 1)) target.SetKeyValue(key, x.data[0] == 1);
          else target.SetKeyValue(key, x.data);
        } else if constexpr (std::is_same_v<T, utils::Time>) {
          target.SetKeyValue(key, utils::DateTimeString3(x));
        } else {
          target.SetKeyValue(key, x);
        }
      },
      v.value);
}

// One row with keys already lowered.
void CopyRow(const wrapper::SuperValue& target, const SqlRow& row, const std::vector<std::string>& keys,
             const TPreProcessRecCB& cb) {
  // Indexes keys without a check, so callers first make sure that the row is no longer than the
  // keys. A shorter row just leaves the last columns out.
  for (size_t i = 0; i < row.size(); i++) {
    if (!cb) {
      SetMember(target, keys[i], row[i]);
      continue;
    }
    // The callback gets its own copies of key and value: keys is shared by the rows of the result,
    // and a rename made in place would carry over to the next row. The row it sees holds the
    // unchanged values.
    std::string key = keys[i];
    SqlValue v = row[i];
    bool skip = false;
    cb(target, key, v, row, skip);
    if (!skip) SetMember(target, key, v);
  }
}

utils::Error CopyRows(const wrapper::SuperValue& target, const std::vector<SqlRow>& rows,
                      const std::vector<std::string>& cols, const TPreProcessRecCB& cb) {
  // With no rows the column names are not looked at, and the target gets nothing.
  if (rows.empty()) return {};
  if (rows[0].size() > cols.size()) return ColumnsLess();
  auto keys = KeysOf(cols);
  for (const auto& row : rows) {
    if (row.size() > keys.size()) return ColumnsLess();
    CopyRow(target.AppendObject(), row, keys, cb);
  }
  return {};
}

void PutJsonText(std::string& out, std::string_view s) {
  // Escaped into a small scratch buffer and appended, so that the reply
  // only grows by what is written (no zero-filled room, no shrinking); a
  // long text goes straight into the reply rather than keep a large scratch
  // buffer alive on the thread.
  constexpr size_t kScratch = 64 * 1024;
  // Worst-case room for the escaped text plus the two quotes, because EscapeJsonTo writes through
  // a bare pointer and cannot grow the buffer.
  const size_t room = JexCommonLib::MaxEscapedSize(s.size()) + 2;
  thread_local std::string scratch;
  std::string* buf = &scratch;
  size_t at = 0;
  if (room > kScratch) {
    buf = &out;
    // Kept as an offset because the resize may move the storage; the write pointer is taken only
    // afterwards. For the same reason s must not point into out.
    at = out.size();
    out.resize(at + room);
  } else if (scratch.size() < kScratch) {
    scratch.resize(kScratch);
  }
  char* p = buf->data() + at;
  *p++ = '"';
  p = JexCommonLib::EscapeJsonTo(p, s.data(), s.size(), true);
  *p++ = '"';
  // The length really written, quotes included. The direct case trims the unused worst-case room
  // off out; the scratch case appends just these bytes and keeps the scratch at full size for the
  // next call.
  const size_t n = static_cast<size_t>(p - (buf->data() + at));
  if (buf == &out) out.resize(at + n);
  else out.append(scratch.data(), n);
}

void PutInt(std::string& out, int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so 24 are enough.
  char buf[24];
  out.append(buf, static_cast<size_t>(jexsvalue::PutIntText(buf, v) - buf));
}

void PutText(std::string& out, std::string_view s, bool bytes) {
  if (bytes && s.size() == 1 && (s[0] == 0 || s[0] == 1)) out += s[0] == 1 ? "true" : "false";
  else PutJsonText(out, s);
}

// One value as SetMember stores it and the compact writer writes it (a
// fetched text is a byte string, as ToSqlValue makes it); false for a float
// that is not finite (the tree keeps those as words of its own).
template <class V>
bool PutValue(std::string& out, const V& v) {
  // A NULL matches no branch and would write nothing after its key, so callers must leave NULL
  // columns out before calling.
  return std::visit(
      [&](const auto& x) {
        using T = std::remove_cvref_t<decltype(x)>;
        if constexpr (std::is_same_v<T, SqlBytes>) {
          PutText(out, x.data, true);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // The same C++ type means two things here: in a DbValue a string is fetched bytes and
          // may be a 0/1 boolean, while in an SqlValue it is text and is always quoted.
          PutText(out, x, std::is_same_v<V, DbValue>);
        } else if constexpr (std::is_same_v<T, utils::Time>) {
          PutJsonText(out, utils::DateTimeString3(x));
        } else if constexpr (std::is_same_v<T, bool>) {
          // Has to stand before the integral branch, since bool is an integral type too and would
          // be written as 1 or 0.
          out += x ? "true" : "false";
        } else if constexpr (std::is_floating_point_v<T>) {
          const double d = static_cast<double>(x);
          if (!std::isfinite(d)) return false;
          char buf[jexsvalue::kMaxFloatText];
          out.append(buf, static_cast<size_t>(jexsvalue::PutFloatText(buf, d) - buf));
        } else if constexpr (std::is_integral_v<T>) {
          PutInt(out, static_cast<int64_t>(x));
        }
        return true;
      },
      v);
}

bool IsNull(const SqlValue& v) { return std::holds_alternative<std::monostate>(v.value); }
bool IsNull(const DbValue& v) { return std::holds_alternative<std::monostate>(v); }
// Raw and IsNull give PutRow one way to read both row types: an SqlValue wraps its variant in a
// member, a DbValue is the variant itself.
const SqlRaw& Raw(const SqlValue& v) { return v.value; }
const DbValue& Raw(const DbValue& v) { return v; }

// "key": of every column, escaped once; none when two columns give the
// same key.
std::optional<std::vector<std::string>> KeyHeads(const std::vector<std::string>& cols) {
  const auto keys = KeysOf(cols);
  // Sorting a copy brings equal keys side by side for adjacent_find, while keys stays in column
  // order for the heads. Duplicates are refused because the tree keeps one member per key, whereas
  // writing straight through would put both into the object.
  auto sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return std::nullopt;
  std::vector<std::string> heads;
  heads.reserve(keys.size());
  for (const auto& k : keys) {
    // A column "Name" gives the head "name": with quotes and colon, ready to be put before each of
    // its values.
    std::string h;
    PutJsonText(h, k);
    h += ':';
    heads.push_back(std::move(h));
  }
  return heads;
}

// Appends one row object; false when the row is longer than the heads or a
// value cannot be written plainly.
template <class Row>
bool PutRow(std::string& out, const Row& row, const std::vector<std::string>& heads) {
  // On false the text may already hold part of a row, such as an opening brace or a key without
  // its value. The caller must cut out back to where it started.
  if (row.size() > heads.size()) return false;
  out += '{';
  bool first = true;
  for (size_t i = 0; i < row.size(); i++) {
    // The comma depends on first and not on i, because skipped NULLs leave gaps: for columns a, b,
    // c with a NULL, the row gives {"b":1,"c":2} without a leading comma.
    if (IsNull(row[i])) continue;
    if (!first) out += ',';
    first = false;
    out += heads[i];
    if (!PutValue(out, Raw(row[i]))) return false;
  }
  out += '}';
  return true;
}

}  // namespace

bool AppendRowsAsJsonArray(std::string& out, const std::vector<SqlRow>& rows, const std::vector<std::string>& cols) {
  // Tested before the keys, so an empty result succeeds as "[]" even when two columns share a key.
  if (rows.empty()) {
    out += "[]";
    return true;
  }
  const auto heads = KeyHeads(cols);
  if (!heads) return false;
  const size_t start = out.size();
  out += '[';
  for (size_t r = 0; r < rows.size(); r++) {
    if (r) out += ',';
    if (!PutRow(out, rows[r], *heads)) {
      out.resize(start);
      return false;
    }
  }
  out += ']';
  return true;
}

bool AppendRowsAsJsonArray(std::string& out, Rows& rows) {
  std::vector<std::string> cols;
  cols.reserve(rows.Columns().size());
  for (const auto& c : rows.Columns()) cols.push_back(c.name);
  if (cols.empty()) return false;
  const auto heads = KeyHeads(cols);
  if (!heads) return false;
  // Room for the whole text: every key once per row, the texts' bytes and
  // a margin for numbers, quotes and escapes.
  size_t room = 2;
  for (const auto& h : *heads) room += h.size() * rows.RowCount();
  while (rows.Next()) {
    for (const auto& v : rows.Row()) {
      const auto* t = std::get_if<std::string>(&v);
      // A text of 100 bytes counts as 100 + 25 + 24 = 149. This is only an estimate for reserve:
      // if escapes need more, the string grows as usual.
      room += (t ? t->size() + t->size() / 4 : 0) + 24;
    }
  }
  // The measuring loop has used up the rows; without this the loop below would find none and write
  // an empty array.
  rows.Rewind();
  const size_t start = out.size();
  out.reserve(start + room);
  out += '[';
  bool first = true;
  while (rows.Next()) {
    if (!first) out += ',';
    first = false;
    // Stricter than the overload for a vector of rows, which also takes rows shorter than the
    // column list.
    if (rows.Row().size() != cols.size() || !PutRow(out, rows.Row(), *heads)) {
      out.resize(start);
      return false;
    }
  }
  out += ']';
  return true;
}

std::pair<JsonArrayRows, utils::Error> QueryRowsAsJsonArray(DBConn& c, std::string_view sql, std::string& out,
                                                            const SqlArgs& args) {
  JsonArrayRows got;
  std::optional<std::vector<std::string>> heads;
  const size_t start = out.size();
  bool declined = false;
  // Decides the mode for the whole result before the first row: with distinct keys the rows are
  // written into out, otherwise written stays false and the row handlers collect them in got.rows.
  auto onCols = [&](const std::vector<ColumnInfo>& cols) {
    for (const auto& col : cols) got.cols.push_back(col.name);
    heads = KeyHeads(got.cols);
    if (heads) {
      got.written = true;
      out += '[';
    }
    return true;
  };
  auto keep = [&](SqlRow row) {
    got.rows.push_back(std::move(row));
    return true;
  };
  auto onRaw = [&](const RawRow& row) {
    if (!got.written) {
      SqlRow kept;
      kept.reserve(row.Size());
      for (size_t i = 0; i < row.Size(); i++) kept.push_back(ToSqlValue(row.Value(i)));
      return keep(std::move(kept));
    }
    // The count doubles as the comma test: it is 0 for the first row only. When rows are collected
    // instead, the count is set at the end from got.rows.
    if (got.count++) out += ',';
    out += '{';
    bool first = true;
    for (size_t i = 0; i < row.Size(); i++) {
      if (row.IsNull(i)) continue;
      if (!first) out += ',';
      first = false;
      out += (*heads)[i];
      // A text protocol value is bytes, or a time read from its text.
      if (row.IsTime(i)) PutValue(out, row.Value(i));
      else PutText(out, row.Text(i), true);
    }
    out += '}';
    return true;
  };
  auto onRow = [&](const std::vector<DbValue>& row) {
    if (!got.written) {
      SqlRow kept;
      kept.reserve(row.size());
      for (const auto& v : row) kept.push_back(ToSqlValue(v));
      return keep(std::move(kept));
    }
    if (got.count++) out += ',';
    if (!PutRow(out, row, *heads)) {
      // Not plain after all (a float that is not finite): read again below.
      declined = true;
      return false;
    }
    return true;
  };
  // Without arguments the rows arrive as raw text and go to onRaw; with arguments they arrive as
  // typed values and go to onRow. Only the typed path can decline on a float.
  utils::Error err = args.empty() ? c.QueryRaw(sql, onCols, onRaw) : c.QueryEach(sql, args, onCols, onRow);
  if (err || declined) {
    out.resize(start);
    if (err) return {JsonArrayRows{}, err};
    // The rows already written are gone from out and were not kept as values, so the statement is
    // run a second time, and the result is whatever the server gives then.
    auto [rows, cols, rerr] = GetRowListWithColumns(c, sql, args);
    if (rerr) return {JsonArrayRows{}, rerr};
    JsonArrayRows again;
    // Taken before rows is moved away on the next line.
    again.count = rows.size();
    again.rows = std::move(rows);
    again.cols = std::move(cols);
    return {std::move(again), utils::Error()};
  }
  // A result with columns but no rows has only the opening bracket so far, and becomes "[]" here.
  if (got.written) out += ']';
  else got.count = got.rows.size();
  return {std::move(got), utils::Error()};
}

utils::Error JsonCopyFromRowsAndColumn2(const wrapper::SuperValue& target, const std::vector<SqlRow>& rows,
                                        const std::vector<std::string>& cols) {
  return CopyRows(target, rows, cols, nullptr);
}

utils::Error JsonCopyFromRowsAndColumnWithCb3(const wrapper::SuperValue& target, const std::vector<SqlRow>& rows,
                                              const std::vector<std::string>& cols, const TPreProcessRecCB& cb) {
  return CopyRows(target, rows, cols, cb);
}

utils::Error JsonCopyFromRowAndColumnWithCb3(const wrapper::SuperValue& target, const SqlRow& row,
                                             const std::vector<std::string>& cols, const TPreProcessRecCB& cb) {
  if (row.size() > cols.size()) return ColumnsLess();
  // The members go into target itself; no object is appended as CopyRows does for each row.
  CopyRow(target, row, KeysOf(cols), cb);
  return {};
}

utils::Error JsonCopyFromRowAndColumnWithCb2(const wrapper::SuperValue& target, const SqlRow& row,
                                             const std::vector<std::string>& cols, const TPreProcessRecCB2& cb) {
  if (row.size() > cols.size()) return ColumnsLess();
  auto keys = KeysOf(cols);
  for (size_t i = 0; i < row.size(); i++) {
    if (!cb) {
      SetMember(target, keys[i], row[i]);
      continue;
    }
    // This callback takes its input as const and returns the replacements, so nothing is copied
    // beforehand. The returned key and value matter only when skip is false.
    auto [skip, key, v] = cb(target, keys[i], row[i], row);
    if (!skip) SetMember(target, key, v);
  }
  return {};
}

void CheckSetUpdateVal2(RecUpdateUpbuilder& b, const wrapper::SuperValue& rec, const std::string& fieldName,
                        std::string_view memberName) {
  // VarByName gives an empty variant when there is no value; the field is then not set, so the
  // update leaves it out instead of clearing it.
  auto var = rec.VarByName(memberName.empty() ? std::string_view(fieldName) : memberName);
  std::visit(
      [&](const auto& x) {
        using T = std::remove_cvref_t<decltype(x)>;
        if constexpr (!std::is_same_v<T, std::monostate>) b.SetValue(fieldName, std::any(x));
      },
      var);
}

}  // namespace dbutils
