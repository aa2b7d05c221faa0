// DataBackup writes table blocks of the backup text format: a header line
// "table,keyfields" (key list lower-cased), the column names lower-cased and
// joined by ",", one JSON array per row, and an empty line ending the block.
// Every line ends with CR LF. Row values are SqlValue::AsVar written by
// ToJSONValString (NULL null, one byte 0/1 false/true, texts quoted).
// Failures of the stream are not looked at.
//
// Thread rule: one task per writer.
#pragma once
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "sqlvalue.h"

namespace dbutils {

class DataBackup {
 public:
  explicit DataBackup(std::ostream& out) : w(out) {}
  void WriteTable(std::string_view table, std::string_view keyFields, const std::vector<std::string>& cols);
  void WriteRow(const SqlRow& row);
  void EndBlock() { w << "\r\n"; }

  std::ostream& w;
};

}  // namespace dbutils
