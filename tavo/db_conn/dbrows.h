// Row readers, batch execution, insert-or-update and table checks on a
// DBConn. Every statement goes through DBConn::Query / DBConn::Exec, so it
// follows the connection's route (pool or open transaction), its hooks and
// its slot's description.
//
// Readers run one query (arguments bound, never written into the text) and
// hand back its rows as SqlRow lists; results are fully fetched before a
// callback runs, so a row callback may run statements on the same
// connection. Executors take finished statement texts without arguments.
//
// Table and column names that these operations write into their own texts
// (existence checks, GetColumnsByTable, "$rep_table$") are written
// unchanged: callers pass names they built, or backquoted identifiers when a
// name comes from a request (QuoteIdent).
//
// Errors of the client are returned unchanged; nothing is logged here.
//
// Thread rule: as DBConn, one task at a time per connection.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "dbconn.h"
#include "writer.h"
#include "error.h"
#include "sqlval.h"
#include "sqlvalue.h"
#include "timeutil.h"

namespace dbutils {

using SqlRowList = std::vector<SqlRow>;
using ColumnNames = std::vector<std::string>;

// `name` with backquotes, an inner backquote doubled.
std::string QuoteIdent(std::string_view name);

// All rows; on a failed query none and the error.
std::pair<SqlRowList, utils::Error> GetRowList(DBConn& c, std::string_view sql, const SqlArgs& args = {});
std::tuple<SqlRowList, ColumnNames, utils::Error> GetRowListWithColumns(DBConn& c, std::string_view sql,
                                                                        const SqlArgs& args = {});
// As GetRowListWithColumns for a text query read row by row from the server:
// at most maxRows rows are kept, *total gets the number of rows of the result.
std::tuple<SqlRowList, ColumnNames, utils::Error> GetRowListWithColumnsUpTo(DBConn& c, std::string_view sql,
                                                                            size_t maxRows, size_t* total);
// The first row; none and no error without rows.
std::pair<std::optional<SqlRow>, utils::Error> GetFirstRow(DBConn& c, std::string_view sql,
                                                           const SqlArgs& args = {});
// Without rows none, no columns and no error.
std::tuple<std::optional<SqlRow>, ColumnNames, utils::Error> GetFirstRowWithColumns(DBConn& c,
                                                                                    std::string_view sql,
                                                                                    const SqlArgs& args = {});
std::pair<std::optional<SqlValue>, utils::Error> GetFirstVal(DBConn& c, std::string_view sql,
                                                             const SqlArgs& args = {});
// The default for no rows and for any failure.
std::string GetFirstValAsStr(DBConn& c, const std::string& def, std::string_view sql, const SqlArgs& args = {});
int64_t GetFirstValAsInt64(DBConn& c, int64_t def, std::string_view sql, const SqlArgs& args = {});
// Column idx of every row; an error when idx is not below the column count.
std::pair<std::vector<SqlValue>, utils::Error> GetColumnIdxVals(DBConn& c, size_t idx, std::string_view sql,
                                                                const SqlArgs& args = {});
// The one column of every row; a NULL, a value that does not convert or a
// result of more than one column ends the list with an error.
std::pair<std::vector<std::string>, utils::Error> GetFirstColAsStringList(DBConn& c, std::string_view sql,
                                                                          const SqlArgs& args = {});
std::pair<std::vector<utils::Time>, utils::Error> GetFirstColAsTimeList(DBConn& c, std::string_view sql,
                                                                        const SqlArgs& args = {});
std::pair<std::vector<int64_t>, utils::Error> GetFirstColAsInt64List(DBConn& c, std::string_view sql,
                                                                     const SqlArgs& args = {});
// 0 and the error on failure.
std::pair<int64_t, utils::Error> GetRowCount(DBConn& c, std::string_view sql, const SqlArgs& args = {});
std::pair<ColumnNames, utils::Error> GetColumns(DBConn& c, std::string_view sql, const SqlArgs& args = {});
// From "select * from <table> where 1=0".
std::pair<ColumnNames, utils::Error> GetColumnsByTable(DBConn& c, std::string_view table);

// Called for each row with the row (none when it could not be read) and the
// error of reading it; false ends the walk.
using RangeRowFn = std::function<bool(const std::optional<SqlRow>& row, const utils::Error& err)>;
// Called with the row's position, the row, the column names and no error.
using RangeRowExFn =
    std::function<bool(int64_t idx, const SqlRow& row, const ColumnNames& cols, const utils::Error& err)>;
// Both return the number of callbacks made (the one returning false
// included); a failed query gives 0 and the error without a callback.
std::pair<int64_t, utils::Error> RangeRows(DBConn& c, const RangeRowFn& fn, std::string_view sql,
                                           const SqlArgs& args = {});
std::pair<int64_t, utils::Error> RangeRowsEx(DBConn& c, const RangeRowExFn& fn, std::string_view sql,
                                             const SqlArgs& args = {});

// Each text trimmed of blanks, CR, LF and tabs (empty ones skipped) and run
// with ExecSql. The sum of rows affected, "" and no error; on the first
// failure -1, the trimmed text and the error (earlier statements stay done).
std::tuple<int64_t, std::string, utils::Error> ExecuteBatchSQL(Writer& w, const std::vector<std::string>& sqls);
// The same in a transaction of its own: rolled back on failure, else
// committed (a failing BeginTrans leaves the statements outside one).
std::tuple<int64_t, std::string, utils::Error> ExecuteBatchSQLWithTrans(Writer& w,
                                                                        const std::vector<std::string>& sqls);
// Given the statement's position in sqls (empty texts counted), its trimmed
// text and the error; false stops the run.
using BatchFailFn = std::function<bool(int idx, const std::string& sql, const utils::Error& err)>;
// The sum of rows affected by the statements that succeeded; failures go to
// fn (passed over without one).
int64_t ExecuteBatchSQLEx(Writer& w, const BatchFailFn& fn, const std::vector<std::string>& sqls);
// The script split at every sep (quotes not understood), then ExecuteBatchSQL.
std::tuple<int64_t, std::string, utils::Error> ExecSqlsWithSpliter(Writer& w, std::string_view script,
                                                                   std::string_view sep);

// Given the step (from 0), the count of the previous step and the rows of the
// last query (none before the first); returns a kind (0 statement, other
// query) and the next text, "" to end.
using NextSQLFn =
    std::function<std::pair<int, std::string>(int step, int64_t count, const std::optional<SqlRowList>& rows)>;
// The count of the last step, the last text run and no error; on a failure
// -1, the failing text and the error.
std::tuple<int64_t, std::string, utils::Error> ExecuteNextSQL(Writer& w, const NextSQLFn& fn);

// The operation (1 updated, 2 inserted, 0 none), the rows affected, the last
// text and an error. Without any key value nothing runs: 0, 0, "" and
// "需要指定更新主键的值". Check and write are two statements, atomic only
// inside the caller's transaction.
std::tuple<int, int64_t, std::string, utils::Error> ExecuteUpOrInsertByDBEx(Writer& w, RecUpdateUpbuilder& b,
                                                                            std::string_view keyFields,
                                                                            std::string_view table);
std::tuple<int64_t, std::string, utils::Error> ExecuteUpOrInsertByDB(Writer& w, RecUpdateUpbuilder& b,
                                                                     std::string_view keyFields,
                                                                     std::string_view table);
// With the builder's KeyFields and Uptablename.
std::tuple<int64_t, std::string, utils::Error> ExecuteUpOrInsertByRecUp(Writer& w, RecUpdateUpbuilder& b);

// 1 and no error when the table can be read, else 0 and the error.
std::pair<int, utils::Error> CheckTableIsExists(DBConn& c, std::string_view table);
// Creates a missing table: "$rep_table$" in the script becomes the table
// name, the script is split at ";" and run. A server out of reach gives its
// error and runs nothing; MySQL error 1050 (created meanwhile) counts as
// success. The failing text and its error, or "" and none.
std::pair<std::string, utils::Error> CheckCreateTable2(Writer& w, std::string_view table, std::string_view script);
utils::Error CheckCreateTable(Writer& w, std::string_view table, std::string_view script);
utils::Error CheckTableFieldIsExists(DBConn& c, std::string_view table, std::string_view column);
// Existing column or server out of reach: "" and the check's error; else the
// script split at ";" is run.
std::pair<std::string, utils::Error> CheckCreateTableField(Writer& w, std::string_view table,
                                                           std::string_view column, std::string_view script);
// Else MakeAddFieldSQL's statement is run; its text and error on failure.
std::pair<std::string, utils::Error> CheckCreateTableField2(Writer& w, std::string_view table,
                                                            std::string_view column, std::string_view columnType,
                                                            std::string_view def, bool nullable,
                                                            std::string_view after);

}  // namespace dbutils
