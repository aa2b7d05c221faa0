/*
 * Formats table headers and rows as text lines, each built whole in memory before it goes to the
 * stream the caller owns.
 */
#include "databackup.h"

#include <cctype>

#include "jsonbuilder.h"

namespace dbutils {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can be where char is signed.
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

}  // namespace

void DataBackup::WriteTable(std::string_view table, std::string_view keyFields,
                            const std::vector<std::string>& cols) {
  std::string line(table);
  line += ',';
  line += Lower(keyFields);
  line += "\r\n";
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i > 0) line += ',';
    line += Lower(cols[i]);
  }
  line += "\r\n";
  w << line;
}

void DataBackup::WriteRow(const SqlRow& row) {
  std::string line = "[";
  for (size_t i = 0; i < row.size(); ++i) {
    if (i > 0) line += ',';
    line += utils::ToJSONValString(row[i].AsVar());
  }
  line += "]\r\n";
  w << line;
}

}  // namespace dbutils
