// The planner of the SQL-text pass: which queued texts it merges into
// multi-row statements or coalesces into one joined UPDATE, and in which
// order it runs them. Pure: the facts it needs from the database come
// through the callbacks.
//
// INSERT and REPLACE texts of one table with the same column list and the
// same ON DUPLICATE KEY UPDATE tail (or none) are merged into one multi-row
// statement, at most maxRows rows and maxBytes bytes. A text may move ahead
// of texts of other tables only: the texts of one table keep their order,
// an UPDATE or DELETE of a table closes the open group of that table, and
// any text not understood (subqueries, functions, comments, several tables)
// closes every group and runs alone. Texts that are no INSERT, REPLACE,
// UPDATE or DELETE run outside the transaction.
//
// UPDATE texts that set columns to literals for one key value ("UPDATE t
// SET a=1,b='x' WHERE k='key'", the key a plain ASCII text) are coalesced
// the same way, per table and list of columns: each key keeps the values of
// its last text, and the group runs at the place of its first text as one
// UPDATE joined to a temporary table of the target's column types that
// holds one row per key (a group of one key runs its last text). Only keys
// that keyFits accepts join a group of several keys: the staged key must
// compare with the column exactly as the text's WHERE does. Two spellings
// of a key that differ only in letter case end the group.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tollgate {

inline constexpr size_t kSqlMergeMaxRows = 1000;
inline constexpr size_t kSqlMergeMaxBytes = 512 * 1024;

// One statement of a pass: a text, or several texts merged into one.
struct SqlTextStatement {
  std::string sql;
  std::vector<int> texts;  // indexes of the texts it stands for, in order
  bool inTrans = true;     // false: runs outside the pass's transaction
  // Run first, in the same transaction; a failure of any counts as the
  // statement's.
  std::vector<std::string> setup;
  int unit = -1;  // the unit of its text (PushSqlTextUnit), or -1
};

// The column of a table's only unique key (normalised table name as the
// planner gives it), or "" when it has none or several, or several columns.
using SoleKeyFn = std::function<std::string(const std::string& table)>;

// True when the key literal (quotes included) of a keyed UPDATE, stored in
// a staging column of the type of table.keyCol, compares with that column
// exactly as the literal itself does: a text column (char/varchar) the
// literal fits unchanged. False for numeric columns and unknown tables.
using KeyFitsFn = std::function<bool(const std::string& table, std::string_view keyCol, std::string_view keyLiteral)>;

// The statements a pass runs for these texts, in the order it runs them.
// unitOf (when given) holds each text's unit, or -1: the texts of a unit
// are neither merged nor moved. With soleKeyOf, merged upserts whose tail
// sets every other column to VALUES() keep one row per value of that key:
// the last one, in the place of the first. Without keyFits no group of
// several keys is staged: such updates run as written.
std::vector<SqlTextStatement> PlanSqlTexts(const std::vector<std::string>& texts,
                                           size_t maxRows = kSqlMergeMaxRows,
                                           size_t maxBytes = kSqlMergeMaxBytes,
                                           const std::vector<int>* unitOf = nullptr,
                                           const SoleKeyFn* soleKeyOf = nullptr,
                                           const KeyFitsFn* keyFits = nullptr);

}  // namespace tollgate
