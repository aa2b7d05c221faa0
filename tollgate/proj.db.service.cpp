#include "proj.db.service.h"

#include "daohelper.h"
#include "dbconn.h"
#include "dbrows.h"
#include "logger.h"
#include "speed_monitor.h"

#include <algorithm>
#include <atomic>
#include <optional>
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

// Statements that may run inside the pass's transaction.
bool IsRowWrite(std::string_view s) {
  const size_t i = SkipSpaces(s, 0);
  return IStartsWith(s, i, "INSERT ") || IStartsWith(s, i, "REPLACE ") || IStartsWith(s, i, "UPDATE ") ||
         IStartsWith(s, i, "DELETE ");
}

struct PassCounters {
  std::atomic<int64_t> passes{0}, ended{0}, texts{0}, statements{0}, commits{0}, putBack{0};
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

void LogFailure(const std::string& sql, const utils::Error& err) {
  utils::GlobalLogger()->WarnTypef("SQL", "SQL(%s)执行异常:%s", dbutils::MaskSqlForDiagnostics(sql),
                                   dbutils::MaskSqlErrorForDiagnostics(err.Text()));
}

// Runs the plan; the index of the first statement whose texts were not
// committed (their transaction was lost), or npos.
size_t RunPlan(dbutils::DBConn& c, const std::vector<std::string>& texts, const std::vector<SqlTextStatement>& plan,
               utils::Error& lostErr) {
  auto& counters = Counters();
  bool inTx = false;
  size_t open = 0;  // the first statement of the open transaction
  auto exec = [&](const std::string& sql) {
    counters.statements.fetch_add(1, std::memory_order_relaxed);
    return c.ExecSql(sql).second;
  };
  auto lose = [&](const utils::Error& err, size_t from) {
    if (inTx) (void)c.RollBack();
    lostErr = err;
    return from;
  };
  for (size_t k = 0; k < plan.size(); k++) {
    const auto& st = plan[k];
    if (!st.inTrans) {
      if (inTx) {
        if (auto err = c.Commit()) return lose(err, open);
        inTx = false;
        counters.commits.fetch_add(1, std::memory_order_relaxed);
      }
      if (auto err = exec(st.sql)) {
        if (TransactionLost(c, err)) return lose(err, k);
        LogFailure(st.sql, err);
      }
      continue;
    }
    if (!inTx) {
      if (auto err = c.BeginTrans()) return lose(err, k);
      inTx = true;
      open = k;
    }
    auto err = exec(st.sql);
    if (!err) continue;
    if (TransactionLost(c, err)) return lose(err, open);
    if (st.texts.size() == 1) {
      LogFailure(st.sql, err);
      continue;
    }
    // The merged statement failed as a whole: text by text, so only the
    // failing ones are skipped.
    for (int t : st.texts) {
      if (auto e = exec(texts[t])) {
        if (TransactionLost(c, e)) return lose(e, open);
        LogFailure(texts[t], e);
      }
    }
  }
  if (inTx) {
    if (auto err = c.Commit()) {
      // The transaction is over whatever the answer; put back all the same.
      inTx = false;
      return lose(err, open);
    }
    counters.commits.fetch_add(1, std::memory_order_relaxed);
  }
  return npos;
}

}  // namespace

std::vector<SqlTextStatement> PlanSqlTexts(const std::vector<std::string>& texts, size_t maxRows, size_t maxBytes) {
  std::vector<SqlTextStatement> plan;
  std::vector<std::string_view> tails;
  struct Open {
    std::string_view head, tail;
    size_t at;
    size_t bytes;
  };
  std::unordered_map<std::string, Open> open;  // by table
  for (size_t i = 0; i < texts.size(); i++) {
    const std::string& t = texts[i];
    if (auto ins = ParseInsert(t)) {
      auto it = open.find(ins->table);
      if (it != open.end() && it->second.head == ins->head && it->second.tail == ins->tail &&
          plan[it->second.at].texts.size() < maxRows && it->second.bytes + 1 + ins->row.size() <= maxBytes) {
        auto& st = plan[it->second.at];
        st.sql += ',';
        st.sql += ins->row;
        st.texts.push_back(static_cast<int>(i));
        it->second.bytes += 1 + ins->row.size();
        continue;
      }
      SqlTextStatement st;
      st.sql.reserve(ins->head.size() + ins->row.size());
      st.sql.append(ins->head).append(ins->row);
      st.texts.push_back(static_cast<int>(i));
      plan.push_back(std::move(st));
      tails.push_back(ins->tail);
      open[ins->table] = Open{ins->head, ins->tail, plan.size() - 1, t.size()};
      continue;
    }
    if (auto table = ParseTableWrite(t)) {
      open.erase(*table);
    } else {
      open.clear();
    }
    plan.push_back(SqlTextStatement{t, {static_cast<int>(i)}, IsRowWrite(t)});
    tails.emplace_back();
  }
  for (size_t k = 0; k < plan.size(); k++) plan[k].sql.append(tails[k]);
  return plan;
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
  return s;
}

int SqlTextPass(SqlTextQueue& queue, const std::string& datasourceId, utils::Clock& clock,
                utils::Duration retrySleep) {
  if (queue.Count() == 0) return 0;
  PrjDBUtils::DAOHelper dao;
  dao.datasourceid = datasourceId;
  // The connection is made before a text is taken: during an outage the
  // texts stay queued instead of being dropped one per pass.
  utils::Error err = dao.PrepareDBConn();
  if (!err) err = dao.DBConn->Ping();
  if (err) {
    dao.Close();
    utils::GlobalLogger()->WarnTypef("SQL", "准备连接异常:%s", err.Text());
    // Stop cuts the wait short (and then finds the texts still queued).
    clock.SleepForOrUntil(retrySleep.ToChrono(), [&queue] { return queue.IsTerminated(); });
    return 0;
  }
  std::vector<std::string> texts;
  const int items = queue.PopTaskArgMaxFunc(kSqlTextPassMax, [&](SqlTexts& item) {
    for (auto& sql : item) texts.push_back(std::move(sql));
    return true;
  });
  if (texts.empty()) return items;
  auto& counters = Counters();
  counters.passes.fetch_add(1, std::memory_order_relaxed);
  counters.texts.fetch_add(static_cast<int64_t>(texts.size()), std::memory_order_relaxed);
  const auto plan = PlanSqlTexts(texts);
  utils::Error lostErr;
  const size_t lostAt = RunPlan(*dao.DBConn, texts, plan, lostErr);
  if (lostAt != npos) {
    std::vector<int> keep;
    for (size_t k = lostAt; k < plan.size(); k++) keep.insert(keep.end(), plan[k].texts.begin(), plan[k].texts.end());
    std::sort(keep.begin(), keep.end());
    SqlTexts back;
    back.reserve(keep.size());
    for (int t : keep) back.push_back(std::move(texts[t]));
    counters.putBack.fetch_add(static_cast<int64_t>(back.size()), std::memory_order_relaxed);
    utils::GlobalLogger()->WarnTypef("SQL", "SQL执行中断,%d条SQL放回队列:%s", static_cast<int>(back.size()),
                                     dbutils::MaskSqlErrorForDiagnostics(lostErr.Text()));
    queue.PushFront(std::move(back));
  }
  counters.ended.fetch_add(1, std::memory_order_relaxed);
  return items;
}

void StartSqlTextQueue(SqlTextQueue& queue, const std::string& datasourceId, utils::Clock& clock,
                       utils::Duration idleSleep) {
  utils::Clock* c = &clock;
  queue.ConfigClock(clock)
      .ConfigIntervalCallBack([&queue, datasourceId, c, idleSleep] { SqlTextPass(queue, datasourceId, *c, idleSleep); },
                              idleSleep)
      .ConfigWorkNum(1, 8)
      .ConfigMaxQueueSize(kDbQueueBound)
      .Start();
}

void StartDBQueue() {
  utils::DefaultMonitorCenter().CheckStartSpeedTaskEx(2 * utils::Second);
  logsDbExecQueue().ConfigMonitor(true);
  mainDbExecQueue().ConfigWorkNum(1, 8);
  logsDbExecQueue().ConfigWorkNum(1, 8);
  mainDbExecQueue().StartDBExecQueueService("main");
  logsDbExecQueue().StartDBExecQueueService("logs");
  StartSqlTextQueue(logDbQueue(), "logs");
  StartSqlTextQueue(mainDbQueue(), "main");
}

std::string DebugDBBlockText() {
  std::string out;
  out += "mainDbQueue:" + mainDbQueue().String() + "\r\n";
  out += "logDbQueue:" + logDbQueue().String() + "\r\n";
  out += "mainDbExecQueue:" + mainDbExecQueue().String() + "\r\n";
  out += "logsDbExecQueue:" + logsDbExecQueue().String() + "\r\n";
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
