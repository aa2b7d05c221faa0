#include "sql_queues.h"

#include "daohelper.h"
#include "dbconn.h"
#include "dbrows.h"
#include "default_timewheel.h"
#include "logger.h"
#include "logthrottle.h"
#include "collector.h"
#include "db_reach.h"
#include "speed_monitor.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

namespace tollgate {

namespace {

constexpr size_t npos = std::string_view::npos;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IStartsWith(std::string_view s, size_t at, std::string_view prefix) {
  if (s.size() < at || s.size() - at < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++)
    if (Lower(s[at + i]) != Lower(prefix[i])) return false;
  return true;
}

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

struct InsertText {
  std::string table;
  std::string_view head;   // up to the row, "INSERT INTO t (a,b) VALUES"
  std::string_view row;    // "(1,'x')"
  std::string_view tail;   // "", or " ON DUPLICATE KEY UPDATE ..."
};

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
  if (!IStartsWith(s, i, " WHERE ")) return std::nullopt;
  i += 7;
  const size_t k0 = i;
  while (i < s.size() && ColumnChar(s[i])) i++;
  if (i == k0 || i >= s.size() || s[i] != '=') return std::nullopt;
  u.keyCol = s.substr(k0, i - k0);
  u.key = s.substr(i + 1);
  if (!PlainKeyLiteral(u.key)) return std::nullopt;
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

// The key as every collation of the server may compare it.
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

// Statements that may run inside the pass's transaction.
bool IsRowWrite(std::string_view s) {
  const size_t i = SkipSpaces(s, 0);
  return IStartsWith(s, i, "INSERT ") || IStartsWith(s, i, "REPLACE ") || IStartsWith(s, i, "UPDATE ") ||
         IStartsWith(s, i, "DELETE ");
}

struct PassCounters {
  std::atomic<int64_t> passes{0}, ended{0}, texts{0}, statements{0}, commits{0}, putBack{0}, landed{0};
};
PassCounters& Counters() {
  static PassCounters c;
  return c;
}

// The connection is gone or the server gave the open transaction up (a
// deadlock always; a lock wait timeout only with innodb_rollback_on_timeout,
// else it undoes the one statement).
bool TransactionLost(dbutils::DBConn& c, const utils::Error& err) {
  const unsigned n = dbutils::DbErrorNumber(err);
  if (dbutils::IsNetworkError(err) || n == 1927 || n == 1053 || n == 1213) return true;
  return n == 1205 && c.InTrans() && dbutils::GetFirstValAsInt64(c, 0, "SELECT @@in_transaction") != 1;
}

// The log lines of one queue: each kind at most once per interval, with
// the count held back since the last one; refused pushes are counted from
// the queue's own refusal count. Made at the queue's first pass, on the
// clock of that pass. Thread rule: shared by the queue's workers (the
// throttle has its own lock, reportedFails is under mu).
struct QueueLog {
  QueueLog(std::weak_ptr<SqlTextQueue> q, utils::Clock& c) : owner(std::move(q)), clock(&c), throttle(kSqlTextLogEvery, &c) {}
  const std::weak_ptr<SqlTextQueue> owner;
  const utils::Clock* const clock;
  utils::LogThrottle throttle;
  std::mutex mu;
  int64_t reportedFails = 0;
};

bool SameOwner(const std::weak_ptr<SqlTextQueue>& a, const std::weak_ptr<SqlTextQueue>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

std::shared_ptr<QueueLog> LogOf(SqlTextQueue& queue, utils::Clock& clock) {
  static std::mutex mu;
  static auto* logs = new std::unordered_map<const SqlTextQueue*, std::shared_ptr<QueueLog>>;
  const std::weak_ptr<SqlTextQueue> self = queue.weak_from_this();
  std::lock_guard lk(mu);
  auto& slot = (*logs)[&queue];
  if (slot && slot->clock == &clock && SameOwner(slot->owner, self)) return slot;
  // A queue made anew at the address of an ended one starts afresh; the
  // entries of ended queues go.
  slot = std::make_shared<QueueLog>(self, clock);
  std::erase_if(*logs, [](const auto& e) {
    const auto& w = e.second->owner;
    return SameOwner(w, std::weak_ptr<SqlTextQueue>()) ? false : w.expired();
  });
  return slot;
}

// One warning for the pushes refused since the last one (a full queue).
void ReportRefusedPushes(SqlTextQueue& queue, const std::string& datasourceId, QueueLog& ql) {
  const int64_t fails = queue.PushFailCnt();
  int64_t since = 0;
  {
    std::lock_guard lk(ql.mu);
    if (fails < ql.reportedFails) ql.reportedFails = 0;
    since = fails - ql.reportedFails;
    if (since <= 0 || !ql.throttle.Allow("refused")) return;
    ql.reportedFails = fails;
  }
  utils::GlobalLogger()->WarnTypef("SQL", "SQL队列[%s]已满,%d条SQL被拒绝丢弃(累计%d条)", datasourceId, since, fails);
}

// The database is gone (or going): every text of the pass fails alike.
bool DatabaseGone(const utils::Error& err) {
  const unsigned n = dbutils::DbErrorNumber(err);
  return dbutils::IsNetworkError(err) || n == 1927 || n == 1053;
}

// A failing text; with the database gone the lines of one error are held
// back to one per interval.
void LogFailure(const std::string& sql, const utils::Error& err, QueueLog* ql = nullptr) {
  std::string suffix;
  if (ql && DatabaseGone(err)) {
    auto held = ql->throttle.Allow("fail:" + std::to_string(dbutils::DbErrorNumber(err)));
    if (!held) return;
    suffix = utils::HeldBackSuffix(*held);
  }
  utils::GlobalLogger()->WarnTypef("SQL", "SQL(%s)执行异常:%s%s", dbutils::MaskSqlForDiagnostics(sql),
                                   dbutils::MaskSqlErrorForDiagnostics(err.Text()), suffix);
}

// The first text of an item put back after a lost COMMIT answer: the mark
// of the transaction that its texts ran in.
constexpr std::string_view kMarkItemPrefix = "\x01sqltext-mark:";
// The first text of an item whose texts land together or not at all.
constexpr std::string_view kUnitItemPrefix = "\x01sqltext-unit";

// Unique among the passes of every process: a random process part and a
// sequence.
std::string NewMarkId() {
  static const std::string process = [] {
    std::random_device rd;
    const uint64_t r = (uint64_t{rd()} << 32) ^ rd();
    char buf[24];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(r));
    return std::string(buf);
  }();
  static std::atomic<uint64_t> seq{0};
  return process + "-" + std::to_string(seq.fetch_add(1, std::memory_order_relaxed) + 1);
}

enum class MarkResult { kMarked, kLanded, kLost, kUnmarked };

// Inserts the transaction's mark as its first row. kLanded: the mark is
// there already, so the texts it stands for were committed before.
MarkResult InsertMark(dbutils::DBConn& c, const std::string& mark, utils::Error& err) {
  auto [n, e] = c.ExecSql("INSERT INTO sqltext_pass_mark (fid) VALUES (?)", {mark});
  if (!e) return MarkResult::kMarked;
  err = e;
  if (TransactionLost(c, e)) return MarkResult::kLost;
  if (dbutils::DbErrorNumber(e) == 1062) return MarkResult::kLanded;
  return MarkResult::kUnmarked;
}

// Once the answer is known the mark has served; a failure leaves one small
// row behind.
void DropMark(dbutils::DBConn& c, const std::string& mark) {
  (void)c.ExecSql("DELETE FROM sqltext_pass_mark WHERE fid = ?", {mark});
}

struct RunOutcome {
  bool landed = false;    // the mark given was found: nothing ran
  size_t lostAt = npos;   // the first statement whose texts go back
  size_t lostEnd = npos;  // with a lost COMMIT answer: the end of that transaction
  std::string lostMark;   // with a lost COMMIT answer: that transaction's mark
  utils::Error err;
};

// Runs the plan. Each transaction inserts a mark first: `firstMark` for the
// first one when given (texts put back after a lost COMMIT answer), else a
// new one.
RunOutcome RunPlan(dbutils::DBConn& c, const std::vector<std::string>& texts,
                   const std::vector<SqlTextStatement>& plan, const std::string& firstMark, QueueLog& ql) {
  auto& counters = Counters();
  RunOutcome out;
  bool inTx = false;
  bool first = true;
  int failedUnit = -1;
  size_t open = 0;  // the first statement of the open transaction
  std::string mark;
  auto exec = [&](const std::string& sql) {
    counters.statements.fetch_add(1, std::memory_order_relaxed);
    return c.ExecSql(sql).second;
  };
  auto lose = [&](const utils::Error& err, size_t from) {
    if (inTx) (void)c.RollBack();
    out.lostAt = from;
    out.err = err;
    return out;
  };
  // False when the answer was lost: the transaction may have landed.
  auto commit = [&](size_t end) {
    inTx = false;
    if (auto err = c.Commit()) {
      out.lostAt = open;
      out.lostEnd = end;
      out.lostMark = mark;
      out.err = err;
      return false;
    }
    counters.commits.fetch_add(1, std::memory_order_relaxed);
    if (!mark.empty()) DropMark(c, mark);
    return true;
  };
  for (size_t k = 0; k < plan.size(); k++) {
    const auto& st = plan[k];
    if (!st.inTrans) {
      if (inTx && !commit(k)) return out;
      if (auto err = exec(st.sql)) {
        if (TransactionLost(c, err)) return lose(err, k);
        LogFailure(st.sql, err, &ql);
      }
      continue;
    }
    if (!inTx) {
      if (auto err = c.BeginTrans()) return lose(err, k);
      inTx = true;
      open = k;
      mark = first && !firstMark.empty() ? firstMark : NewMarkId();
      first = false;
      utils::Error err;
      switch (InsertMark(c, mark, err)) {
        case MarkResult::kMarked:
          break;
        case MarkResult::kLost:
          return lose(err, k);
        case MarkResult::kLanded:
          (void)c.RollBack();
          DropMark(c, mark);
          out.landed = true;
          return out;
        case MarkResult::kUnmarked:
          // No mark table: the transaction runs unmarked, and a lost COMMIT
          // answer then puts its texts back unchecked.
          LogFailure("INSERT INTO sqltext_pass_mark", err, &ql);
          mark.clear();
          break;
      }
    }
    if (st.unit >= 0 && st.unit == failedUnit) continue;  // its unit was rolled back
    if (st.unit >= 0 && (k == 0 || plan[k - 1].unit != st.unit)) {
      if (auto err = exec("SAVEPOINT sqltext_unit")) {
        if (TransactionLost(c, err)) return lose(err, open);
        LogFailure("SAVEPOINT sqltext_unit", err, &ql);
        failedUnit = st.unit;
        continue;
      }
    }
    utils::Error err;
    for (const auto& pre : st.setup) {
      if ((err = exec(pre))) break;
    }
    if (!err) err = exec(st.sql);
    if (!err) continue;
    if (TransactionLost(c, err)) return lose(err, open);
    if (st.unit >= 0) {
      // The unit's statements so far are undone; the rest of it is skipped.
      LogFailure(st.sql, err, &ql);
      failedUnit = st.unit;
      if (auto e = exec("ROLLBACK TO SAVEPOINT sqltext_unit")) {
        if (TransactionLost(c, e)) return lose(e, open);
        LogFailure("ROLLBACK TO SAVEPOINT sqltext_unit", e, &ql);
      }
      continue;
    }
    if (st.texts.size() == 1) {
      LogFailure(st.sql, err, &ql);
      continue;
    }
    // The merged statement failed as a whole: text by text, so only the
    // failing ones are skipped.
    for (int t : st.texts) {
      if (auto e = exec(texts[t])) {
        if (TransactionLost(c, e)) return lose(e, open);
        LogFailure(texts[t], e, &ql);
      }
    }
  }
  if (inTx) commit(plan.size());
  return out;
}

// The texts of statements [from, to) of the plan, in their order.
SqlTexts TextsOf(std::vector<std::string>& texts, const std::vector<SqlTextStatement>& plan, size_t from,
                 size_t to) {
  std::vector<int> keep;
  for (size_t k = from; k < to && k < plan.size(); k++) keep.insert(keep.end(), plan[k].texts.begin(), plan[k].texts.end());
  std::sort(keep.begin(), keep.end());
  SqlTexts out;
  out.reserve(keep.size() + 1);
  for (int t : keep) out.push_back(std::move(texts[t]));
  return out;
}

// A group of texts of one pass: those put back after a lost COMMIT answer
// carry the mark of their transaction.
struct TextGroup {
  std::string mark;
  std::vector<std::string> texts;
  std::vector<int> unitOf;  // per text: its unit, or -1
};

SqlTexts AsItem(TextGroup g) {
  if (g.mark.empty()) return std::move(g.texts);
  SqlTexts item;
  item.reserve(g.texts.size() + 1);
  item.push_back(std::string(kMarkItemPrefix) + g.mark);
  for (auto& t : g.texts) item.push_back(std::move(t));
  return item;
}

// The connection of this worker thread for a queue.
SqlTextPassConn& WorkerPassConn(const SqlTextQueue* queue) {
  thread_local std::unordered_map<const SqlTextQueue*, SqlTextPassConn> held;
  return held[queue];
}

}  // namespace

std::vector<SqlTextStatement> PlanSqlTexts(const std::vector<std::string>& texts, size_t maxRows, size_t maxBytes,
                                           const std::vector<int>* unitOf, const SoleKeyFn* soleKeyOf) {
  std::vector<SqlTextStatement> plan;
  std::vector<std::string_view> tails;
  struct Open {
    std::string_view head, tail;
    size_t at;
    size_t bytes;
    size_t keyAt = npos;  // upserts folded by this column
    std::unordered_map<std::string, std::pair<std::string_view, size_t>> keys;  // folded -> literal, row
  };
  std::unordered_map<std::string, Open> open;  // by table
  struct Folded {
    std::string_view head;
    std::vector<std::string_view> rows;
  };
  std::unordered_map<size_t, Folded> foldedRows;  // plan index -> its rows
  std::unordered_map<std::string, std::string> soleKeys;                 // by table
  // Keyed updates of one table and shape: the last values of each key.
  struct Updates {
    KeyedUpdate first;
    size_t at;
    size_t bytes = 0;
    std::map<std::string, std::pair<std::string_view, int>> byFolded;  // key literal, text
  };
  std::unordered_map<std::string, Updates> updates;  // by table
  std::vector<size_t> updateAt;                      // plan indexes of update groups
  std::vector<Updates> closed;
  auto closeUpdates = [&](const std::string& table) {
    auto it = updates.find(table);
    if (it == updates.end()) return;
    closed.push_back(std::move(it->second));
    updates.erase(it);
  };
  for (size_t i = 0; i < texts.size(); i++) {
    const std::string& t = texts[i];
    if (unitOf != nullptr && i < unitOf->size() && (*unitOf)[i] >= 0) {
      // A text of a unit runs alone, in its place.
      open.clear();
      for (auto& [tb, g] : updates) closed.push_back(std::move(g));
      updates.clear();
      plan.push_back(SqlTextStatement{t, {static_cast<int>(i)}, true, {}, (*unitOf)[i]});
      tails.emplace_back();
      continue;
    }
    if (auto ins = ParseInsert(t)) {
      closeUpdates(ins->table);
      auto it = open.find(ins->table);
      if (it != open.end() && it->second.head == ins->head && it->second.tail == ins->tail &&
          plan[it->second.at].texts.size() < maxRows && it->second.bytes + 1 + ins->row.size() <= maxBytes) {
        Open& g = it->second;
        auto& st = plan[g.at];
        bool merge = true;
        if (g.keyAt != npos) {
          // Rows of one key: the last one takes the place of the first.
          const std::string_view lit = RowField(ins->row, g.keyAt);
          auto& rows = foldedRows[g.at].rows;
          if (!PlainKeyLiteral(lit)) {
            g.keyAt = npos;
            rows.push_back(ins->row);
          } else if (auto k = g.keys.find(FoldedKey(lit)); k == g.keys.end()) {
            g.keys.emplace(FoldedKey(lit), std::pair{lit, rows.size()});
            rows.push_back(ins->row);
          } else if (k->second.first == lit) {
            rows[k->second.second] = ins->row;
          } else {
            merge = false;  // two spellings of one key: their order counts
          }
        } else if (foldedRows.count(g.at)) {
          foldedRows[g.at].rows.push_back(ins->row);
        } else {
          st.sql += ',';
          st.sql += ins->row;
        }
        if (merge) {
          st.texts.push_back(static_cast<int>(i));
          g.bytes += 1 + ins->row.size();
          continue;
        }
      }
      SqlTextStatement st;
      st.sql.reserve(ins->head.size() + ins->row.size());
      st.sql.append(ins->head).append(ins->row);
      st.texts.push_back(static_cast<int>(i));
      plan.push_back(std::move(st));
      tails.push_back(ins->tail);
      Open g{ins->head, ins->tail, plan.size() - 1, t.size(), npos, {}};
      if (soleKeyOf != nullptr && *soleKeyOf && !ins->tail.empty()) {
        auto sk = soleKeys.find(ins->table);
        if (sk == soleKeys.end()) sk = soleKeys.emplace(ins->table, (*soleKeyOf)(ins->table)).first;
        g.keyAt = UpsertKeyAt(*ins, ColumnName(sk->second));
        const std::string_view lit = g.keyAt == npos ? std::string_view() : RowField(ins->row, g.keyAt);
        if (PlainKeyLiteral(lit)) {
          g.keys.emplace(FoldedKey(lit), std::pair{lit, size_t{0}});
          foldedRows[g.at] = Folded{ins->head, {ins->row}};
        } else {
          g.keyAt = npos;
        }
      }
      open[ins->table] = std::move(g);
      continue;
    }
    if (auto up = ParseKeyedUpdate(t)) {
      open.erase(up->table);
      const std::string folded = FoldedKey(up->key);
      auto it = updates.find(up->table);
      if (it != updates.end()) {
        Updates& g = it->second;
        auto k = g.byFolded.find(folded);
        const bool fits = g.first.shape == up->shape && (k != g.byFolded.end() || g.byFolded.size() < maxRows) &&
                          g.bytes + t.size() <= maxBytes;
        // Two spellings of one key that a collation may take as one row:
        // their order would be lost in one statement.
        if (fits && (k == g.byFolded.end() || k->second.first == up->key)) {
          g.byFolded[folded] = {up->key, static_cast<int>(i)};
          g.bytes += t.size();
          plan[g.at].texts.push_back(static_cast<int>(i));
          continue;
        }
        closeUpdates(up->table);
      }
      plan.push_back(SqlTextStatement{t, {static_cast<int>(i)}, true, {}, -1});
      tails.emplace_back();
      updateAt.push_back(plan.size() - 1);
      Updates g{*up, plan.size() - 1, t.size(), {}};
      g.byFolded[folded] = {up->key, static_cast<int>(i)};
      updates.emplace(up->table, std::move(g));
      continue;
    }
    if (auto table = ParseTableWrite(t)) {
      open.erase(*table);
      closeUpdates(*table);
    } else {
      open.clear();
      for (auto& [tb, g] : updates) closed.push_back(std::move(g));
      updates.clear();
    }
    plan.push_back(SqlTextStatement{t, {static_cast<int>(i)}, IsRowWrite(t), {}, -1});
    tails.emplace_back();
  }
  for (const auto& [at, f] : foldedRows) {
    std::string sql(f.head);
    for (size_t r = 0; r < f.rows.size(); r++) {
      if (r) sql += ',';
      sql.append(f.rows[r]);
    }
    plan[at].sql = std::move(sql);
  }
  for (size_t k = 0; k < plan.size(); k++) plan[k].sql.append(tails[k]);
  for (auto& [tb, g] : updates) closed.push_back(std::move(g));
  for (const Updates& g : closed) {
    if (g.byFolded.size() < 2) {
      // One key: its last text alone.
      plan[g.at].sql = texts[g.byFolded.begin()->second.second];
      continue;
    }
    // Several keys: the last values of each key staged in a temporary table
    // of the target's column types, then one joined UPDATE.
    const KeyedUpdate& u = g.first;
    std::string cols(u.keyCol);
    for (auto c : u.cols) cols.append(1, ',').append(c);
    // Named by the table: a later group of the table replaces it.
    const std::string stage = u.table.size() <= 40 ? "`sqltext_stage_" + u.table + "`"
                                                   : "`sqltext_stage_" + std::to_string(std::hash<std::string>{}(u.table)) + "`";
    SqlTextStatement& st = plan[g.at];
    st.setup.push_back("CREATE OR REPLACE TEMPORARY TABLE " + stage + " (PRIMARY KEY (" + std::string(u.keyCol) +
                       ")) SELECT " + cols + " FROM " + std::string(u.tableText) + " LIMIT 0");
    std::string rows = "INSERT INTO " + stage + " (" + cols + ") VALUES ";
    bool firstRow = true;
    for (const auto& [folded, kt] : g.byFolded) {
      auto last = ParseKeyedUpdate(texts[kt.second]);
      rows += firstRow ? "(" : ",(";
      firstRow = false;
      rows.append(last->key);
      for (auto v : last->vals) rows.append(1, ',').append(v);
      rows += ')';
    }
    st.setup.push_back(std::move(rows));
    std::string sql = "UPDATE " + std::string(u.tableText) + " AS d JOIN " + stage + " AS s ON d." +
                      std::string(u.keyCol) + "=s." + std::string(u.keyCol) + " SET ";
    for (size_t c = 0; c < u.cols.size(); c++) {
      if (c) sql += ',';
      sql.append("d.").append(u.cols[c]).append("=s.").append(u.cols[c]);
    }
    st.sql = std::move(sql);
  }
  return plan;
}

utils::Error PushSqlTextUnit(SqlTextQueue& queue, std::vector<std::string> texts) {
  SqlTexts item;
  item.reserve(texts.size() + 1);
  item.emplace_back(kUnitItemPrefix);
  for (auto& t : texts) item.push_back(std::move(t));
  return queue.Push(std::move(item));
}

SqlTextPassStats SqlTextPassCounters() {
  auto& c = Counters();
  SqlTextPassStats s;
  s.passes = c.passes.load();
  s.ended = c.ended.load();
  s.texts = c.texts.load();
  s.statements = c.statements.load();
  s.commits = c.commits.load();
  s.putBack = c.putBack.load();
  s.landed = c.landed.load();
  return s;
}

int SqlTextPass(SqlTextQueue& queue, const std::string& datasourceId, utils::Clock& clock,
                utils::Duration retrySleep) {
  SqlTextPassConn once;
  const int n = SqlTextPass(queue, datasourceId, clock, retrySleep, once);
  once.Close();
  return n;
}

void SqlTextPassConn::Close() {
  if (conn) (void)conn->Close();
  conn.reset();
  soleKeys.clear();
}

void SqlTextPassConn::CloseIfIdle(const utils::Clock& clock, bool leaving) {
  if (conn && (leaving || clock.Mono() - lastUsed > kSqlTextConnIdleClose.ToChrono())) Close();
}

int SqlTextPass(SqlTextQueue& queue, const std::string& datasourceId, utils::Clock& clock,
                utils::Duration retrySleep, SqlTextPassConn& held) {
  const auto ql = LogOf(queue, clock);
  ReportRefusedPushes(queue, datasourceId, *ql);
  if (queue.Count() == 0) return 0;
  if (!held.conn) {
    PrjDBUtils::DAOHelper dao;
    dao.datasourceid = datasourceId;
    // The connection is made before a text is taken: during an outage the
    // texts stay queued instead of being dropped one per pass.
    if (auto err = PrepareReachableDBConn(dao)) {
      dao.Close();
      if (auto held = ql->throttle.Allow("prepare"))
        utils::GlobalLogger()->WarnTypef("SQL", "准备连接异常:%s%s", err.Text(), utils::HeldBackSuffix(*held));
      // Stop cuts the wait short (and then finds the texts still queued).
      clock.SleepForOrUntil(retrySleep.ToChrono(), [&queue] { return queue.IsTerminated(); });
      return 0;
    }
    held.conn = std::move(dao.DBConn);
  }
  held.lastUsed = clock.Mono();
  dbutils::DBConn& conn = *held.conn;
  // Items put back after a lost COMMIT answer run first, each on its own
  // and only when their mark shows they did not land; then the rest.
  std::vector<TextGroup> groups;
  TextGroup plain;
  int nextUnit = 0;
  const int items = queue.PopTaskArgMaxFunc(kSqlTextPassMax, [&](SqlTexts& item) {
    if (!item.empty() && item.front().starts_with(kMarkItemPrefix)) {
      TextGroup g{item.front().substr(kMarkItemPrefix.size()), {}, {}};
      for (size_t i = 1; i < item.size(); i++) g.texts.push_back(std::move(item[i]));
      if (!g.texts.empty()) groups.push_back(std::move(g));
      return true;
    }
    if (!item.empty() && item.front() == kUnitItemPrefix) {
      const int unit = nextUnit++;
      for (size_t i = 1; i < item.size(); i++) {
        plain.texts.push_back(std::move(item[i]));
        plain.unitOf.push_back(item.size() > 2 ? unit : -1);
      }
      return true;
    }
    for (auto& sql : item) {
      plain.texts.push_back(std::move(sql));
      plain.unitOf.push_back(-1);
    }
    return true;
  });
  if (!plain.texts.empty()) groups.push_back(std::move(plain));
  if (groups.empty()) return items;
  auto& counters = Counters();
  counters.passes.fetch_add(1, std::memory_order_relaxed);
  for (const auto& g : groups) counters.texts.fetch_add(static_cast<int64_t>(g.texts.size()), std::memory_order_relaxed);

  const SoleKeyFn soleKey = [&held](const std::string& table) {
    auto it = held.soleKeys.find(table);
    if (it != held.soleKeys.end()) return it->second;
    std::string key;
    auto [rows, err] = held.conn->Query(
        "SELECT COUNT(*), MAX(COLUMN_NAME) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() "
        "AND TABLE_NAME = ? AND NON_UNIQUE = 0 GROUP BY INDEX_NAME",
        {table});
    if (!err && rows && rows->RowCount() == 1 && rows->Next() &&
        dbutils::ToSqlValue(rows->Value(0)).AsInt64(0) == 1)
      key = dbutils::ToSqlValue(rows->Value(1)).AsString("");
    // A failed lookup folds nothing; it is not kept, so a later pass asks again.
    if (!err) held.soleKeys.emplace(table, key);
    return key;
  };
  std::vector<TextGroup> back;  // in queue order
  utils::Error lostErr;
  for (auto& g : groups) {
    if (lostErr) {
      back.push_back(std::move(g));
      continue;
    }
    const auto plan =
        PlanSqlTexts(g.texts, kSqlMergeMaxRows, kSqlMergeMaxBytes, g.unitOf.empty() ? nullptr : &g.unitOf, &soleKey);
    RunOutcome o = RunPlan(conn, g.texts, plan, g.mark, *ql);
    if (o.landed) {
      counters.landed.fetch_add(static_cast<int64_t>(g.texts.size()), std::memory_order_relaxed);
      continue;
    }
    if (o.lostAt == npos) continue;
    lostErr = o.err;
    if (o.lostEnd != npos) {
      // The COMMIT answer was lost: those texts go back under their
      // transaction's mark, the statements after it plainly.
      back.push_back(TextGroup{o.lostMark, TextsOf(g.texts, plan, o.lostAt, o.lostEnd), {}});
      TextGroup rest{{}, TextsOf(g.texts, plan, o.lostEnd, plan.size()), {}};
      if (!rest.texts.empty()) back.push_back(std::move(rest));
    } else {
      back.push_back(TextGroup{{}, TextsOf(g.texts, plan, o.lostAt, plan.size()), {}});
    }
  }
  if (!back.empty()) {
    int64_t n = 0;
    for (const auto& g : back) n += static_cast<int64_t>(g.texts.size());
    counters.putBack.fetch_add(n, std::memory_order_relaxed);
    if (auto held = ql->throttle.Allow("putback"))
      utils::GlobalLogger()->WarnTypef("SQL", "SQL执行中断,%d条SQL放回队列:%s%s", static_cast<int>(n),
                                       dbutils::MaskSqlErrorForDiagnostics(lostErr.Text()), utils::HeldBackSuffix(*held));
    for (auto it = back.rbegin(); it != back.rend(); ++it) queue.PushFront(AsItem(std::move(*it)));
  }
  // A lost connection is made again at the next pass.
  if (lostErr && DatabaseGone(lostErr)) held.Close();
  held.lastUsed = clock.Mono();
  counters.ended.fetch_add(1, std::memory_order_relaxed);
  return items;
}

void StartSqlTextQueue(SqlTextQueue& queue, const std::string& datasourceId, utils::Clock& clock,
                       utils::Duration idleSleep, int64_t bound) {
  utils::Clock* c = &clock;
  // Each worker keeps its connection across passes; it is closed by the idle
  // call after more than kSqlTextConnIdleClose without a pass that ran texts,
  // and when the worker leaves.
  queue.ConfigClock(clock)
      .ConfigIntervalCallBack(
          [&queue, datasourceId, c, idleSleep] {
            SqlTextPassConn& held = WorkerPassConn(&queue);
            // Straight into another pass (texts came during the last one)
            // with less than a pass's worth waiting: let them gather a
            // moment, so a pass commits hundreds of reports, not a few.
            if (held.flowing && queue.Count() < kSqlTextGrowAt) {
              c->SleepForOrUntil(std::min(kSqlTextGather, idleSleep).ToChrono(),
                                 [&queue] { return queue.IsTerminated(); });
            }
            const int taken = SqlTextPass(queue, datasourceId, *c, idleSleep, held);
            // After a full pass the worker is behind: the next follows at once.
            held.flowing = taken > 0 && taken < kSqlTextPassMax;
          },
          idleSleep)
      .ConfigIdleCallBackFunc([&queue, c](SqlTextQueue::WorkerRec& w) {
        SqlTextPassConn& held = WorkerPassConn(&queue);
        held.flowing = false;
        held.CloseIfIdle(*c, w.State() == 0);
      })
      .ConfigWorkNum(1, 8)
      .ConfigGrowWorkerIfTaskNum(kSqlTextGrowAt)
      .ConfigMaxQueueSize(bound > 0 ? bound : kDbQueueBound)
      .Start();
}

int64_t SqlTextQueueBound(const wrapper::SuperValue& conf) {
  auto v = conf.ValueByName(kSqlTextQueueSizeKey);
  if (!v) return kDbQueueBound;
  const int64_t n = conf.IntByName(kSqlTextQueueSizeKey, 0);
  if (n > 0) return n;
  utils::GlobalLogger()->WarnTypef("app", "配置项%s无效:%s, 使用默认值%d", kSqlTextQueueSizeKey,
                                   v->AsJSONBytes(false).substr(0, 64), kDbQueueBound);
  return kDbQueueBound;
}

void StartDBQueue(int64_t sqlTextBound) {
  utils::DefaultMonitorCenter().CheckStartSpeedTaskEx(2 * utils::Second);
  logsDbExecQueue().ConfigMonitor(true);
  mainDbExecQueue().ConfigWorkNum(1, 8);
  logsDbExecQueue().ConfigWorkNum(1, 8);
  mainDbExecQueue().StartDBExecQueueService("main");
  logsDbExecQueue().StartDBExecQueueService("logs");
  StartSqlTextQueue(logDbQueue(), "logs", utils::SystemClock::Instance(), 5 * utils::Second, sqlTextBound);
  StartSqlTextQueue(mainDbQueue(), "main", utils::SystemClock::Instance(), 5 * utils::Second, sqlTextBound);
}

std::string DebugDBBlockText() {
  std::string out;
  out += "mainDbQueue:" + mainDbQueue().String() + "\r\n";
  out += "logDbQueue:" + logDbQueue().String() + "\r\n";
  out += "mainDbExecQueue:" + mainDbExecQueue().String() + "\r\n";
  out += "logsDbExecQueue:" + logsDbExecQueue().String() + "\r\n";
  if (auto lanes = WsCollectorLaneText(); !lanes.empty()) out += lanes + "\r\n";
  out += "\r\n\r\n";
  out += "DBConnBlock\r\n";
  if (auto counter = dbutils::DBBlockCounter()) out += counter->String();
  return out;
}

void OnHttpDebugDBBlock(PrjHttpUtils::ResponseWriter& w, PrjHttpUtils::HttpRequest&) { w.Write(DebugDBBlockText()); }

void AppInfoQueueState(utils::JSONBuilder& b) {
  auto counter = dbutils::DBBlockCounter();
  b.Spliter().Add("dbblock", counter ? counter->String() : std::string());
  b.Spliter().Add("mainDbQueue", mainDbQueue().String());
  b.Spliter().Add("logDbQueue", logDbQueue().String());
  b.Spliter().Add("mainDbExecQueue", mainDbExecQueue().String());
  b.Spliter().Add("logsDbExecQueue", logsDbExecQueue().String());
}

}  // namespace tollgate
