// The statement lexer of the SQL-text pass: recognises the few statement
// shapes the planner merges (one-row INSERT/REPLACE of literals, keyed
// UPDATE, single-table UPDATE/DELETE) and takes their parts apart. Anything
// else is not understood and runs as written. Pure functions over the text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tollgate::sqltext {

inline constexpr size_t npos = std::string_view::npos;

char Lower(char c);
bool IStartsWith(std::string_view s, size_t at, std::string_view prefix);

struct InsertText {
  std::string table;       // normalised, as TableAt gives it
  std::string_view head;   // up to the row, "INSERT INTO t (a,b) VALUES"
  std::string_view row;    // "(1,'x')"
  std::string_view tail;   // "", or " ON DUPLICATE KEY UPDATE ..."
};
// INSERT or REPLACE of one row of literals into one table, as
// RecUpdateUpbuilder writes them; nullopt for anything else.
std::optional<InsertText> ParseInsert(std::string_view s);

// The table of an UPDATE or DELETE of one table without parentheses (so no
// subquery); nullopt for anything else.
std::optional<std::string> ParseTableWrite(std::string_view s);

// An UPDATE of one table that sets columns to literals for one key value,
// as RecUpdateUpbuilder writes it: "UPDATE t SET a=1,b='x' WHERE k='key'".
struct KeyedUpdate {
  std::string table;            // normalised, as TableAt gives it
  std::string_view tableText;   // as written
  std::vector<std::string_view> cols;
  std::vector<std::string_view> vals;
  std::string_view keyCol;
  std::string_view key;         // the key literal, quotes included
  std::string shape;            // table, columns and key column as written
};
std::optional<KeyedUpdate> ParseKeyedUpdate(std::string_view s);

// A DELETE of one table for one key value: "DELETE FROM t WHERE k='key'".
struct KeyedDelete {
  std::string table;       // normalised, as TableAt gives it
  std::string_view keyCol;
  std::string_view key;    // the key literal, quotes included
};
std::optional<KeyedDelete> ParseKeyedDelete(std::string_view s);

// The key literal names exactly one text the way every collation reads it
// alike: printable ASCII without quotes, backslashes or trailing blanks.
bool PlainKeyLiteral(std::string_view lit);
// The key literal with ASCII letters in lower case.
std::string FoldedKey(std::string_view lit);
// A name as written in a column list: without backquotes, lower case.
std::string ColumnName(std::string_view raw);
// The field at index idx of a row of literals "(a,'b',...)"; empty when
// there is none.
std::string_view RowField(std::string_view row, size_t idx);
// The place of key in the column list of an upsert whose tail sets every
// other column to its VALUES(): rows of one key may then be folded into
// the last one. npos otherwise.
size_t UpsertKeyAt(const InsertText& ins, const std::string& key);

}  // namespace tollgate::sqltext
