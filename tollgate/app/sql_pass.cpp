// The SQL-text pass and its commit protocol (stated in sql_queues.h).
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <random>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "daohelper.h"
#include "db_reach.h"
#include "dbconn.h"
#include "dbrows.h"
#include "logger.h"
#include "sql_lexer.h"
#include "sql_pass_log.h"
#include "sql_queues.h"
#include "thread.h"

namespace tollgate {

using namespace sqltext;

namespace {

struct PassCounters {
  std::atomic<int64_t> passes{0}, ended{0}, texts{0}, statements{0}, commits{0}, putBack{0}, landed{0}, dropped{0};
};
PassCounters& Counters() {
  static PassCounters c;
  return c;
}

// The first text of an item pushed by PushSqlTextUnit.
constexpr std::string_view kUnitItemPrefix = "\x01sqltext-unit";
// The first text of an item put back:
// "<chunk>:<breaks>:<lastBreak>:<layout>:<conns>:<markAt>:<mark>".
// layout lists its runs of plain texts ("p<n>") and units ("u<n>"), comma
// separated; empty when every text is plain. conns: the sessions, comma
// separated, that may still hold the mark's transaction.
constexpr std::string_view kBackItemPrefix = "\x01sqltext-back:";

// Texts of one pass that run together: the fresh ones, or one item put
// back with its mark and what its losses taught.
struct TextGroup {
  std::string mark;                // of a transaction whose COMMIT answer was lost, or ""
  std::vector<uint64_t> markConns;  // the sessions that ran it under that mark
  int64_t markAt = 0;              // the mark's time on the server's clock (Unix seconds); 0 unknown
  std::vector<std::string> texts;
  std::vector<int> unitOf;  // per text: its unit, or -1
  int chunk = 0;            // pieces per transaction after a loss; 0: as planned
  int breaks = 0;           // connections its one piece broke on its own
  int64_t lastBreak = 0;    // monotonic clock, milliseconds: the last of them
  bool Clean() const { return mark.empty() && chunk == 0 && breaks == 0; }
};

SqlTexts AsItem(TextGroup g) {
  std::string layout;
  bool units = false;
  for (size_t i = 0; i < g.unitOf.size();) {
    size_t j = i + 1;
    if (g.unitOf[i] >= 0) {
      units = true;
      while (j < g.unitOf.size() && g.unitOf[j] == g.unitOf[i]) j++;
    } else {
      while (j < g.unitOf.size() && g.unitOf[j] < 0) j++;
    }
    if (!layout.empty()) layout += ',';
    layout += (g.unitOf[i] >= 0 ? "u" : "p") + std::to_string(j - i);
    i = j;
  }
  if (g.Clean() && !units) return std::move(g.texts);
  std::string conns;
  for (uint64_t id : g.markConns) conns += (conns.empty() ? "" : ",") + std::to_string(id);
  SqlTexts item;
  item.reserve(g.texts.size() + 1);
  item.push_back(std::string(kBackItemPrefix) + std::to_string(g.chunk) + ":" + std::to_string(g.breaks) + ":" +
                 std::to_string(g.lastBreak) + ":" + (units ? layout : std::string()) + ":" + conns + ":" +
                 std::to_string(g.markAt) + ":" + g.mark);
  for (auto& t : g.texts) item.push_back(std::move(t));
  return item;
}

template <class Int>
Int ParseInt(std::string_view s) {
  Int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// An item as a group; units are numbered from nextUnit on.
TextGroup FromItem(SqlTexts& item, int& nextUnit) {
  TextGroup g;
  size_t first = 0;
  std::string_view layout;
  if (!item.empty() && item.front() == kUnitItemPrefix) {
    first = 1;
    const int unit = item.size() > 2 ? nextUnit++ : -1;
    for (size_t i = 1; i < item.size(); i++) g.unitOf.push_back(unit);
  } else if (!item.empty() && item.front().starts_with(kBackItemPrefix)) {
    first = 1;
    std::string_view h = std::string_view(item.front()).substr(kBackItemPrefix.size());
    std::string_view f[7];
    for (int k = 0; k < 6; k++) {
      const size_t c = h.find(':');
      f[k] = h.substr(0, c);
      h = c == npos ? std::string_view() : h.substr(c + 1);
    }
    f[6] = h;
    g.chunk = ParseInt<int>(f[0]);
    g.breaks = ParseInt<int>(f[1]);
    g.lastBreak = ParseInt<int64_t>(f[2]);
    layout = f[3];
    for (std::string_view conns = f[4]; !conns.empty();) {
      const size_t c = conns.find(',');
      if (const auto id = ParseInt<uint64_t>(conns.substr(0, c))) g.markConns.push_back(id);
      conns = c == npos ? std::string_view() : conns.substr(c + 1);
    }
    g.markAt = ParseInt<int64_t>(f[5]);
    g.mark = std::string(f[6]);
  }
  for (size_t i = first; i < item.size(); i++) g.texts.push_back(std::move(item[i]));
  if (g.unitOf.empty()) {
    g.unitOf.assign(g.texts.size(), -1);
    size_t at = 0;
    while (!layout.empty() && at < g.unitOf.size()) {
      const size_t c = layout.find(',');
      std::string_view run = layout.substr(0, c);
      layout = c == npos ? std::string_view() : layout.substr(c + 1);
      if (run.empty()) continue;
      const size_t n = std::min<size_t>(ParseInt<size_t>(run.substr(1)), g.unitOf.size() - at);
      if (run[0] == 'u' && n > 1) {
        const int unit = nextUnit++;
        for (size_t k = 0; k < n; k++) g.unitOf[at + k] = unit;
      }
      at += n;
    }
  }
  return g;
}

// The pieces of a group in order: a unit, or a plain text.
std::vector<std::pair<size_t, size_t>> Pieces(const TextGroup& g) {
  std::vector<std::pair<size_t, size_t>> pieces;
  for (size_t i = 0; i < g.texts.size();) {
    size_t j = i + 1;
    if (g.unitOf[i] >= 0)
      while (j < g.texts.size() && g.unitOf[j] == g.unitOf[i]) j++;
    pieces.emplace_back(i, j);
    i = j;
  }
  return pieces;
}

// The connection is gone, the server ended the open transaction (a
// deadlock; any failed statement after which @@in_transaction is no longer
// 1), or another transaction held a row too long (a lock wait: the
// transaction stays open unless innodb_rollback_on_timeout, and is rolled
// back here, so that no text of it is left out).
bool TransactionLost(dbutils::DBConn& c, const utils::Error& err, bool inTx) {
  const unsigned n = dbutils::DbErrorNumber(err);
  if (DatabaseGone(err) || n == 1213 || n == 1205) return true;
  if (!inTx) return false;
  // A failed check (the connection went meanwhile) counts as lost too.
  return dbutils::GetFirstValAsInt64(c, 0, "SELECT @@in_transaction") != 1;
}

// Another transaction was in the way (a deadlock, a lock wait): no fault of
// the texts.
bool Contention(const utils::Error& err) {
  const unsigned n = dbutils::DbErrorNumber(err);
  return n == 1213 || n == 1205;
}

// Unique among the passes of every process: the writer's own part (see
// QueueState::writer) and a sequence.
std::string NewMarkId(const QueueState& qs) {
  static std::atomic<uint64_t> seq{0};
  return qs.writer + "-" + std::to_string(seq.fetch_add(1, std::memory_order_relaxed) + 1);
}

enum class MarkResult { kInserted, kFound, kLockWait, kLost, kOther };

// Inserts a transaction's mark as its first row. kFound: the mark is there
// already, so the texts it stands for were committed before. waitSec > 0
// bounds the wait for a row another session holds (kLockWait). Inserted,
// at gets the row's time on the server's clock (Unix seconds, 0 when not
// read), in the same statement.
MarkResult InsertMark(dbutils::DBConn& c, const std::string& mark, utils::Error& err, int waitSec = 0,
                      int64_t* at = nullptr) {
  const std::string insert = "INSERT INTO sqltext_pass_mark (fid) VALUES (?) RETURNING UNIX_TIMESTAMP(ftime)";
  const std::string sql =
      waitSec > 0 ? "SET STATEMENT innodb_lock_wait_timeout=" + std::to_string(waitSec) + " FOR " + insert : insert;
  auto [rows, e] = c.Query(sql, {mark});
  if (!e) {
    int64_t t = 0;
    while (rows && rows->Next()) t = dbutils::ToSqlValue(rows->Value(0)).AsInt64(0);
    if (at) *at = t;
    return MarkResult::kInserted;
  }
  err = e;
  const unsigned num = dbutils::DbErrorNumber(e);
  if (num == 1062) return MarkResult::kFound;
  if (num == 1205) return MarkResult::kLockWait;
  if (TransactionLost(c, e, true)) return MarkResult::kLost;
  return MarkResult::kOther;
}

// Once the answer is known the mark has served; a failure leaves one small
// row behind (swept after a day).
void DropMark(dbutils::DBConn& c, const std::string& mark) {
  (void)c.ExecSql("DELETE FROM sqltext_pass_mark WHERE fid = ?", {mark});
}

struct RunOutcome {
  size_t lostAt = npos;   // the first statement whose texts go back
  size_t lostEnd = npos;  // with a lost COMMIT answer: the end of that transaction
  std::string lostMark;   // the mark the texts [lostAt, lostEnd) go back under
  int64_t lostMarkAt = 0;  // its time on the server's clock
  bool atText = false;    // lost while a statement of the texts was on its way
  utils::Error err;
};

// Runs the plan. Each transaction inserts a new mark first; connId is the
// server's id of the connection (kept with a mark whose answer was lost).
RunOutcome RunPlan(dbutils::DBConn& c, const std::vector<std::string>& texts,
                   const std::vector<SqlTextStatement>& plan, QueueState& qs, const std::string& datasourceId) {
  auto& counters = Counters();
  RunOutcome out;
  bool inTx = false;
  int failedUnit = -1;
  size_t open = 0;  // the first statement of the open transaction
  std::string mark;
  int64_t markAt = 0;
  auto exec = [&](const std::string& sql) {
    counters.statements.fetch_add(1, std::memory_order_relaxed);
    return c.ExecSql(sql).second;
  };
  // Nothing of a transaction lost before its COMMIT was sent can land:
  // its texts go back unmarked.
  auto lose = [&](const utils::Error& err, size_t from, bool atText) {
    if (inTx) (void)c.RollBack();
    out.lostAt = from;
    out.err = err;
    out.atText = atText;
    return out;
  };
  // False when the answer was lost: the transaction may have landed.
  auto commit = [&](size_t end) {
    inTx = false;
    if (auto err = c.Commit()) {
      out.lostAt = open;
      out.lostEnd = end;
      out.lostMark = mark;
      out.lostMarkAt = markAt;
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
        if (TransactionLost(c, err, false)) return lose(err, k, true);
        LogFailure(st.sql, err, &qs);
      }
      continue;
    }
    if (!inTx) {
      if (auto err = c.BeginTrans()) return lose(err, k, false);
      inTx = true;
      open = k;
      mark = NewMarkId(qs);
      utils::Error err;
      switch (InsertMark(c, mark, err, 0, &markAt)) {
        case MarkResult::kInserted:
          break;
        case MarkResult::kFound:  // a new id is never there
        case MarkResult::kLockWait:
        case MarkResult::kLost:
          return lose(err, k, false);
        case MarkResult::kOther:
          // A mark that cannot be written (no mark table): the transaction
          // runs unmarked, and a lost COMMIT answer then puts its texts
          // back unchecked.
          LogMarkTableFault(datasourceId, err, qs);
          mark.clear();
          break;
      }
    }
    if (st.unit >= 0 && st.unit == failedUnit) continue;  // its unit was rolled back
    if (st.unit >= 0 && (k == 0 || plan[k - 1].unit != st.unit)) {
      if (auto err = exec("SAVEPOINT sqltext_unit")) {
        if (TransactionLost(c, err, true)) return lose(err, open, false);
        LogFailure("SAVEPOINT sqltext_unit", err, &qs);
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
    if (TransactionLost(c, err, true)) return lose(err, open, true);
    if (st.unit >= 0) {
      // The unit's statements so far are undone; the rest of it is skipped.
      LogFailure(st.sql, err, &qs);
      failedUnit = st.unit;
      if (auto e = exec("ROLLBACK TO SAVEPOINT sqltext_unit")) {
        if (TransactionLost(c, e, true)) return lose(e, open, false);
        LogFailure("ROLLBACK TO SAVEPOINT sqltext_unit", e, &qs);
      }
      continue;
    }
    if (st.texts.size() == 1) {
      LogFailure(st.sql, err, &qs);
      continue;
    }
    // The merged statement failed as a whole: text by text, so only the
    // failing ones are skipped.
    for (int t : st.texts) {
      if (auto e = exec(texts[t])) {
        if (TransactionLost(c, e, true)) return lose(e, open, true);
        LogFailure(texts[t], e, &qs);
      }
    }
  }
  if (inTx) commit(plan.size());
  return out;
}

// The texts of statements [from, to) of the plan with their units, in their
// order.
TextGroup TextsOf(TextGroup& g, const std::vector<SqlTextStatement>& plan, size_t from, size_t to) {
  std::vector<int> keep;
  for (size_t k = from; k < to && k < plan.size(); k++) keep.insert(keep.end(), plan[k].texts.begin(), plan[k].texts.end());
  std::sort(keep.begin(), keep.end());
  TextGroup out;
  out.texts.reserve(keep.size());
  for (int t : keep) {
    out.texts.push_back(std::move(g.texts[t]));
    out.unitOf.push_back(g.unitOf[t]);
  }
  return out;
}

// The texts [from, to) of g.
TextGroup Slice(TextGroup& g, size_t from, size_t to) {
  TextGroup out;
  for (size_t i = from; i < to; i++) {
    out.texts.push_back(std::move(g.texts[i]));
    out.unitOf.push_back(g.unitOf[i]);
  }
  return out;
}

// What running one group left to do.
struct GroupResult {
  std::vector<TextGroup> back;  // put back, in queue order
  utils::Error err;             // why the pass stops
  bool stop = false;            // the pass stops here; later groups go back as they are
  std::chrono::milliseconds wait{0};  // before the next try (at most the retry sleep)
};

// The planner's facts of the tables, read on the connection and kept with it.
SoleKeyFn SoleKeyOf(SqlTextPassConn& held) {
  return [&held](const std::string& table) {
    auto it = held.soleKeys.find(table);
    if (it != held.soleKeys.end()) return it->second;
    std::string key;
    auto [rows, err] = held.conn->Query(
        "SELECT COUNT(*), MAX(COLUMN_NAME) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() "
        "AND TABLE_NAME = ? AND NON_UNIQUE = 0 GROUP BY INDEX_NAME",
        {table});
    // Several unique keys: "" as for none, but counted apart (see UniqueKeysOf).
    int64_t keys = 0;
    while (!err && rows && rows->Next()) {
      if (++keys == 1 && dbutils::ToSqlValue(rows->Value(0)).AsInt64(0) == 1)
        key = dbutils::ToSqlValue(rows->Value(1)).AsString("");
    }
    if (keys != 1) key.clear();
    // A failed lookup folds nothing; it is not kept, so a later pass asks again.
    if (!err) {
      held.soleKeys.emplace(table, key);
      held.uniqueKeys.emplace(table, keys);
    }
    return key;
  };
}

// The number of unique keys of a table (after SoleKeyOf asked); -1 unknown.
int64_t UniqueKeysOf(const SqlTextPassConn& held, const std::string& table) {
  auto it = held.uniqueKeys.find(table);
  return it == held.uniqueKeys.end() ? -1 : it->second;
}

KeyFitsFn KeyFitsOf(SqlTextPassConn& held) {
  return [&held](const std::string& table, std::string_view keyCol, std::string_view lit) -> std::optional<std::string> {
    const std::string col = ColumnName(keyCol);
    const std::string id = table + "\x1f" + col;
    auto it = held.keyColumns.find(id);
    if (it == held.keyColumns.end()) {
      // The length in characters and the collation of a char/varchar
      // column; length 0 for any other.
      KeyColumn facts;
      auto [rows, err] = held.conn->Query(
          "SELECT CAST(CHARACTER_MAXIMUM_LENGTH AS SIGNED), COLLATION_NAME FROM information_schema.COLUMNS WHERE "
          "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? AND COLUMN_NAME = ? AND DATA_TYPE IN ('char', 'varchar')",
          {table, col});
      if (err) return std::nullopt;
      if (rows && rows->Next()) {
        facts.length = dbutils::ToSqlValue(rows->Value(0)).AsInt64(0);
        facts.compare = KeyCompareOf(dbutils::ToSqlValue(rows->Value(1)).AsString(""));
      }
      it = held.keyColumns.emplace(id, facts).first;
    }
    return ExactKey(lit, it->second);
  };
}

// Everything a pass needs of its queue and connection.
struct PassCtx {
  SqlTextQueue& queue;
  const std::string& datasourceId;
  SqlTextPassConn& held;
  QueueState& qs;
  const SoleKeyFn& soleKey;
  const KeyFitsFn& keyFits;
  size_t maxBytes;
  utils::Clock& clock;
};

std::vector<SqlTextStatement> Plan(PassCtx& ctx, const TextGroup& g) {
  return PlanSqlTexts(g.texts, kSqlMergeMaxRows, ctx.maxBytes, &g.unitOf, &ctx.soleKey, &ctx.keyFits);
}

int64_t MonoMillis(const utils::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Mono().time_since_epoch()).count();
}

// Runs a group in order: as planned, or after a loss in transactions of
// g.chunk pieces (a unit or a text each), the chunk doubling after each
// commit. What a lost transaction held goes back first: under its mark
// after a lost COMMIT answer, halved after a loss while its own statements
// ran, as it was after contention or a loss before any of them; alone, a
// piece that broke the connection counts a break, and is dropped at
// kSqlTextDropAfter breaks spaced by kSqlTextBreakSpacing.
GroupResult RunGroup(PassCtx& ctx, TextGroup& g) {
  GroupResult r;
  const auto pieces = Pieces(g);
  const bool recovering = g.chunk > 0;
  size_t chunk = recovering ? static_cast<size_t>(g.chunk) : pieces.size();
  auto halved = [](size_t n) { return static_cast<int>(std::max<size_t>(1, n / 2)); };
  for (size_t at = 0; at < pieces.size();) {
    const size_t end = std::min(pieces.size(), at + chunk);
    TextGroup part = Slice(g, pieces[at].first, pieces[end - 1].second);
    const auto plan = Plan(ctx, part);
    RunOutcome o = RunPlan(*ctx.held.conn, part.texts, plan, ctx.qs, ctx.datasourceId);
    if (o.lostAt == npos) {
      at = end;
      if (recovering) chunk = std::min(pieces.size(), chunk * 2);
      continue;
    }
    r.err = o.err;
    r.stop = true;
    TextGroup lost = TextsOf(part, plan, o.lostAt, o.lostEnd != npos ? o.lostEnd : plan.size());
    const size_t lostPieces = Pieces(lost).size();
    TextGroup after;  // the chunk's statements after a lost COMMIT: never sent
    if (o.lostEnd != npos) {
      lost.mark = o.lostMark;
      if (!lost.mark.empty()) {
        lost.markConns = {ctx.held.connId};
        lost.markAt = o.lostMarkAt;
      }
      lost.chunk = halved(lostPieces);
      after = TextsOf(part, plan, o.lostEnd, plan.size());
      after.chunk = lost.chunk;
    } else if (Contention(o.err) || !o.atText) {
      // Not the texts' doing, nor their number's.
      lost.chunk = recovering ? static_cast<int>(chunk) : 0;
      lost.breaks = g.breaks;
      lost.lastBreak = g.lastBreak;
    } else if (lostPieces > 1) {
      lost.chunk = halved(lostPieces);
    } else {
      // One piece broke the connection on its own, right after the server
      // answered its transaction's mark. Breaks in quick succession count
      // once: a flapping link is no proof against the text.
      const int64_t now = MonoMillis(ctx.clock);
      const int64_t spacing = std::chrono::duration_cast<std::chrono::milliseconds>(kSqlTextBreakSpacing.ToChrono()).count();
      lost.chunk = 1;
      lost.breaks = g.breaks;
      lost.lastBreak = g.lastBreak;
      if (g.breaks == 0 || now - g.lastBreak >= spacing) {
        lost.breaks++;
        lost.lastBreak = now;
      } else {
        r.wait = std::chrono::milliseconds(spacing - (now - g.lastBreak));
      }
      if (lost.breaks >= kSqlTextDropAfter) {
        for (const auto& t : lost.texts) DropText(ctx.queue, ctx.datasourceId, t, o.err, ctx.qs);
        Counters().dropped.fetch_add(static_cast<int64_t>(lost.texts.size()), std::memory_order_relaxed);
        lost.texts.clear();
      }
    }
    if (!lost.texts.empty()) r.back.push_back(std::move(lost));
    if (!after.texts.empty()) r.back.push_back(std::move(after));
    if (end < pieces.size()) {
      TextGroup rest = Slice(g, pieces[end].first, g.texts.size());
      rest.chunk = recovering ? static_cast<int>(chunk) : 0;
      r.back.push_back(std::move(rest));
    }
    return r;
  }
  return r;
}

// The part of each text of a fresh group, so that parts can run at once:
// the texts of one row (an upsert or insert naming the table's only unique
// key, a keyed UPDATE of that key, the key held by its column unchanged)
// share a part and keep their order; every text of a table with any other
// text shares one part; inserts that name no unique key go anywhere. Empty
// when the group cannot be split (units, texts of other shapes, unknown
// tables).
std::vector<int> SplitParts(PassCtx& ctx, const TextGroup& g, int parts) {
  std::vector<int> partOf(g.texts.size(), -1);
  std::vector<std::string> pinned;             // tables kept in one part
  std::vector<std::pair<size_t, std::string>> keyed;  // text, "table\x1fkey"
  std::vector<std::pair<size_t, std::string>> tableOf;
  auto pin = [&](const std::string& table) {
    if (std::find(pinned.begin(), pinned.end(), table) == pinned.end()) pinned.push_back(table);
  };
  for (size_t i = 0; i < g.texts.size(); i++) {
    if (g.unitOf[i] >= 0) return {};
    const std::string& t = g.texts[i];
    if (auto ins = ParseInsert(t)) {
      tableOf.emplace_back(i, ins->table);
      const std::string col = ColumnName(ctx.soleKey(ins->table));
      const int64_t keys = UniqueKeysOf(ctx.held, ins->table);
      if (keys < 0) return {};
      if (keys == 0) continue;  // no row of it is written twice
      if (col.empty()) {
        pin(ins->table);
        continue;
      }
      // The key column's place in the column list.
      const size_t open = ins->head.find('('), close = ins->head.find(')', open);
      size_t at = npos, idx = 0;
      for (size_t from = open + 1, k = open + 1; open != npos && close != npos && k <= close; k++) {
        if (k == close || ins->head[k] == ',') {
          if (ColumnName(ins->head.substr(from, k - from)) == col) at = idx;
          idx++;
          from = k + 1;
        }
      }
      if (at == npos) continue;  // a key the server makes (AUTO_INCREMENT)
      const std::string_view lit = RowField(ins->row, at);
      if (auto key = ctx.keyFits(ins->table, col, lit)) {
        keyed.emplace_back(i, ins->table + "\x1f" + *key);
      } else {
        pin(ins->table);
      }
      continue;
    }
    if (auto up = ParseKeyedUpdate(t)) {
      tableOf.emplace_back(i, up->table);
      const std::string col = ColumnName(ctx.soleKey(up->table));
      if (UniqueKeysOf(ctx.held, up->table) < 0) return {};
      const auto key = !col.empty() && ColumnName(up->keyCol) == col ? ctx.keyFits(up->table, up->keyCol, up->key)
                                                                       : std::nullopt;
      if (key) {
        keyed.emplace_back(i, up->table + "\x1f" + *key);
      } else {
        pin(up->table);
      }
      continue;
    }
    return {};
  }
  const auto hashPart = [&](const std::string& s) { return static_cast<int>(std::hash<std::string>{}(s) % static_cast<size_t>(parts)); };
  for (const auto& [i, key] : keyed) partOf[i] = hashPart(key);
  for (const auto& [i, table] : tableOf) {
    if (std::find(pinned.begin(), pinned.end(), table) != pinned.end()) partOf[i] = hashPart(table);
  }
  // The rest in runs of neighbours, so their rows still merge.
  for (size_t i = 0; i < partOf.size(); i++)
    if (partOf[i] < 0) partOf[i] = static_cast<int>(i * static_cast<size_t>(parts) / partOf.size());
  return partOf;
}

int64_t ConnFacts(SqlTextPassConn& held);

// A fresh group of kSqlTextSplitAt texts or more: its parts at once, the
// first on the pass's connection, the others each on a connection of its
// own thread. What did not land goes back part by part (their rows differ,
// so their order does not matter).
GroupResult RunSplit(PassCtx& ctx, TextGroup& g) {
  const std::vector<int> partOf = SplitParts(ctx, g, kSqlTextParts);
  if (partOf.empty()) return RunGroup(ctx, g);
  std::vector<TextGroup> parts(kSqlTextParts);
  for (size_t i = 0; i < g.texts.size(); i++) {
    parts[partOf[i]].texts.push_back(std::move(g.texts[i]));
    parts[partOf[i]].unitOf.push_back(-1);
  }
  std::vector<GroupResult> results(kSqlTextParts);
  // The table facts are the pass's (read once per connection there),
  // copied before the parts start.
  std::vector<SqlTextPassConn> owns(kSqlTextParts);
  for (auto& own : owns) {
    own.soleKeys = ctx.held.soleKeys;
    own.uniqueKeys = ctx.held.uniqueKeys;
    own.keyColumns = ctx.held.keyColumns;
  }
  std::vector<std::thread> helpers;
  // The parts' threads are joined however the pass's own part ends (a
  // throw goes on to the worker's guard once they are).
  struct JoinAll {
    std::vector<std::thread>& threads;
    ~JoinAll() {
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } joinAll{helpers};
  for (int p = 1; p < kSqlTextParts; p++) {
    if (parts[p].texts.empty()) continue;
    auto run = [&ctx, &parts, &results, &owns, p] {
      utils::SetCurrentThreadName("sqltext-part");
      GroupResult& r = results[p];
      const bool ran = utils::Guarded(
          [&] {
            SqlTextPassConn& own = owns[p];
            PrjDBUtils::DAOHelper dao;
            dao.datasourceid = ctx.datasourceId;
            if (auto err = PrepareReachableDBConn(dao)) {
              dao.Close();
              r.err = err;
              r.stop = true;
              r.back.push_back(std::move(parts[p]));
              return;
            }
            own.conn = std::move(dao.DBConn);
            (void)ConnFacts(own);  // its id, kept with a mark whose answer is lost
            const SoleKeyFn soleKey = SoleKeyOf(own);
            const KeyFitsFn keyFits = KeyFitsOf(own);
            PassCtx mine{ctx.queue, ctx.datasourceId, own, ctx.qs, soleKey, keyFits, ctx.maxBytes, ctx.clock};
            r = RunGroup(mine, parts[p]);
            own.Close();
          },
          "SqlTextPass part");
      if (!ran && !r.stop) {
        r.err = utils::Error("a part of the pass failed");
        r.stop = true;
        if (!parts[p].texts.empty()) r.back.push_back(std::move(parts[p]));
      }
    };
    try {
      helpers.emplace_back(std::move(run));
    } catch (const std::system_error& e) {
      // No thread to be had: the part goes back unrun.
      results[p].err = utils::Error(std::string("no thread for a part of the pass: ") + e.what());
      results[p].stop = true;
      results[p].back.push_back(std::move(parts[p]));
    }
  }
  if (!parts[0].texts.empty()) results[0] = RunGroup(ctx, parts[0]);
  for (auto& t : helpers) t.join();
  for (auto& own : owns) own.Close();
  GroupResult out;
  for (auto& r : results) {
    for (auto& b : r.back) out.back.push_back(std::move(b));
    if (r.stop && !out.stop) {
      out.stop = true;
      out.err = r.err;
    }
  }
  return out;
}

// Sessions of ours that may hold the mark's transaction open (its COMMIT
// lost on its way, a half-open connection the server still keeps): ended,
// so that the server rolls back what they hold. Only idle sessions of the
// same user are ended.
void EndMarkSessions(dbutils::DBConn& c, const TextGroup& g, uint64_t self, QueueState& qs,
                     const std::string& datasourceId) {
  std::string ids;
  for (uint64_t id : g.markConns)
    if (id != self) ids += (ids.empty() ? "" : ",") + std::to_string(id);
  if (ids.empty()) return;
  std::vector<uint64_t> idle;
  auto [rows, err] = c.Query("SELECT ID FROM information_schema.PROCESSLIST WHERE ID IN (" + ids +
                             ") AND COMMAND = 'Sleep' AND USER = SUBSTRING_INDEX(USER(), '@', 1)");
  while (!err && rows && rows->Next()) idle.push_back(static_cast<uint64_t>(dbutils::ToSqlValue(rows->Value(0)).AsInt64(0)));
  for (uint64_t id : idle) {
    auto [n, e] = c.ExecSql("KILL CONNECTION " + std::to_string(id));
    if (e && dbutils::DbErrorNumber(e) != 1094) {
      LogFailure("KILL CONNECTION", e, &qs);
      continue;
    }
    utils::GlobalLogger()->WarnTypef("SQL", "SQL队列[%s]结束会话%d:它的事务仍持有未决标记", datasourceId,
                                     static_cast<int64_t>(id));
  }
}

// Whether the transaction of an item put back under a mark landed, without
// writing anything: the mark's insert finds it (kFound), or gets the row
// and is rolled back (kInserted: that transaction never landed and never
// will). A row another session holds is waited for a moment; then the
// sessions that ran the transaction are ended and the row waited for again:
// the answer is then final. kLockWait after that, kOther and kLost are
// unknown. Inserted, at gets the time of the check on the server's clock.
MarkResult ResolveMark(PassCtx& ctx, TextGroup& g, utils::Error& err, int64_t* at) {
  auto& c = *ctx.held.conn;
  for (int round = 0;; round++) {
    if (auto e = c.BeginTrans()) {
      err = e;
      return MarkResult::kLost;
    }
    const MarkResult m = InsertMark(c, g.mark, err, round == 0 ? kSqlTextMarkCheckWait : kSqlTextMarkEndedWait, at);
    (void)c.RollBack();
    if (m == MarkResult::kLost) {
      // This session may hold the row now, if only for a while.
      if (std::find(g.markConns.begin(), g.markConns.end(), ctx.held.connId) == g.markConns.end() &&
          ctx.held.connId != 0 && g.markConns.size() < 16)
        g.markConns.push_back(ctx.held.connId);
    }
    if (m != MarkResult::kLockWait || round == 1) return m;
    EndMarkSessions(c, g, ctx.held.connId, ctx.qs, ctx.datasourceId);
  }
}

// Reads the server's packet limit and id of the connection once; the
// limit is 0 when unknown.
int64_t ConnFacts(SqlTextPassConn& held) {
  if (held.maxPacket == 0) {
    held.maxPacket = -1;
    auto [rows, err] = held.conn->Query("SELECT @@max_allowed_packet, CONNECTION_ID()");
    if (!err && rows && rows->Next()) {
      held.maxPacket = dbutils::ToSqlValue(rows->Value(0)).AsInt64(-1);
      held.connId = static_cast<uint64_t>(dbutils::ToSqlValue(rows->Value(1)).AsInt64(0));
    }
  }
  return held.maxPacket;
}

// Deletes marks left by a failed DropMark or an ended process: the
// writer's own once a day old (not those its queue still waits on), any
// other writer's only at kSqlTextMarkSweepOthers. At the first pass of a
// queue and daily after.
void SweepMarks(dbutils::DBConn& c, QueueState& qs, const utils::Clock& clock) {
  dbutils::SqlArgs pending;
  {
    std::lock_guard lk(qs.mu);
    const auto now = clock.Mono();
    if (qs.nextSweep != utils::Clock::MonoTime{} && now < qs.nextSweep) return;
    qs.nextSweep = now + std::chrono::hours(24);
    for (const auto& m : qs.pendingMarks) pending.emplace_back(m);
  }
  const auto hours = [](utils::Duration d) { return std::to_string(d.Nanoseconds() / 3600000000000LL); };
  std::string sql = "DELETE FROM sqltext_pass_mark WHERE ftime < NOW() - INTERVAL " + hours(kSqlTextMarkSweepOthers) +
                    " HOUR OR (fid LIKE '" + qs.writer + "-%' AND ftime < NOW() - INTERVAL " +
                    hours(kSqlTextMarkSweepOwn) + " HOUR";
  if (!pending.empty()) {
    sql += " AND fid NOT IN (?";
    for (size_t i = 1; i < pending.size(); i++) sql += ", ?";
    sql += ")";
  }
  sql += ")";
  if (auto [n, err] = c.ExecSql(sql, pending); err) {
    if (dbutils::DbErrorNumber(err) != 1146) LogFailure("DELETE FROM sqltext_pass_mark", err, &qs);
  }
}

}  // namespace

utils::Error PushSqlTextUnit(SqlTextQueue& queue, std::vector<std::string> texts) {
  SqlTexts item;
  item.reserve(texts.size() + 1);
  item.emplace_back(kUnitItemPrefix);
  for (auto& t : texts) item.push_back(std::move(t));
  return queue.Push(std::move(item));
}

int64_t SqlTextsWeight(const SqlTexts& item) {
  if (!item.empty() && (item.front() == kUnitItemPrefix || item.front().starts_with(kBackItemPrefix)))
    return static_cast<int64_t>(item.size()) - 1;
  return static_cast<int64_t>(item.size());
}

std::string SqlTextMarkWriter(SqlTextQueue& queue, utils::Clock& clock) { return StateOf(queue, clock)->writer; }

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
  s.dropped = c.dropped.load();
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
  maxPacket = 0;
}

void SqlTextPassConn::CloseIfIdle(const utils::Clock& clock, bool leaving, utils::Duration sleepAhead) {
  if (conn && (leaving || clock.Mono() + sleepAhead.ToChrono() - lastUsed > kSqlTextConnIdleClose.ToChrono())) Close();
}

int SqlTextPass(SqlTextQueue& queue, const std::string& datasourceId, utils::Clock& clock,
                utils::Duration retrySleep, SqlTextPassConn& held) {
  const auto qs = StateOf(queue, clock);
  ReportRefusedPushes(queue, datasourceId, *qs);
  if (queue.Count() == 0) return 0;
  // One pass of a queue at a time, from taking texts to putting back what
  // did not land: the texts of one row land in the order they were pushed.
  // A worker waits for the lane without a connection slot (the pass that
  // runs may need more for its parts).
  std::unique_lock lane(*qs->lane, std::try_to_lock);
  if (!lane.owns_lock()) {
    held.Close();
    lane.lock();
    if (queue.Count() == 0) return 0;
  }
  if (!held.conn) {
    PrjDBUtils::DAOHelper dao;
    dao.datasourceid = datasourceId;
    // The connection is made before a text is taken: during an outage the
    // texts stay queued instead of being dropped one per pass.
    if (auto err = PrepareReachableDBConn(dao)) {
      dao.Close();
      lane.unlock();
      if (auto held = qs->throttle.Allow("prepare"))
        utils::GlobalLogger()->WarnTypef("SQL", "准备连接异常:%s%s", err.Text(), utils::HeldBackSuffix(*held));
      // Stop cuts the wait short (and then finds the texts still queued).
      clock.SleepForOrUntil(retrySleep.ToChrono(), [&queue] { return queue.IsTerminated(); });
      return 0;
    }
    held.conn = std::move(dao.DBConn);
  }
  held.lastUsed = clock.Mono();
  // The table facts outlive a connection (a worker waiting for the lane
  // gives its connection up), not kSqlTextFactsFor.
  if (held.factsRead == utils::Clock::MonoTime{} || held.lastUsed - held.factsRead > kSqlTextFactsFor.ToChrono()) {
    held.soleKeys.clear();
    held.uniqueKeys.clear();
    held.keyColumns.clear();
    held.factsRead = held.lastUsed;
  }
  // Merged statements stay under the server's packet limit (with room for
  // the statement's other bytes); a text over it alone is never sent.
  const int64_t maxPacket = ConnFacts(held);
  const size_t maxBytes = maxPacket > 4096 ? std::min<size_t>(kSqlMergeMaxBytes, static_cast<size_t>(maxPacket) - 1024)
                                           : kSqlMergeMaxBytes;

  // Groups in queue order: fresh items (and items put back unrun) together,
  // each item put back after a loss on its own. Up to kSqlTextPassMax texts
  // (an item is taken whole).
  std::vector<TextGroup> groups;
  int nextUnit = 0;
  size_t taken = 0;
  const int items = queue.PopTaskArgMaxFunc(kSqlTextPassMax, [&](SqlTexts& item) {
    TextGroup g = FromItem(item, nextUnit);
    taken += g.texts.size();
    if (g.texts.empty()) return taken < kSqlTextPassMax;
    if (g.Clean() && !groups.empty() && groups.back().Clean()) {
      TextGroup& into = groups.back();
      for (size_t i = 0; i < g.texts.size(); i++) {
        into.texts.push_back(std::move(g.texts[i]));
        into.unitOf.push_back(g.unitOf[i]);
      }
    } else {
      groups.push_back(std::move(g));
    }
    return taken < kSqlTextPassMax;
  });
  if (groups.empty()) return items;
  auto& counters = Counters();
  counters.passes.fetch_add(1, std::memory_order_relaxed);
  for (const auto& g : groups) counters.texts.fetch_add(static_cast<int64_t>(g.texts.size()), std::memory_order_relaxed);

  // Texts the server refuses by size whatever happens (and a unit holding
  // one) are dropped before anything runs.
  if (maxPacket > 0) {
    for (auto& g : groups) {
      std::vector<int> badUnits;
      for (size_t i = 0; i < g.texts.size(); i++)
        if (g.texts[i].size() >= static_cast<size_t>(maxPacket)) badUnits.push_back(g.unitOf[i] >= 0 ? g.unitOf[i] : -2 - static_cast<int>(i));
      if (badUnits.empty()) continue;
      TextGroup keep;
      keep.mark = g.mark;
      keep.markConns = g.markConns;
      keep.markAt = g.markAt;
      keep.chunk = g.chunk;
      keep.breaks = g.breaks;
      keep.lastBreak = g.lastBreak;
      for (size_t i = 0; i < g.texts.size(); i++) {
        const int id = g.unitOf[i] >= 0 ? g.unitOf[i] : -2 - static_cast<int>(i);
        if (std::find(badUnits.begin(), badUnits.end(), id) != badUnits.end()) {
          DropText(queue, datasourceId, g.texts[i],
                   utils::Errorf("packet of %d bytes over max_allowed_packet %d", static_cast<int64_t>(g.texts[i].size() + 1), maxPacket),
                   *qs);
          counters.dropped.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        keep.texts.push_back(std::move(g.texts[i]));
        keep.unitOf.push_back(g.unitOf[i]);
      }
      g = std::move(keep);
    }
  }

  const SoleKeyFn soleKey = SoleKeyOf(held);
  const KeyFitsFn keyFits = KeyFitsOf(held);
  PassCtx ctx{queue, datasourceId, held, *qs, soleKey, keyFits, maxBytes, clock};
  std::vector<TextGroup> back;  // in queue order
  utils::Error stopErr;
  std::chrono::milliseconds wait{0};
  for (auto& g : groups) {
    if (stopErr) {
      back.push_back(std::move(g));
      continue;
    }
    if (g.texts.empty()) continue;
    if (!g.mark.empty()) {
      utils::Error err;
      const std::string mark = g.mark;
      int64_t checkedAt = 0;
      const MarkResult m = ResolveMark(ctx, g, err, &checkedAt);
      const bool final = m == MarkResult::kFound || m == MarkResult::kInserted;
      if (final) {
        std::lock_guard lk(qs->mu);
        qs->pendingMarks.erase(mark);
      }
      if (m == MarkResult::kFound) {
        DropMark(*held.conn, mark);
        counters.landed.fetch_add(static_cast<int64_t>(g.texts.size()), std::memory_order_relaxed);
        continue;
      }
      // The mark's age on the server's clock, as the sweeps read it.
      if (m == MarkResult::kInserted && g.markAt > 0 && checkedAt > 0 &&
          std::chrono::seconds(checkedAt - g.markAt) > kSqlTextMarkTrustedFor.ToChrono()) {
        // Another writer may have swept the mark: landed or not is unknown.
        const utils::Error why("mark older than other writers' sweep: landed or not unknown");
        for (const auto& t : g.texts) DropText(queue, datasourceId, t, why, *qs);
        counters.dropped.fetch_add(static_cast<int64_t>(g.texts.size()), std::memory_order_relaxed);
        continue;
      }
      if (m == MarkResult::kOther) LogMarkTableFault(datasourceId, err, *qs);
      if (!final) {
        // Unknown: the item goes back as it is, and the next try waits a
        // little instead of spinning.
        stopErr = err ? err : utils::Error("mark not checked");
        wait = std::chrono::milliseconds(1000);
        back.push_back(std::move(g));
        continue;
      }
      g.mark.clear();  // its transaction never landed, and never will
      g.markConns.clear();
      g.markAt = 0;
    }
    GroupResult r = g.Clean() && g.texts.size() >= kSqlTextSplitAt ? RunSplit(ctx, g) : RunGroup(ctx, g);
    for (auto& b : r.back) back.push_back(std::move(b));
    if (r.stop) {
      stopErr = r.err ? r.err : utils::Error("stopped");
      wait = r.wait;
    }
  }
  if (!back.empty()) {
    int64_t n = 0;
    for (const auto& g : back) n += static_cast<int64_t>(g.texts.size());
    counters.putBack.fetch_add(n, std::memory_order_relaxed);
    if (auto h = qs->throttle.Allow("putback"))
      utils::GlobalLogger()->WarnTypef("SQL", "SQL执行中断,%d条SQL放回队列:%s%s", static_cast<int>(n),
                                       dbutils::MaskSqlErrorForDiagnostics(stopErr.Text()), utils::HeldBackSuffix(*h));
    {
      std::lock_guard lk(qs->mu);
      for (const auto& g : back)
        if (!g.mark.empty()) qs->pendingMarks.insert(g.mark);
    }
    for (auto it = back.rbegin(); it != back.rend(); ++it) queue.PushFront(AsItem(std::move(*it)));
  }
  if (!stopErr) SweepMarks(*held.conn, *qs, clock);
  lane.unlock();
  // A lost connection is made again at the next pass.
  if (stopErr && DatabaseGone(stopErr)) held.Close();
  held.lastUsed = clock.Mono();
  counters.ended.fetch_add(1, std::memory_order_relaxed);
  // A mark that could not be checked, a break too soon after the last one:
  // the next try waits a little instead of spinning.
  if (wait.count() > 0)
    clock.SleepForOrUntil(std::min(retrySleep.ToChrono(), std::chrono::nanoseconds(wait)),
                          [&queue] { return queue.IsTerminated(); });
  return items;
}

}  // namespace tollgate
