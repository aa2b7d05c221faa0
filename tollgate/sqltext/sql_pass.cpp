// The SQL-text pass and its commit protocol (stated in sql_queues.h).
#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>
#include <cstdio>
#include <random>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "daohelper.h"
#include "db_reach.h"
#include "dbconn.h"
#include "dbrows.h"
#include "logger.h"
#include "sql_lexer.h"
#include "sql_pass_log.h"
#include "sql_pass_parts.h"
#include "sql_pass_writes.h"
#include "sql_queues.h"
#include "sql_sessions.h"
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
// "<chunk>:<breaks>:<lastBreak>:<layout>:<aside>:<refusedAt>:<markAt>:<mark>".
// layout lists its runs of plain texts ("p<n>") and units ("u<n>"), comma
// separated; empty when every text is plain. aside: why it waits aside
// (kAsideHeld, kAsideBroke, kAsideRefused), or empty.
constexpr std::string_view kBackItemPrefix = "\x01sqltext-back:";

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
  SqlTexts item;
  item.reserve(g.texts.size() + 1);
  item.push_back(std::string(kBackItemPrefix) + std::to_string(g.chunk) + ":" + std::to_string(g.breaks) + ":" +
                 std::to_string(g.lastBreak) + ":" + (units ? layout : std::string()) + ":" +
                 (g.aside ? std::to_string(g.aside) : std::string()) + ":" + std::to_string(g.refusedAt) + ":" +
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
    std::string_view f[8];
    for (int k = 0; k < 7; k++) {
      const size_t c = h.find(':');
      f[k] = h.substr(0, c);
      h = c == npos ? std::string_view() : h.substr(c + 1);
    }
    f[7] = h;
    g.chunk = ParseInt<int>(f[0]);
    g.breaks = ParseInt<int>(f[1]);
    g.lastBreak = ParseInt<int64_t>(f[2]);
    layout = f[3];
    g.aside = ParseInt<int>(f[4]);
    g.refusedAt = ParseInt<uint64_t>(f[5]);
    g.markAt = ParseInt<int64_t>(f[6]);
    g.mark = std::string(f[7]);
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

// The connection is gone, the server ended the open transaction (a
// deadlock; any failed statement after which @@in_transaction is no longer
// 1), or another transaction held a row too long (a lock wait: the
// transaction stays open unless innodb_rollback_on_timeout, and is rolled
// back here, so that no text of it is left out).
bool TransactionLost(dbutils::DBConn& c, const utils::Error& err, bool inTx) {
  if (DatabaseGone(err) || dbutils::IsLockConflict(err)) return true;
  if (!inTx) return false;
  // A failed check (the connection went meanwhile) counts as lost too.
  return dbutils::GetFirstValAsInt64(c, 0, "SELECT @@in_transaction") != 1;
}

// Unique among the passes of every process: the writer's own part (see
// QueueState::writer) and a sequence.
std::string NewMarkId(const QueueState& qs) {
  static std::atomic<uint64_t> seq{0};
  return qs.writer + "-" + std::to_string(seq.fetch_add(1, std::memory_order_relaxed) + 1);
}

enum class MarkResult { kInserted, kFound, kLockWait, kLost, kRefused, kOther };

// Inserts a transaction's mark as its first row. kFound: the mark is there
// already, so the texts it stands for were committed before. waitSec > 0
// bounds the wait for a row another session holds (kLockWait). Inserted,
// at gets the row's time on the server's clock (Unix seconds, 0 when not
// read), in the same statement. kRefused: the server or the account
// refuses writes now.
MarkResult InsertMark(const PassWrites& writes, dbutils::DBConn& c, const std::string& mark, utils::Error& err,
                      int waitSec = 0, int64_t* at = nullptr) {
  const std::string insert = "INSERT INTO sqltext_pass_mark (fid) VALUES (?) RETURNING UNIX_TIMESTAMP(ftime)";
  const std::string sql =
      waitSec > 0 ? "SET STATEMENT innodb_lock_wait_timeout=" + std::to_string(waitSec) + " FOR " + insert : insert;
  auto [rows, e] = writes.Of(c).Query(sql, {mark});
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
  if (WriteRefused(e)) return MarkResult::kRefused;
  if (TransactionLost(c, e, true)) return MarkResult::kLost;
  return MarkResult::kOther;
}

// Once the answer is known the mark has served; a failure leaves one small
// row behind (swept after a day).
void DropMark(const PassWrites& writes, dbutils::DBConn& c, const std::string& mark) {
  (void)writes.Of(c).ExecSql("DELETE FROM sqltext_pass_mark WHERE fid = ?", {mark});
}

// The session a transaction begins on: the client's id of it (the client
// makes a lost connection anew between statements without a word).
void NoteSession(SqlTextPassConn& held, SessionBook& book) {
  const uint64_t id = held.conn->SessionId();
  if (id == held.connId && held.sessionSeq != 0) return;
  held.sessionSeq = book.Next();
  held.connId = id;
}

// Runs the plan. Each transaction inserts a new mark first.
RunOutcome RunPlan(const PassWrites& writes, SqlTextPassConn& held, SessionBook& book,
                   const std::vector<std::string>& texts, const std::vector<SqlTextStatement>& plan, QueueState& qs,
                   const std::string& datasourceId) {
  dbutils::DBConn& c = *held.conn;
  dbutils::Writer w = writes.Of(c);
  auto& counters = Counters();
  RunOutcome out;
  bool inTx = false;
  int failedUnit = -1;
  size_t open = 0;  // the first statement of the open transaction
  std::string mark;
  int64_t markAt = 0;
  auto exec = [&](const std::string& sql) {
    counters.statements.fetch_add(1, std::memory_order_relaxed);
    const auto sent = std::chrono::steady_clock::now();
    auto err = w.ExecSql(sql).second;
    if (err) out.failedFor = std::chrono::steady_clock::now() - sent;
    return err;
  };
  // Nothing of a transaction lost before its COMMIT was sent can land:
  // its texts go back unmarked.
  auto lose = [&](const utils::Error& err, size_t from, bool atText) {
    out.marked = inTx && !mark.empty();
    if (inTx) (void)w.RollBack();
    out.lostAt = from;
    out.err = err;
    out.atText = atText;
    return out;
  };
  // False when the answer was lost: the transaction may have landed.
  auto commit = [&](size_t end) {
    inTx = false;
    if (auto err = w.Commit()) {
      out.lostAt = open;
      out.lostEnd = end;
      out.lostMark = mark;
      out.lostMarkAt = markAt;
      out.err = err;
      return false;
    }
    counters.commits.fetch_add(1, std::memory_order_relaxed);
    qs.commits.fetch_add(1);
    qs.refusedWaitMs.store(0);
    book.NoteCommit(held.sessionSeq);
    if (!mark.empty()) DropMark(writes, c, mark);
    return true;
  };
  for (size_t k = 0; k < plan.size(); k++) {
    const auto& st = plan[k];
    if (!inTx) {
      if (auto err = w.BeginTrans()) return lose(err, k, false);
      inTx = true;
      open = k;
      NoteSession(held, book);
      mark = NewMarkId(qs);
      utils::Error err;
      switch (InsertMark(writes, c, mark, err, 0, &markAt)) {
        case MarkResult::kInserted:
          break;
        case MarkResult::kFound:  // a new id is never there
        case MarkResult::kLockWait:
        case MarkResult::kLost:
        case MarkResult::kRefused:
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
        if (WriteRefused(err) || TransactionLost(c, err, true)) return lose(err, open, false);
        LogFailure("SAVEPOINT sqltext_unit", err, &qs);
        failedUnit = st.unit;
        continue;
      }
    }
    utils::Error err;
    // The staging of a merged statement is the pass's own: a right it lacks
    // (a temporary table) is no refusal of the texts' table, which then get
    // their turn text by text.
    bool staging = false;
    for (const auto& pre : st.setup) {
      if ((err = exec(pre))) {
        staging = true;
        break;
      }
    }
    if (!err) err = exec(st.sql);
    if (!err) continue;
    // Refused (not the texts' doing) or lost: nothing of it is kept.
    if ((!staging && WriteRefused(err)) || TransactionLost(c, err, true)) {
      out.failedAt = k;
      return lose(err, open, true);
    }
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
        if (WriteRefused(e) || TransactionLost(c, e, true)) {
          out.failedAt = k;
          out.failedText = t;
          return lose(e, open, true);
        }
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

// The planner's facts of the tables, read on the connection and kept with it.
SoleKeyFn SoleKeyOf(SqlTextPassConn& held) {
  return [&held](const std::string& table) {
    auto it = held.soleKeys.find(table);
    if (it != held.soleKeys.end()) return it->second;
    std::string key;
    auto [rows, err] = held.conn->Query(
        "SELECT INDEX_NAME, COLUMN_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() "
        "AND TABLE_NAME = ? AND NON_UNIQUE = 0 ORDER BY INDEX_NAME, SEQ_IN_INDEX",
        {table});
    // Several unique keys: "" as for none, but kept apart (see UniqueKeysOf).
    std::vector<std::vector<std::string>> keys;
    std::string index;
    while (!err && rows && rows->Next()) {
      const std::string name = dbutils::ToSqlValue(rows->Value(0)).AsString("");
      const std::string col = dbutils::ToSqlValue(rows->Value(1)).AsString("");
      if (keys.empty() || name != index) keys.emplace_back();
      index = name;
      keys.back().push_back(ColumnName(col));
      if (keys.size() == 1) key = keys.back().size() == 1 ? col : "";
    }
    if (keys.size() != 1) key.clear();
    // A failed lookup folds nothing; it is not kept, so a later pass asks again.
    if (!err) {
      held.soleKeys.emplace(table, key);
      held.uniqueKeys.emplace(table, std::move(keys));
    }
    return key;
  };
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

std::vector<SqlTextStatement> Plan(PassCtx& ctx, const TextGroup& g) {
  return PlanSqlTexts(g.texts, kSqlMergeMaxRows, ctx.maxBytes, &g.unitOf, &ctx.soleKey, &ctx.keyFits);
}

// Texts moved back into g from a part taken from it at from.
void Unslice(TextGroup& g, TextGroup& part, size_t from) {
  for (size_t i = 0; i < part.texts.size(); i++) g.texts[from + i] = std::move(part.texts[i]);
}

// The plain texts of g of the given rights shape (none when it is "")
// move to the end of into; the rest of g is returned in its order.
TextGroup SameRights(TextGroup g, const std::string& shape, TextGroup& into) {
  if (shape.empty()) return g;
  TextGroup rest;
  rest.chunk = g.chunk;
  for (size_t i = 0; i < g.texts.size(); i++) {
    TextGroup& to = g.unitOf[i] < 0 && RightsShape(g.texts[i]) == shape ? into : rest;
    to.texts.push_back(std::move(g.texts[i]));
    to.unitOf.push_back(g.unitOf[i]);
  }
  return rest;
}

// What a piece that broke the connection did when run again at once.
enum class Alone { kLanded, kBrokeAgain, kNoProof, kMayHaveLanded };

// Runs a piece that broke the connection again at once, alone, on a session
// made anew whose BEGIN and mark the server answers first: a link that
// flapped at the piece's moment lets it land now (kLanded). kBrokeAgain: it
// was lost again at its own statement, at once, not by contention nor a
// refusal, and a session made after that answers a ping: the link works and
// this text breaks it. kMayHaveLanded: its COMMIT answer was lost (out holds
// its mark). kNoProof: anything else (lost before the text, a slow break, a
// held row, a refusal, no answer after the break). A held row proves
// nothing (the lost session may hold it until the server notices): it is
// not waited for.
Alone RunAgainAlone(PassCtx& ctx, const TextGroup& piece, RunOutcome& out) {
  const auto plan = Plan(ctx, piece);
  const int wait = ctx.held.lockWait;
  SetLockWait(ctx.held, 0);
  out = RunPlan(*ctx.writes, ctx.held, ctx.book, piece.texts, plan, ctx.qs, ctx.datasourceId);
  SetLockWait(ctx.held, wait);
  if (out.lostAt == npos) return Alone::kLanded;
  if (out.lostEnd != npos) return Alone::kMayHaveLanded;
  if (!out.atText || dbutils::IsLockConflict(out.err) || WriteRefused(out.err) ||
      out.failedFor >= kSqlTextBreakAtOnce.ToChrono())
    return Alone::kNoProof;
  if (!DatabaseGone(out.err)) (void)ctx.book.NoteLoss();
  return ctx.held.conn->Ping() ? Alone::kNoProof : Alone::kBrokeAgain;
}

// Runs a group in order: as planned, or after a loss in transactions of
// g.chunk pieces (a unit or a text each), the chunk doubling after each
// commit. What a lost transaction held goes back first: under its mark
// after a lost COMMIT answer, halved after a loss while its own statements
// ran, as it was after contention or a loss before any of them. A lock
// wait first ends our sessions lost on the wire and tries again; then the
// texts of the waiting row wait aside while the rest goes on (WaitAside,
// sql_aside.cpp). A refused write keeps every text: refused texts wait
// aside once, and a text refused again for a right after others committed
// is dropped, with the texts of its shape waiting with it (SameRights).
// A piece that broke the connection alone counts a break when the link
// worked since its last one and it breaks it again at once, alone
// (RunAgainAlone; dropped at kSqlTextDropAfter), and waits aside likewise.
// When the rest goes on after texts were set aside, it is left in next
// (more set) for RunGroup to run: however many rows are held, the stack
// does not grow with them.
GroupResult RunGroupStep(PassCtx& ctx, TextGroup& g, TextGroup& next, bool& more) {
  GroupResult r;
  const auto pieces = Pieces(g);
  const bool recovering = g.chunk > 0;
  size_t chunk = recovering ? static_cast<size_t>(g.chunk) : pieces.size();
  auto halved = [](size_t n) { return static_cast<int>(std::max<size_t>(1, n / 2)); };
  int endedRounds = 0;
  for (size_t at = 0; at < pieces.size();) {
    const size_t end = std::min(pieces.size(), at + chunk);
    TextGroup part = Slice(g, pieces[at].first, pieces[end - 1].second);
    const auto plan = Plan(ctx, part);
    HeldWaitsSpent(ctx);
    RunOutcome o = RunPlan(*ctx.writes, ctx.held, ctx.book, part.texts, plan, ctx.qs, ctx.datasourceId);
    if (o.lostAt == npos) {
      at = end;
      if (recovering) chunk = std::min(pieces.size(), chunk * 2);
      continue;
    }
    // A transaction lost on the wire was recorded by the connection (a
    // session of ours to end at the next lock wait), and the loss noted.
    const bool onWire = DatabaseGone(o.err);
    const bool lockWait = o.lostEnd == npos && dbutils::DbErrorNumber(o.err) == 1205;
    const bool refused = o.lostEnd == npos && WriteRefused(o.err);
    // Refused after the mark landed: by its table alone, named.
    std::string refusedTable;
    // The refused text (the first of a merged statement), for its table
    // and the shape of its rights.
    const int refusedText = refused && o.failedAt < plan.size() && !plan[o.failedAt].texts.empty()
                                ? (o.failedText >= 0 ? o.failedText : plan[o.failedAt].texts.front())
                                : -1;
    if (refusedText >= 0 && o.marked) refusedTable = RowOf(ctx, part.texts[refusedText]).table;
    const std::string refusedSql = refusedText >= 0 ? part.texts[refusedText] : std::string();
    bool tableHeld = false;
    if (lockWait) {
      if (EndedHolders(ctx, endedRounds)) {
        Unslice(g, part, pieces[at].first);
        continue;  // it held the row: again
      }
      tableHeld = NameHolder(ctx, part, plan, o);
    }
    r.err = o.err;
    r.stop = true;
    TextGroup lost = TextsOf(part, plan, o.lostAt, o.lostEnd != npos ? o.lostEnd : plan.size());
    const size_t lostPieces = Pieces(lost).size();
    TextGroup after;  // the chunk's statements after a lost COMMIT: never sent
    // The rest of the group after the chunk.
    auto rest = [&] {
      TextGroup out = end < pieces.size() ? Slice(g, pieces[end].first, g.texts.size()) : TextGroup();
      out.chunk = recovering ? static_cast<int>(chunk) : 0;
      return out;
    };
    // As they were, the rest of the group after them.
    auto asTheyWere = [&] {
      lost.chunk = recovering ? static_cast<int>(chunk) : 0;
      lost.breaks = g.breaks;
      lost.lastBreak = g.lastBreak;
    };
    const Refusal refusal = refused ? JudgeRefusal(ctx, g, at == 0, o, plan.size()) : Refusal::kNone;
    const bool ownRefusal = refusal == Refusal::kOwn, serverRefuses = refusal == Refusal::kServer;
    if (refused && !ownRefusal)
      LogWriteRefused(ctx.datasourceId, o.err, ctx.qs, refusal == Refusal::kTexts ? refusedTable : std::string());
    if (o.lostEnd != npos) {
      lost.mark = o.lostMark;
      if (!lost.mark.empty()) lost.markAt = o.lostMarkAt;
      lost.chunk = halved(lostPieces);
      after = TextsOf(part, plan, o.lostEnd, plan.size());
      after.chunk = lost.chunk;
    } else if (ownRefusal) {
      // The rest waited aside with it: its texts of the refused one's shape
      // lack the same right and are dropped with it, on one line; the
      // others are judged alike, a piece at a time.
      TextGroup tail = SameRights(rest(), RightsShape(refusedSql), lost);
      const std::string table = RowOf(ctx, refusedSql).table;
      DropForRight(ctx.queue, ctx.datasourceId, table, static_cast<int64_t>(lost.texts.size()), refusedSql, o.err, ctx.qs);
      Counters().dropped.fetch_add(static_cast<int64_t>(lost.texts.size()), std::memory_order_relaxed);
      r.stop = false;
      tail.aside = g.aside;
      tail.refusedAt = g.refusedAt;
      tail.chunk = 1;
      if (!tail.texts.empty()) {
        next = std::move(tail);
        more = true;
      }
      return r;
    } else if ((lockWait && o.failedAt < plan.size()) || refusal == Refusal::kTexts) {
      // Another session holds a row, or the server refused these texts
      // alone: they wait aside, the others go on, however many rows wait.
      asTheyWere();
      TextGroup tail = rest();
      for (size_t i = 0; i < tail.texts.size(); i++) {
        lost.texts.push_back(std::move(tail.texts[i]));
        lost.unitOf.push_back(tail.unitOf[i]);
      }
      WaitAside(ctx, plan, o, std::move(lost), lockWait ? kAsideHeld : kAsideRefused, r, next, more, tableHeld);
      if (r.stop && refused) r.wait = RefusedWait(ctx.qs);
      return r;
    } else if (dbutils::IsLockConflict(o.err) || !o.atText || serverRefuses) {
      // Not the texts' doing, nor their number's.
      asTheyWere();
      if (serverRefuses) {
        // Still refused: it waits aside for it as it did.
        lost.aside = g.aside;
        lost.refusedAt = g.refusedAt;
        r.wait = RefusedWait(ctx.qs);
      }
    } else if (lostPieces > 1) {
      lost.chunk = halved(lostPieces);
    } else {
      // One piece broke the connection on its own, right after the server
      // answered its transaction's mark. The break counts only when the
      // connection went at once and its row was not held at its last try
      // (a statement that waits, for a lock or a slow server, may outlive
      // the link), and, since its last break, a transaction committed on a
      // session made after it and no connection was lost: the link works,
      // only this text breaks it. Even then a flap may have struck at the
      // text's moment: the piece runs again at once, alone (RunAgainAlone),
      // and the break counts only when that run breaks too.
      // The connection noted this loss on the wire; the server ending the
      // transaction is noted here.
      uint64_t loss = onWire ? ctx.book.LastLoss() : ctx.book.NoteLoss();
      const bool quick = o.failedFor < kSqlTextBreakAtOnce.ToChrono() && g.aside != kAsideHeld;
      bool counts = quick && (g.breaks == 0 || ctx.book.LinkHeldSince(static_cast<uint64_t>(g.lastBreak), loss));
      lost.chunk = 1;
      if (counts) {
        RunOutcome again;
        const Alone alone = RunAgainAlone(ctx, lost, again);
        if (alone == Alone::kLanded) {
          r = GroupResult();
          at = end;
          if (recovering) chunk = std::min(pieces.size(), chunk * 2);
          continue;
        }
        counts = alone == Alone::kBrokeAgain;
        loss = ctx.book.LastLoss();
        if (alone == Alone::kMayHaveLanded) {
          // As any lost COMMIT answer: back under its mark, the rest after it.
          lost.mark = again.lostMark;
          lost.markAt = lost.mark.empty() ? 0 : again.lostMarkAt;
          lost.breaks = g.breaks;
          lost.lastBreak = static_cast<int64_t>(loss);
          r.err = again.err;
          r.back.push_back(std::move(lost));
          if (end < pieces.size()) r.back.push_back(rest());
          return r;
        }
      }
      lost.breaks = g.breaks + (counts ? 1 : 0);
      lost.lastBreak = static_cast<int64_t>(loss);
      r.wait = std::chrono::duration_cast<std::chrono::milliseconds>(kSqlTextBreakSpacing.ToChrono());
      if (lost.breaks >= kSqlTextDropAfter) {
        for (const auto& t : lost.texts) DropText(ctx.queue, ctx.datasourceId, t, o.err, ctx.qs);
        Counters().dropped.fetch_add(static_cast<int64_t>(lost.texts.size()), std::memory_order_relaxed);
        lost.texts.clear();
      }
      if (ctx.asideWaits < kSqlTextAsidePerPass) {
        // It waits aside (its rows' later texts with it); the rest goes on,
        // on a connection made anew, and shows whether the link works.
        ctx.asideWaits++;
        if (!lost.texts.empty()) {
          std::vector<int> all(lost.texts.size());
          for (size_t i = 0; i < all.size(); i++) all[i] = static_cast<int>(i);
          SeedAside(ctx, lost, all, false);
          lost.aside = kAsideBroke;
        }
        if (!ctx.aside.all) {
          GoOn(ctx, rest(), &lost, kAsideBroke, r, next, more);
          return r;
        }
      }
    }
    if (!lost.texts.empty()) r.back.push_back(std::move(lost));
    if (!after.texts.empty()) r.back.push_back(std::move(after));
    if (end < pieces.size()) r.back.push_back(rest());
    return r;
  }
  return r;
}

GroupResult RunGroup(PassCtx& ctx, TextGroup& g) {
  GroupResult out;
  TextGroup runs, next;
  TextGroup* cur = &g;
  for (;;) {
    bool more = false;
    GroupResult r = RunGroupStep(ctx, *cur, next, more);
    for (auto& b : r.back) out.back.push_back(std::move(b));
    out.stop = r.stop;
    if (r.err) out.err = r.err;
    out.wait = std::max(out.wait, r.wait);
    if (!more) return out;
    runs = std::move(next);
    next = TextGroup();
    cur = &runs;
  }
}

// The part of each text of a fresh group, so that parts can run at once:
// the texts of one row (see RowOf) share a part and keep their order;
// every text of a table with any other text, or whose rows are told by two
// columns, shares one part; inserts that name no unique key go to the part
// of their table and first value (a station's rows keep their order), the
// others anywhere. Empty when the group cannot be split (units, texts of
// other shapes, unknown tables).
std::vector<int> SplitParts(PassCtx& ctx, const TextGroup& g, int parts) {
  std::vector<int> partOf(g.texts.size(), -1);
  std::vector<std::string> pinned;             // tables kept in one part
  std::vector<std::pair<size_t, std::string>> keyed;  // text, "table\x1fkey"
  std::vector<std::pair<size_t, std::string>> tableOf;
  std::map<std::string, std::string> keyColOf;  // table -> the column its rows are told by
  auto pin = [&](const std::string& table) {
    if (std::find(pinned.begin(), pinned.end(), table) == pinned.end()) pinned.push_back(table);
  };
  for (size_t i = 0; i < g.texts.size(); i++) {
    if (g.unitOf[i] >= 0) return {};
    const TextRow row = RowOf(ctx, g.texts[i]);
    if (row.kind == TextRow::kUnknown) return {};
    tableOf.emplace_back(i, row.table);
    if (row.kind == TextRow::kTable) pin(row.table);
    if (row.kind == TextRow::kNone && !row.lead.empty()) keyed.emplace_back(i, row.table + "\x1f" + row.lead);
    if (row.kind == TextRow::kRow) {
      keyed.emplace_back(i, row.key);
      // Rows told by two columns may be one.
      auto [it, fresh] = keyColOf.emplace(row.table, row.col);
      if (!fresh && it->second != row.col) pin(row.table);
    }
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
  // Read once here: the pass's own part may lower it while the others start.
  const int lockWait = ctx.lockWait;
  for (int p = 1; p < kSqlTextParts; p++) {
    if (parts[p].texts.empty()) continue;
    auto run = [&ctx, &parts, &results, &owns, p, lockWait] {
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
            SetLockWait(own, lockWait);
            (void)ConnFacts(own);
            const SoleKeyFn soleKey = SoleKeyOf(own);
            const KeyFitsFn keyFits = KeyFitsOf(own);
            PassCtx mine{ctx.queue, ctx.datasourceId, own, ctx.qs, soleKey, keyFits, ctx.maxBytes, ctx.book, ctx.writes};
            mine.lockWait = lockWait;
            mine.heldWaits = ctx.heldWaits;  // counted for the pass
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
    out.wait = std::max(out.wait, r.wait);
    if (r.err && !out.err) out.err = r.err;  // why texts went back
    if (r.stop && !out.stop) {
      out.stop = true;
      out.err = r.err;
    }
  }
  return out;
}

// Whether the transaction of an item put back under a mark landed, without
// writing anything: the mark's insert finds it (kFound), or gets the row
// and is rolled back (kInserted: that transaction never landed and never
// will). A row another session holds is waited for a moment; then our
// sessions lost on the wire (the one that ran the transaction among them)
// are ended and the row waited for again: the answer is then final.
// kLockWait after that, kOther and kLost are unknown. Inserted, at gets the
// time of the check on the server's clock.
MarkResult ResolveMark(PassCtx& ctx, const TextGroup& g, utils::Error& err, int64_t* at) {
  auto& c = *ctx.held.conn;
  // Below the read timeout, as every lock wait of the pass.
  const int endedWait = PassLockWait(ctx.held, kSqlTextMarkEndedWait);
  for (int round = 0;; round++) {
    if (auto e = ctx.writes->Of(c).BeginTrans()) {
      err = e;
      return MarkResult::kLost;
    }
    NoteSession(ctx.held, ctx.book);
    // A session lost here may hold the row now, if only for a while: the
    // connection recorded it.
    const MarkResult m = InsertMark(*ctx.writes, c, g.mark, err, round == 0 ? kSqlTextMarkCheckWait : endedWait, at);
    (void)ctx.writes->Of(c).RollBack();
    if (m != MarkResult::kLockWait || round == 1) return m;
    (void)ctx.book.EndLost(c, KillFailLog(ctx.qs));
  }
}

// Reads the server's packet limit once, and the client's id of the
// session; the limit is 0 when unknown.
int64_t ConnFacts(SqlTextPassConn& held) {
  if (held.maxPacket == 0) {
    held.maxPacket = -1;
    auto [rows, err] = held.conn->Query("SELECT @@max_allowed_packet");
    if (!err && rows && rows->Next()) {
      held.maxPacket = dbutils::ToSqlValue(rows->Value(0)).AsInt64(-1);
      held.connId = held.conn->SessionId();
    }
  }
  return held.maxPacket;
}

// Deletes marks left by a failed DropMark or an ended process: the
// writer's own once a day old (not those its queue still waits on), any
// other writer's only at kSqlTextMarkSweepOthers. At the first pass of a
// queue and daily after.
void SweepMarks(const PassWrites& writes, dbutils::DBConn& c, QueueState& qs, const utils::Clock& clock) {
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
  if (auto [n, err] = writes.Of(c).ExecSql(sql, pending); err) {
    if (dbutils::DbErrorNumber(err) != 1146 && !WriteRefused(err)) LogFailure("DELETE FROM sqltext_pass_mark", err, &qs);
  }
}

}  // namespace

void sqltext::CountDropped(int64_t n) { Counters().dropped.fetch_add(n, std::memory_order_relaxed); }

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
  lockWait = -1;
  connId = 0;
  sessionSeq = 0;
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
      // The connection layer noted the loss (a network-level failure).
      if (auto held = qs->throttle.Allow("prepare"))
        utils::GlobalLogger()->WarnTypef("SQL", "准备连接异常:%s%s", err.Text(), utils::HeldBackSuffix(*held));
      // Stop cuts the wait short (and then finds the texts still queued).
      clock.SleepForOrUntil(retrySleep.ToChrono(), [&queue] { return queue.IsTerminated(); });
      return 0;
    }
    held.conn = std::move(dao.DBConn);
  }
  // The data source's book, told of every loss by the connection layer.
  SessionBook& book = SessionBookOf(datasourceId);
  // Every lock wait of the pass is answered (1205) before the read timeout
  // could take it for a lost connection.
  const int lockWait = PassLockWait(held);
  SetLockWait(held, lockWait);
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
  book.Prune(*held.conn);
  const size_t maxBytes = maxPacket > 4096 ? std::min<size_t>(kSqlMergeMaxBytes, static_cast<size_t>(maxPacket) - 1024)
                                           : kSqlMergeMaxBytes;

  // Groups in queue order: fresh items (and items put back unrun) together,
  // each item put back after a loss on its own. Up to kSqlTextPassMax texts
  // (an item is taken whole), those waiting aside besides: however many
  // wait, the pass takes fresh texts too.
  std::vector<TextGroup> groups;
  int nextUnit = 0;
  size_t taken = 0;
  const int items = queue.PopTaskArgMaxFunc(std::numeric_limits<int>::max(), [&](SqlTexts& item) {
    TextGroup g = FromItem(item, nextUnit);
    if (g.aside == 0) taken += g.texts.size();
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
  qs->inPass.store(static_cast<int64_t>(taken));

  // Texts the server refuses by size whatever happens (and a unit holding
  // one) are dropped before anything runs.
  if (maxPacket > 0) {
    for (auto& g : groups) {
      std::vector<int> badUnits;
      for (size_t i = 0; i < g.texts.size(); i++)
        if (g.texts[i].size() >= static_cast<size_t>(maxPacket)) badUnits.push_back(g.unitOf[i] >= 0 ? g.unitOf[i] : -2 - static_cast<int>(i));
      if (badUnits.empty()) continue;
      std::vector<std::string> texts;
      std::vector<int> unitOf;
      for (size_t i = 0; i < g.texts.size(); i++) {
        const int id = g.unitOf[i] >= 0 ? g.unitOf[i] : -2 - static_cast<int>(i);
        if (std::find(badUnits.begin(), badUnits.end(), id) != badUnits.end()) {
          DropText(queue, datasourceId, g.texts[i],
                   utils::Errorf("packet of %d bytes over max_allowed_packet %d", static_cast<int64_t>(g.texts[i].size() + 1), maxPacket),
                   *qs);
          counters.dropped.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        texts.push_back(std::move(g.texts[i]));
        unitOf.push_back(g.unitOf[i]);
      }
      g.texts = std::move(texts);
      g.unitOf = std::move(unitOf);
    }
  }

  // The pass's key, made here only and handed down with its context.
  const PassWrites writes;
  const SoleKeyFn soleKey = SoleKeyOf(held);
  const KeyFitsFn keyFits = KeyFitsOf(held);
  PassCtx ctx{queue, datasourceId, held, *qs, soleKey, keyFits, maxBytes, book, &writes};
  ctx.lockWait = lockWait;
  const uint64_t commitsAtStart = qs->commits.load();
  std::vector<TextGroup> back;  // in queue order
  utils::Error stopErr, lastErr;
  std::chrono::milliseconds wait{0};
  for (auto& g : groups) {
    if (stopErr) {
      back.push_back(std::move(g));
      continue;
    }
    if (g.texts.empty() || !SetAside(ctx, g, back)) continue;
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
        DropMark(writes, *held.conn, mark);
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
      if (m == MarkResult::kRefused) LogWriteRefused(datasourceId, err, *qs);
      if (!final) {
        // Unknown: the item goes back as it is, and the next try waits a
        // little instead of spinning.
        stopErr = err ? err : utils::Error("mark not checked");
        wait = m == MarkResult::kRefused ? RefusedWait(*qs) : std::chrono::milliseconds(1000);
        back.push_back(std::move(g));
        continue;
      }
      g.mark.clear();  // its transaction never landed, and never will
      g.markAt = 0;
    }
    // Texts that waited aside wait for a row only briefly: the row may
    // still be held, and the texts behind them go on meanwhile.
    const bool brief = g.aside != 0 && ctx.lockWait > kSqlTextAsideWait;
    if (brief) SetLockWait(held, kSqlTextAsideWait);
    GroupResult r = g.Clean() && g.texts.size() >= kSqlTextSplitAt ? RunSplit(ctx, g) : RunGroup(ctx, g);
    if (brief) SetLockWait(held, ctx.lockWait);
    for (auto& b : r.back) back.push_back(std::move(b));
    if (r.err) lastErr = r.err;
    wait = std::max(wait, r.wait);
    if (r.stop) stopErr = r.err ? r.err : utils::Error("stopped");
  }
  // Tables refused every text and nothing committed: the next try waits as
  // after the server's refusal, not at once.
  if (wait.count() == 0 && !back.empty() && WriteRefused(lastErr) && qs->commits.load() == commitsAtStart)
    wait = RefusedWait(*qs);
  if (!back.empty()) {
    int64_t n = 0;
    for (const auto& g : back) n += static_cast<int64_t>(g.texts.size());
    counters.putBack.fetch_add(n, std::memory_order_relaxed);
    // A refusal said so already.
    if (auto h = WriteRefused(stopErr ? stopErr : lastErr) ? std::nullopt : qs->throttle.Allow("putback"))
      utils::GlobalLogger()->WarnTypef("SQL", "SQL执行中断,%d条SQL放回队列:%s%s", static_cast<int>(n),
                                       dbutils::MaskSqlErrorForDiagnostics((stopErr ? stopErr : lastErr).Text()), utils::HeldBackSuffix(*h));
    {
      std::lock_guard lk(qs->mu);
      for (const auto& g : back)
        if (!g.mark.empty()) qs->pendingMarks.insert(g.mark);
    }
    for (auto it = back.rbegin(); it != back.rend(); ++it) queue.PushFront(AsItem(std::move(*it)));
  }
  qs->inPass.store(0);
  if (!stopErr) SweepMarks(writes, *held.conn, *qs, clock);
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
