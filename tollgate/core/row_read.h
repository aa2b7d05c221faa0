// Reading the columns of a fetched row by position: a missing column or a
// NULL reads as 0, the empty text or the zero time.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include "dbrows.h"
#include "time_routines.h"

namespace tollgate::rowread {

inline const dbutils::SqlValue& Col(const dbutils::SqlRow& row, size_t i) {
  static const dbutils::SqlValue null;
  return i < row.size() ? row[i] : null;
}
inline std::string Text(const dbutils::SqlRow& row, size_t i) { return Col(row, i).AsString(""); }
inline int Int(const dbutils::SqlRow& row, size_t i) { return static_cast<int>(Col(row, i).AsInt64(0)); }
inline double Float(const dbutils::SqlRow& row, size_t i) { return Col(row, i).AsFloat64(0); }
// A DATETIME column, whether the connection parses times or not.
inline utils::Time TimeOf(const dbutils::SqlRow& row, size_t i) {
  const dbutils::SqlValue& v = Col(row, i);
  if (const auto* b = std::get_if<dbutils::SqlBytes>(&v.value)) {
    return utils::TryStrToTime(b->data, utils::Location::Local(), utils::ZeroTime);
  }
  return v.AsDateTime(utils::ZeroTime);
}

}  // namespace tollgate::rowread
