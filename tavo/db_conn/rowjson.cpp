#include "rowjson.h"

#include "strutil.h"
#include "time_routines.h"

namespace dbutils {

namespace {

const utils::Error& ColumnsLess() {
  static const utils::Error e("columns is less than row");
  return e;
}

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
    if (row.size() > keys.size()) return ColumnsLess();
    CopyRow(target.AppendObject(), row, keys, cb);
  }
  return {};
}

}  // namespace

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
        if constexpr (!std::is_same_v<T, std::monostate>) b.SetValue(fieldName, std::any(x));
      },
      var);
}

}  // namespace dbutils
