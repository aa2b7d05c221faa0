#include "sql_lexer.h"

#include <set>

namespace tollgate::sqltext {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IStartsWith(std::string_view s, size_t at, std::string_view prefix) {
  if (s.size() < at || s.size() - at < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++)
    if (Lower(s[at + i]) != Lower(prefix[i])) return false;
  return true;
}

namespace {

bool IContains(std::string_view s, std::string_view word) {
  for (size_t i = 0; i + word.size() <= s.size(); i++)
    if (IStartsWith(s, i, word)) return true;
  return false;
}

size_t SkipSpaces(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) i++;
  return i;
}

// The index after the literal or quoted name opened at s[i]; npos when it
// does not end. Backslash escapes (the server's default mode, kept by the
// connections) and doubled quotes.
size_t SkipQuoted(std::string_view s, size_t i) {
  const char q = s[i];
  for (size_t j = i + 1; j < s.size(); j++) {
    if (s[j] == '\\' && q != '`') {
      j++;
      continue;
    }
    if (s[j] == q) {
      if (j + 1 < s.size() && s[j + 1] == q) {
        j++;
        continue;
      }
      return j + 1;
    }
  }
  return npos;
}

bool IsQuote(char c) { return c == '\'' || c == '"' || c == '`'; }

// A statement separator or comment outside literals.
bool IsUnsafeAt(std::string_view s, size_t i) {
  const char c = s[i];
  if (c == ';' || c == '#') return true;
  if (i + 1 < s.size() && ((c == '-' && s[i + 1] == '-') || (c == '/' && s[i + 1] == '*'))) return true;
  return false;
}

// Checks s[from..] outside literals: no separator, no comment and, unless
// parens, no parenthesis. False when it is not plain.
bool PlainRest(std::string_view s, size_t from, bool parens) {
  for (size_t i = from; i < s.size(); i++) {
    if (IsQuote(s[i])) {
      i = SkipQuoted(s, i);
      if (i == npos) return false;
      i--;
      continue;
    }
    if (IsUnsafeAt(s, i)) return false;
    if (!parens && (s[i] == '(' || s[i] == ')')) return false;
  }
  return true;
}

bool TableChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c == '.' || c == '`';
}

// The table name at s[i] (plain name characters, backquotes, a schema
// prefix); i moves past it. Empty when there is none. Normalised: lower
// case, no backquotes, no schema, so two spellings of one table compare
// equal (different tables may too, which only stops more merges).
std::string TableAt(std::string_view s, size_t& i) {
  const size_t from = i;
  while (i < s.size() && TableChar(s[i])) i++;
  std::string_view raw = s.substr(from, i - from);
  if (auto dot = raw.rfind('.'); dot != npos) raw.remove_prefix(dot + 1);
  std::string out;
  for (char c : raw)
    if (c != '`') out += Lower(c);
  return out;
}

}  // namespace

// INSERT or REPLACE of one row of literals into one table, as
// RecUpdateUpbuilder writes them; nullopt for anything else.
std::optional<InsertText> ParseInsert(std::string_view s) {
  size_t i = 0;
  bool replace = false;
  if (IStartsWith(s, 0, "INSERT INTO ")) {
    i = 12;
  } else if (IStartsWith(s, 0, "REPLACE INTO ")) {
    i = 13;
    replace = true;
  } else {
    return std::nullopt;
  }
  InsertText out;
  out.table = TableAt(s, i);
  if (out.table.empty()) return std::nullopt;
  i = SkipSpaces(s, i);
  if (i >= s.size() || s[i] != '(') return std::nullopt;
  const size_t colsEnd = s.find(')', i);
  if (colsEnd == npos) return std::nullopt;
  for (size_t k = i + 1; k < colsEnd; k++)
    if (s[k] == '(' || s[k] == '\'' || s[k] == '"' || IsUnsafeAt(s, k)) return std::nullopt;
  i = SkipSpaces(s, colsEnd + 1);
  if (!IStartsWith(s, i, "VALUES")) return std::nullopt;
  i = SkipSpaces(s, i + 6);
  if (i >= s.size() || s[i] != '(') return std::nullopt;
  out.head = s.substr(0, i);
  // The row: literals only (a nested parenthesis may be a function or a
  // subquery reading other tables).
  size_t j = i + 1;
  for (; j < s.size(); j++) {
    if (IsQuote(s[j])) {
      j = SkipQuoted(s, j);
      if (j == npos) return std::nullopt;
      j--;
      continue;
    }
    if (s[j] == ')') break;
    if (s[j] == '(' || IsUnsafeAt(s, j)) return std::nullopt;
  }
  if (j >= s.size()) return std::nullopt;
  out.row = s.substr(i, j + 1 - i);
  out.tail = s.substr(j + 1);
  if (!out.tail.empty()) {
    if (replace || !IStartsWith(out.tail, 0, " ON DUPLICATE KEY UPDATE ")) return std::nullopt;
    if (!PlainRest(out.tail, 0, true) || IContains(out.tail, "select")) return std::nullopt;
  }
  return out;
}

// The table of an UPDATE or DELETE of one table without parentheses (so no
// subquery); nullopt for anything else.
std::optional<std::string> ParseTableWrite(std::string_view s) {
  size_t i = 0;
  bool update = false;
  if (IStartsWith(s, 0, "UPDATE ")) {
    i = 7;
    update = true;
  } else if (IStartsWith(s, 0, "DELETE FROM ")) {
    i = 12;
  } else {
    return std::nullopt;
  }
  std::string table = TableAt(s, i);
  if (table.empty()) return std::nullopt;
  i = SkipSpaces(s, i);
  if (update ? !IStartsWith(s, i, "SET ") : (i < s.size() && !IStartsWith(s, i, "WHERE "))) return std::nullopt;
  if (!PlainRest(s, i, false)) return std::nullopt;
  return table;
}

namespace {

bool ColumnChar(char c) { return TableChar(c) && c != '.'; }

// A literal at s[i]: a quoted text, NULL or a number; the index after it, or
// npos.
size_t SkipLiteral(std::string_view s, size_t i) {
  if (i >= s.size()) return npos;
  if (s[i] == '\'' || s[i] == '"') return SkipQuoted(s, i);
  if (IStartsWith(s, i, "NULL")) return i + 4;
  size_t j = i;
  while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == '-' || s[j] == '+' || s[j] == '.' ||
                          s[j] == 'e' || s[j] == 'E'))
    j++;
  return j == i ? npos : j;
}

}  // namespace

// The key literal must name exactly one text the way every collation reads
// it alike: printable ASCII without quotes, backslashes or trailing blanks.
bool PlainKeyLiteral(std::string_view lit) {
  if (lit.size() < 2 || lit.front() != '\'' || lit.back() != '\'') return false;
  std::string_view in = lit.substr(1, lit.size() - 2);
  if (in.empty() || in.back() == ' ') return false;
  for (char c : in)
    if (c < 0x20 || c > 0x7e || c == '\'' || c == '\\' || c == '"') return false;
  return true;
}

namespace {

// " WHERE k='key'" from s[i] to the end: the key column and the key
// literal (PlainKeyLiteral).
bool KeyedWhere(std::string_view s, size_t i, std::string_view& keyCol, std::string_view& key) {
  if (!IStartsWith(s, i, " WHERE ")) return false;
  i += 7;
  const size_t k0 = i;
  while (i < s.size() && ColumnChar(s[i])) i++;
  if (i == k0 || i >= s.size() || s[i] != '=') return false;
  keyCol = s.substr(k0, i - k0);
  key = s.substr(i + 1);
  return PlainKeyLiteral(key);
}

}  // namespace

std::optional<KeyedUpdate> ParseKeyedUpdate(std::string_view s) {
  if (!IStartsWith(s, 0, "UPDATE ")) return std::nullopt;
  KeyedUpdate u;
  size_t i = 7;
  u.table = TableAt(s, i);
  if (u.table.empty()) return std::nullopt;
  u.tableText = s.substr(7, i - 7);
  if (!IStartsWith(s, i, " SET ")) return std::nullopt;
  i += 5;
  for (;;) {
    const size_t c0 = i;
    while (i < s.size() && ColumnChar(s[i])) i++;
    if (i == c0 || i >= s.size() || s[i] != '=') return std::nullopt;
    u.cols.push_back(s.substr(c0, i - c0));
    const size_t v0 = ++i;
    i = SkipLiteral(s, i);
    if (i == npos) return std::nullopt;
    u.vals.push_back(s.substr(v0, i - v0));
    if (i < s.size() && s[i] == ',') {
      i++;
      continue;
    }
    break;
  }
  if (!KeyedWhere(s, i, u.keyCol, u.key)) return std::nullopt;
  u.shape.append(u.tableText).append(1, '\x1f');
  for (size_t k = 0; k < u.cols.size(); k++) {
    if (u.cols[k] == u.keyCol) return std::nullopt;
    for (size_t m = 0; m < k; m++)
      if (u.cols[m] == u.cols[k]) return std::nullopt;
    u.shape.append(u.cols[k]).append(1, ',');
  }
  u.shape.append(1, '\x1f').append(u.keyCol);
  return u;
}

std::optional<KeyedDelete> ParseKeyedDelete(std::string_view s) {
  if (!IStartsWith(s, 0, "DELETE FROM ")) return std::nullopt;
  KeyedDelete d;
  size_t i = 12;
  d.table = TableAt(s, i);
  if (d.table.empty() || !KeyedWhere(s, i, d.keyCol, d.key)) return std::nullopt;
  return d;
}

// The key literal with ASCII letters in lower case.
std::string FoldedKey(std::string_view lit) {
  std::string out;
  for (char c : lit) out += Lower(c);
  return out;
}

// A name as written in a column list: without backquotes, lower case.
std::string ColumnName(std::string_view raw) {
  std::string out;
  for (char c : raw)
    if (c != '`' && c != ' ') out += Lower(c);
  return out;
}

// The field at index idx of a row of literals "(a,'b',...)"; empty when
// there is none.
std::string_view RowField(std::string_view row, size_t idx) {
  size_t field = 0, from = 1;
  for (size_t i = 1; i < row.size(); i++) {
    if (row[i] == '\'' || row[i] == '"') {
      i = SkipQuoted(row, i);
      if (i == npos) return {};
      i--;
      continue;
    }
    if (row[i] == ',' || row[i] == ')') {
      if (field == idx) return row.substr(from, i - from);
      field++;
      from = i + 1;
    }
  }
  return {};
}

// The place of key in the column list of an upsert whose tail sets every
// other column to its VALUES(): rows of one key may then be folded into
// the last one. npos otherwise.
size_t UpsertKeyAt(const InsertText& ins, const std::string& key) {
  if (key.empty() || ins.tail.empty()) return npos;
  const size_t open = ins.head.find('(');
  const size_t close = ins.head.find(')', open);
  if (open == npos || close == npos) return npos;
  std::vector<std::string> cols;
  for (size_t from = open + 1, i = open + 1; i <= close; i++) {
    if (i == close || ins.head[i] == ',') {
      cols.push_back(ColumnName(ins.head.substr(from, i - from)));
      from = i + 1;
    }
  }
  std::set<std::string> updated;
  std::string_view rest = ins.tail.substr(std::string_view(" ON DUPLICATE KEY UPDATE ").size());
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == npos ? std::string_view() : rest.substr(comma + 1);
    const size_t eq = item.find("=VALUES(");
    if (eq == npos || item.back() != ')') return npos;
    const std::string col = ColumnName(item.substr(0, eq));
    if (col != ColumnName(item.substr(eq + 8, item.size() - eq - 9))) return npos;
    updated.insert(col);
  }
  size_t at = npos;
  for (size_t c = 0; c < cols.size(); c++) {
    if (cols[c] == key) {
      at = c;
    } else if (!updated.count(cols[c])) {
      return npos;
    }
  }
  return at;
}

}  // namespace tollgate::sqltext
