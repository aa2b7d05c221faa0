// Rows as JSON objects: one object per row, one member per column keyed by
// the column name in lower case (names are lowered once per result set).
// NULL columns are left out; a one-byte 0/1 byte string is a boolean, other
// bytes a text, a Time the text DateTimeString3 makes ("" for the zero
// time), the rest as SuperValue::SetKeyValue stores it. A later column of
// the same key replaces an earlier one.
//
// The copies fail with "columns is less than row" (writing nothing) when a
// row has more values than there are column names.
//
// CheckSetUpdateVal2 copies one member of a request record into a
// RecUpdateUpbuilder through its SetValue.
//
// Thread rule: the target belongs to the calling task; no shared state
// (LowerCaseColumnNames is a constant).
#pragma once

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "dbconn.h"
#include "error.h"
#include "sqlval.h"
#include "sqlvalue.h"
#include "supervalue.h"

namespace dbutils {

inline constexpr bool LowerCaseColumnNames = true;

// May rename the key, change the value or set skip to leave the column out.
using TPreProcessRecCB = std::function<void(const wrapper::SuperValue& target, std::string& key, SqlValue& value,
                                            const SqlRow& row, bool& skip)>;
// Returns (skip, key, value) replacing those it was given.
using TPreProcessRecCB2 = std::function<std::tuple<bool, std::string, SqlValue>(
    const wrapper::SuperValue& target, const std::string& key, const SqlValue& value, const SqlRow& row)>;

utils::Error JsonCopyFromRowsAndColumn2(const wrapper::SuperValue& target, const std::vector<SqlRow>& rows,
                                        const std::vector<std::string>& cols);
utils::Error JsonCopyFromRowsAndColumnWithCb3(const wrapper::SuperValue& target, const std::vector<SqlRow>& rows,
                                              const std::vector<std::string>& cols, const TPreProcessRecCB& cb);
utils::Error JsonCopyFromRowAndColumnWithCb3(const wrapper::SuperValue& target, const SqlRow& row,
                                             const std::vector<std::string>& cols, const TPreProcessRecCB& cb);
utils::Error JsonCopyFromRowAndColumnWithCb2(const wrapper::SuperValue& target, const SqlRow& row,
                                             const std::vector<std::string>& cols, const TPreProcessRecCB2& cb);

// The rows appended to out in one pass as the compact JSON array that
// JsonCopyFromRowsAndColumn2 would fill, written as the value tree's compact
// writer with every character beyond ASCII escaped (SuperValue::AsJSONBytes
// (true)) writes it: the same bytes, without the tree. False, with out as it
// was, where the copy would not be plain: two columns of the same key, a row
// longer than the column names, a float that is not finite.
bool AppendRowsAsJsonArray(std::string& out, const std::vector<SqlRow>& rows, const std::vector<std::string>& cols);
// The same for a fetched result, walked from where it stands to its end;
// false also for a result without columns. Rewind the result to read it
// again after false.
bool AppendRowsAsJsonArray(std::string& out, Rows& rows);

// The rows of a query run on c (its arguments bound, as Query does), appended
// to out as the JSON array AppendRowsAsJsonArray writes for them; each row is
// written as it comes from the server, so nothing but out and one row grows
// with the result. On a failure out is as it was. Where that copy would not
// be plain (two columns of the same key, a float that is not finite) out
// stays as it was and the rows come back as GetRowListWithColumns gives them,
// for the tree.
struct JsonArrayRows {
  size_t count = 0;      // rows of the result
  bool written = false;  // out holds them
  std::vector<SqlRow> rows;
  std::vector<std::string> cols;
};
std::pair<JsonArrayRows, utils::Error> QueryRowsAsJsonArray(DBConn& c, std::string_view sql, std::string& out,
                                                            const SqlArgs& args = {});

// The member memberName (fieldName when empty) of rec, when it has a value,
// stored under fieldName with b.SetValue.
void CheckSetUpdateVal2(RecUpdateUpbuilder& b, const wrapper::SuperValue& rec, const std::string& fieldName,
                        std::string_view memberName);

}  // namespace dbutils
