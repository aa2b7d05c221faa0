// The rows of a query: the whole result fetched at once (Rows), or one row
// of a text result read in place (RawRow), and their columns.
//
// Thread rule: a result belongs to the task that asked for it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "timeutil.h"

namespace dbutils {

class DBPool;

// A column value as fetched: NULL, bytes, integers, floats or a time.
using DbValue = std::variant<std::monostate, std::string, int64_t, uint64_t, float, double, utils::Time>;

struct ColumnInfo {
  std::string name;
  int type = 0;           // enum_field_types of the client
  bool isUnsigned = false;
  bool isBinary = false;  // binary character set (bytes, not text)
};

// The whole result of one query, fetched at once; the caller reads it row by
// row and closes it.
class Rows {
 public:
  const std::vector<ColumnInfo>& Columns() const { return cols_; }
  // Moves to the next row; false after the last.
  bool Next();
  // Column i of the current row (NULL for a position out of range).
  const DbValue& Value(size_t i) const;
  const std::vector<DbValue>& Row() const;
  size_t RowCount() const { return rows_.size(); }
  // Back before the first row.
  void Rewind() {
    cur_ = 0;
    started_ = false;
  }
  void Close();

 private:
  friend class DBPool;
  std::vector<ColumnInfo> cols_;
  std::vector<std::vector<DbValue>> rows_;
  size_t cur_ = 0;
  bool started_ = false;
};
using RowsPtr = std::unique_ptr<Rows>;

// One row of a text result as the server sent it, read in place: valid only
// during the call it is handed to.
class RawRow {
 public:
  size_t Size() const { return n_; }
  bool IsNull(size_t i) const { return vals_[i] == nullptr; }
  std::string_view Text(size_t i) const { return {vals_[i], lens_[i]}; }
  // Whether Value(i) is read from the text as a time (parseTime and a date
  // or time-stamp column).
  bool IsTime(size_t i) const { return timeCols_ != nullptr && (*timeCols_)[i]; }
  // Column i as Query gives it.
  DbValue Value(size_t i) const;

 private:
  friend class DBPool;
  const char* const* vals_ = nullptr;
  const unsigned long* lens_ = nullptr;
  size_t n_ = 0;
  const std::vector<bool>* timeCols_ = nullptr;
  const utils::Location* loc_ = nullptr;
};

}  // namespace dbutils
