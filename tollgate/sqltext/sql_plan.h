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
// closes every group and runs alone.
//
// UPDATE texts that set columns to literals for one key value ("UPDATE t
// SET a=1,b='x' WHERE k='key'", the key a plain ASCII text) are coalesced
// the same way, per table and list of columns: each key keeps the values of
// its last text, and the group runs at the place of its first text as one
// UPDATE joined to a temporary table of the target's column types that
// holds one row per key (a group of one key runs its last text). Only keys
// that keyFits accepts join a group of several keys: the staged key must
// compare with the column exactly as the text's WHERE does. Two spellings
// of one key (letter case in a caseless column) end the group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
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
  // Run first, in the same transaction; a failure of any counts as the
  // statement's.
  std::vector<std::string> setup;
  int unit = -1;  // the unit of its text (PushSqlTextUnit), or -1
};

// The column of a table's only unique key (normalised table name as the
// planner gives it), or "" when it has none or several, or several columns.
using SoleKeyFn = std::function<std::string(const std::string& table)>;

// How a key column's collation compares plain ASCII keys (PlainKeyLiteral).
enum class KeyCompare {
  kUnknown,   // anything may be equal (language rules, i=j, ...): never folded
  kExact,     // byte for byte: binary and *_bin collations
  kCaseless,  // ASCII letters without case and nothing more
};
// The comparison of a collation by name: kExact for "binary" and *_bin,
// kCaseless for a few general and Unicode ones checked against the server,
// kUnknown for any other.
KeyCompare KeyCompareOf(std::string_view collation);

// What the pass reads of a key column: its length in characters (0 for a
// column that is not char/varchar) and how it compares.
struct KeyColumn {
  int64_t length = 0;
  KeyCompare compare = KeyCompare::kUnknown;
};

// The key literal as that column takes it, such that two keys name one row
// exactly when these are equal: a plain literal that fits unchanged, lower
// case for a caseless column. nullopt for anything else.
std::optional<std::string> ExactKey(std::string_view keyLiteral, const KeyColumn& column);

// ExactKey of the key literal (quotes included) of an upsert or keyed UPDATE
// for the column table.keyCol; nullopt for numeric columns, unknown tables
// and collations, and keys the column would change. Only such keys are
// folded, staged or told apart from the table's other keys.
using KeyFitsFn = std::function<std::optional<std::string>(const std::string& table, std::string_view keyCol,
                                                           std::string_view keyLiteral)>;

// The statements a pass runs for these texts, in the order it runs them.
// unitOf (when given) holds each text's unit, or -1: the texts of a unit
// are neither merged nor moved. With soleKeyOf and keyFits, merged upserts
// whose tail sets every other column to VALUES() keep one row per key that
// keyFits accepts: the last one, in the place of the first; from a key it
// does not accept on, the rows stay as they are, in order. Without keyFits
// nothing is folded and no group of several keys is staged.
std::vector<SqlTextStatement> PlanSqlTexts(const std::vector<std::string>& texts,
                                           size_t maxRows = kSqlMergeMaxRows,
                                           size_t maxBytes = kSqlMergeMaxBytes,
                                           const std::vector<int>* unitOf = nullptr,
                                           const SoleKeyFn* soleKeyOf = nullptr,
                                           const KeyFitsFn* keyFits = nullptr);

}  // namespace tollgate
