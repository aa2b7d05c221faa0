/*
 * Converts SQL rows to JSON by two routes and copies object members into an update builder. The
 * tree route sets members on a SuperValue through SetMember, with an optional callback that can
 * rename, change or skip a cell; the text route appends straight to a string through PutValue.
 * Both take their keys from KeysOf, match cells to columns by position and leave null cells out. A
 * row may be shorter than the column list but not longer. The text route reports failure with
 * false and puts the string back to its former length.
 */
#include "rowjson.h"

#include <algorithm>
#include <cmath>

#include "jsonescape.h"
#include "numtext.h"
#include "strutil.h"
#include "time_routines.h"

namespace dbutils {

namespace {

const utils::Error& ColumnsLess() {
  // Built once on first use and handed out by reference; callers return a copy of it.
  static const utils::Error e("columns is less than row");
  return e;
}

std::vector<std::string> KeysOf(const std::vector<std::string>& cols) {
  std::vector<std::string> keys;
  keys.reserve(cols.size());
  // Lowering can make two columns equal: "ID" and "id" both become "id".
  for (const auto& c : cols) keys.push_back(LowerCaseColumnNames ? utils::UnicodeLower(c) : c);
  return keys;
}

// A null sets nothing, so its member is absent rather than null. A single byte of value 0 or 1
// becomes a boolean, while the character "1" (byte 49) stays text.
void SetMember(const wrapper::SuperValue& target, std::string_view key, const SqlValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::remove_cvref_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
        } else if constexpr (std::is_same_v<T, SqlBytes>) {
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
  for (size_t i = 0; i < row.size(); i++) {
    if (!cb) {
      SetMember(target, keys[i], row[i]);
      continue;
    }
    // The callback may change key and value, so it gets copies; keys is shared by the rows that
    // follow.
    std::string key = keys[i];
    SqlValue v = row[i];
    bool skip = false;
    cb(target, key, v, row, skip);
    if (!skip) SetMember(target, key, v);
  }
}

utils::Error CopyRows(const wrapper::SuperValue& target, const std::vector<SqlRow>& rows,
                      const std::vector<std::string>& cols, const TPreProcessRecCB& cb) {
  if (rows.empty()) return {};
  if (rows[0].size() > cols.size()) return ColumnsLess();
  auto keys = KeysOf(cols);
  for (const auto& row : rows) {
    // Tested before AppendObject, so a row that is too long adds no object, but the rows before it
    // stay in target.
    if (row.size() > keys.size()) return ColumnsLess();
    CopyRow(target.AppendObject(), row, keys, cb);
  }
  return {};
}

// Grows out to the worst escaped length plus two quotes, writes in place, then cuts it back to the
// real end. The pointer is taken after the resize, because growing may move the buffer.
void PutJsonText(std::string& out, std::string_view s) {
  const size_t at = out.size();
  out.resize(at + JexCommonLib::MaxEscapedSize(s.size()) + 2);
  char* p = out.data() + at;
  *p++ = '"';
  p = JexCommonLib::EscapeJsonTo(p, s.data(), s.size(), true);
  *p++ = '"';
  out.resize(static_cast<size_t>(p - out.data()));
}

void PutInt(std::string& out, int64_t v) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters.
  char buf[24];
  out.append(buf, static_cast<size_t>(jexsvalue::PutIntText(buf, v) - buf));
}

// One value as SetMember stores it and the compact writer writes it; false
// for a float that is not finite (the tree keeps those as words of its own).
bool PutValue(std::string& out, const SqlValue& v) {
  return std::visit(
      [&](const auto& x) {
        using T = std::remove_cvref_t<decltype(x)>;
        // A null matches no branch: it writes nothing and still returns true, so the caller has to
        // skip nulls before it writes the key.
        if constexpr (std::is_same_v<T, SqlBytes>) {
          if (x.data.size() == 1 && (x.data[0] == 0 || x.data[0] == 1)) out += x.data[0] == 1 ? "true" : "false";
          else PutJsonText(out, x.data);
        } else if constexpr (std::is_same_v<T, std::string>) {
          PutJsonText(out, x);
        } else if constexpr (std::is_same_v<T, utils::Time>) {
          PutJsonText(out, utils::DateTimeString3(x));
        } else if constexpr (std::is_same_v<T, bool>) {
          // Must come before the integral branch, since bool is an integral type too and would be
          // written as a number there.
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
      v.value);
}

}  // namespace

// On false, out is cut back to start, so whatever the caller had in it is kept and no partial
// array remains.
bool AppendRowsAsJsonArray(std::string& out, const std::vector<SqlRow>& rows, const std::vector<std::string>& cols) {
  const size_t start = out.size();
  if (rows.empty()) {
    out += "[]";
    return true;
  }
  const auto keys = KeysOf(cols);
  {
    // Sorts a copy, because keys must stay in column order for the index lookups below. Equal keys
    // are refused, as the text would otherwise carry the same member twice.
    auto sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return false;
  }
  // "key": of every column, escaped once.
  std::vector<std::string> heads;
  heads.reserve(keys.size());
  for (const auto& k : keys) {
    std::string h;
    PutJsonText(h, k);
    h += ':';
    heads.push_back(std::move(h));
  }
  out += '[';
  for (size_t r = 0; r < rows.size(); r++) {
    const SqlRow& row = rows[r];
    if (row.size() > keys.size()) {
      out.resize(start);
      return false;
    }
    if (r) out += ',';
    out += '{';
    bool first = true;
    for (size_t i = 0; i < row.size(); i++) {
      // Commas follow first and not the index, because leading cells may be null: a null in column
      // a and 5 in column b give {"b":5}.
      if (std::holds_alternative<std::monostate>(row[i].value)) continue;
      if (!first) out += ',';
      first = false;
      out += heads[i];
      if (!PutValue(out, row[i])) {
        out.resize(start);
        return false;
      }
    }
    out += '}';
  }
  out += ']';
  return true;
}

utils::Error JsonCopyFromRowsAndColumn2(const wrapper::SuperValue& target, const std::vector<SqlRow>& rows,
                                        const std::vector<std::string>& cols) {
  return CopyRows(target, rows, cols, nullptr);
}

utils::Error JsonCopyFromRowsAndColumnWithCb3(const wrapper::SuperValue& target, const std::vector<SqlRow>& rows,
                                              const std::vector<std::string>& cols, const TPreProcessRecCB& cb) {
  return CopyRows(target, rows, cols, cb);
}

// Fills target itself instead of appending an object to it, and checks the length first, so an
// error leaves target untouched.
utils::Error JsonCopyFromRowAndColumnWithCb3(const wrapper::SuperValue& target, const SqlRow& row,
                                             const std::vector<std::string>& cols, const TPreProcessRecCB& cb) {
  if (row.size() > cols.size()) return ColumnsLess();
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
    // This callback returns skip flag, key and value instead of changing them by reference, so
    // keys and row need no copies here.
    auto [skip, key, v] = cb(target, keys[i], row[i], row);
    if (!skip) SetMember(target, key, v);
  }
  return {};
}

void CheckSetUpdateVal2(RecUpdateUpbuilder& b, const wrapper::SuperValue& rec, const std::string& fieldName,
                        std::string_view memberName) {
  auto var = rec.VarByName(memberName.empty() ? std::string_view(fieldName) : memberName);
  std::visit(
      [&](const auto& x) {
        using T = std::remove_cvref_t<decltype(x)>;
        // The std::any holds the plain type of the value, not the variant. An empty value makes no
        // SetValue call, so that field is not added to the update.
        if constexpr (!std::is_same_v<T, std::monostate>) b.SetValue(fieldName, std::any(x));
      },
      var);
}

}  // namespace dbutils
