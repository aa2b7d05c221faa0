// A row value as the tests compare it: "<null>" for NULL, numbers in their
// shortest text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "dbrows.h"
#include "fmt.h"

namespace testsupport {

inline std::string DbText(const dbutils::DbValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return "<null>";
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* u = std::get_if<uint64_t>(&v)) return std::to_string(*u);
  if (auto* d = std::get_if<double>(&v)) return utils::Sprintf("%g", *d);
  if (auto* f = std::get_if<float>(&v)) return utils::Sprintf("%g", double(*f));
  return "<other>";
}

using TextRows = std::vector<std::vector<std::string>>;

// The rows of a query, each value as its text ("NULL" for NULL).
inline std::pair<TextRows, utils::Error> QueryTexts(dbutils::DBConn& c, std::string_view sql) {
  auto [rows, err] = dbutils::GetRowList(c, sql);
  TextRows out;
  for (const auto& r : rows) {
    std::vector<std::string> row;
    for (const auto& v : r) row.push_back(v.IsNull() ? "NULL" : v.AsString(""));
    out.push_back(std::move(row));
  }
  return {std::move(out), err};
}

}  // namespace testsupport
