// Held rows, refused writes and texts waiting aside (see the commit
// protocol in sql_queues.h): the pass's lock wait, the rows texts write,
// the holder named, and which texts wait aside so that the rest of a pass
// goes on.
#include <algorithm>
#include <optional>

#include "dbconn.h"
#include "logger.h"
#include "sql_lexer.h"
#include "sql_pass_parts.h"
#include "sql_sessions.h"
#include "thread.h"

namespace tollgate::sqltext {

int PassLockWait(const SqlTextPassConn& held, int most) {
  return dbutils::LockWaitFor(held.conn->Pool()->Config(), most);
}

// The lock wait of the connection's sessions from their next statement on
// (and on a session the client makes anew): lowered below the connection
// layer's, or back to it.
void SetLockWait(SqlTextPassConn& held, int sec) {
  held.conn->Pool()->LowerLockWait(sec);
  held.lockWait = sec;
}

void NoteHeldWait(PassCtx& ctx) {
  if (ctx.heldWaits->fetch_add(1) + 1 < kSqlTextHeldWaitsPerPass || ctx.lockWait == 0) return;
  ctx.lockWait = 0;
  SetLockWait(ctx.held, 0);
}

void HeldWaitsSpent(PassCtx& ctx) {
  if (ctx.lockWait == 0 || ctx.heldWaits->load() < kSqlTextHeldWaitsPerPass) return;
  ctx.lockWait = 0;
  SetLockWait(ctx.held, 0);
}

namespace {

// The columns of an insert's column list, as ColumnName gives them.
std::vector<std::string> InsertColumns(const InsertText& ins) {
  std::vector<std::string> cols;
  const size_t open = ins.head.find('('), close = ins.head.find(')', open);
  if (open == npos || close == npos) return cols;
  for (size_t from = open + 1, k = open + 1; k <= close; k++) {
    if (k == close || ins.head[k] == ',') {
      cols.push_back(ColumnName(ins.head.substr(from, k - from)));
      from = k + 1;
    }
  }
  return cols;
}

bool IsUniqueColumn(const std::vector<std::vector<std::string>>& keys, const std::string& col) {
  for (const auto& k : keys)
    if (std::find(k.begin(), k.end(), col) != k.end()) return true;
  return false;
}

// The row of table told by key on the column col, when col is a unique key
// of its own and the column takes key as it is; else some row of table.
TextRow KeyedRow(PassCtx& ctx, const std::string& table, const std::vector<std::vector<std::string>>& keys,
                 std::string_view col, std::string_view key) {
  TextRow row;
  row.table = table;
  row.kind = TextRow::kTable;
  const std::string name = ColumnName(col);
  const bool unique = std::any_of(keys.begin(), keys.end(), [&](const auto& k) { return k.size() == 1 && k[0] == name; });
  if (!unique) return row;
  if (auto exact = ctx.keyFits(table, col, key)) {
    row.kind = TextRow::kRow;
    row.col = name;
    row.key = table + "\x1f" + name + "\x1f" + *exact;
  }
  return row;
}

}  // namespace

TextRow RowOf(PassCtx& ctx, const std::string& t) {
  TextRow row;
  if (auto ins = ParseInsert(t)) {
    row.table = ins->table;
    (void)ctx.soleKey(ins->table);  // reads the table's keys
    const auto* keys = UniqueKeysOf(ctx.held, ins->table);
    if (!keys) return row;
    row.kind = TextRow::kNone;
    row.lead = std::string(RowField(ins->row, 0));
    if (keys->empty()) return row;  // no row of it is written twice
    // The unique keys it names in full; those it leaves out the server
    // makes (AUTO_INCREMENT).
    const std::vector<std::string> cols = InsertColumns(*ins);
    std::vector<const std::vector<std::string>*> named;
    for (const auto& k : *keys)
      if (std::all_of(k.begin(), k.end(), [&](const auto& c) { return std::find(cols.begin(), cols.end(), c) != cols.end(); }))
        named.push_back(&k);
    if (named.empty()) return row;
    row.kind = TextRow::kTable;
    // An upsert or REPLACE of a table with several unique keys, or an
    // insert naming several, may reach rows by two keys.
    const bool upsert = !ins->tail.empty() || IStartsWith(t, 0, "REPLACE");
    if (named.size() > 1 || (upsert && keys->size() > 1) || named[0]->size() > 1) return row;
    const std::string& col = named[0]->front();
    const size_t at = std::find(cols.begin(), cols.end(), col) - cols.begin();
    return KeyedRow(ctx, ins->table, *keys, col, RowField(ins->row, at));
  }
  if (auto up = ParseKeyedUpdate(t)) {
    row.table = up->table;
    (void)ctx.soleKey(up->table);
    const auto* keys = UniqueKeysOf(ctx.held, up->table);
    if (!keys) return row;
    row.kind = TextRow::kTable;
    // A unique column set may make it another row's (or fail on one).
    for (auto c : up->cols)
      if (IsUniqueColumn(*keys, ColumnName(c))) return row;
    return KeyedRow(ctx, up->table, *keys, up->keyCol, up->key);
  }
  if (auto del = ParseKeyedDelete(t)) {
    row.table = del->table;
    (void)ctx.soleKey(del->table);
    const auto* keys = UniqueKeysOf(ctx.held, del->table);
    if (!keys) return row;
    return KeyedRow(ctx, del->table, *keys, del->keyCol, del->key);
  }
  if (auto table = ParseTableWrite(t)) {
    // Some rows of one table.
    row.table = *table;
    (void)ctx.soleKey(*table);
    if (UniqueKeysOf(ctx.held, *table)) row.kind = TextRow::kTable;
  }
  return row;
}

std::string RightsShape(const std::string& t) {
  if (auto ins = ParseInsert(t)) return "I\x1f" + std::string(ins->head) + "\x1f" + std::string(ins->tail);
  if (auto up = ParseKeyedUpdate(t)) return "U\x1f" + up->shape;
  if (auto del = ParseKeyedDelete(t)) return "D\x1f" + del->table + "\x1f" + std::string(del->keyCol);
  return {};
}

// Moves the pieces of src that wait aside (their rows joining ctx.aside)
// into aside and the others into on, in their order. Past
// kSqlTextTableWaitMax texts of a table waiting, its further pieces are
// dropped (the older, at the head of the queue, came first).
void SplitAside(PassCtx& ctx, TextGroup& src, TextGroup& aside, TextGroup& on) {
  std::map<std::string, int64_t> refused;
  for (const auto& [from, to] : Pieces(src)) {
    std::vector<TextRow> rows;
    bool hit = false;
    for (size_t i = from; i < to; i++) {
      rows.push_back(RowOf(ctx, src.texts[i]));
      hit = hit || ctx.aside.Hits(rows.back());
    }
    if (hit) {
      for (const auto& r : rows) ctx.aside.Add(r);
      const std::string& table = rows.front().table;
      int64_t& waiting = ctx.asideOf[table];
      if (!table.empty() && waiting + static_cast<int64_t>(to - from) > kSqlTextTableWaitMax) {
        refused[table] += static_cast<int64_t>(to - from);
        continue;
      }
      waiting += static_cast<int64_t>(to - from);
    }
    TextGroup& into = hit ? aside : on;
    for (size_t i = from; i < to; i++) {
      into.texts.push_back(std::move(src.texts[i]));
      into.unitOf.push_back(src.unitOf[i]);
    }
  }
  src.texts.clear();
  src.unitOf.clear();
  for (const auto& [table, n] : refused) {
    RefuseWaiting(ctx.queue, ctx.datasourceId, table, n, ctx.qs);
    CountDropped(n);
  }
}

// The rows of texts join ctx.aside (after a lock wait or a refusal, with
// table set, a text writing no row another writes: its table), so that
// those texts wait aside.
void SeedAside(PassCtx& ctx, const TextGroup& g, const std::vector<int>& texts, bool table, bool wholeTable) {
  std::vector<int> units;
  for (int t : texts)
    if (g.unitOf[t] >= 0) units.push_back(g.unitOf[t]);
  for (size_t i = 0; i < g.texts.size(); i++) {
    const bool seed = std::find(texts.begin(), texts.end(), static_cast<int>(i)) != texts.end() ||
                      std::find(units.begin(), units.end(), g.unitOf[i]) != units.end();
    if (!seed) continue;
    TextRow r = RowOf(ctx, g.texts[i]);
    if ((table && r.kind == TextRow::kNone) || (wholeTable && r.kind == TextRow::kRow)) r.kind = TextRow::kTable;
    ctx.aside.Add(r);
  }
}

// Before a later group of the pass runs: its pieces that may write a row
// waiting aside wait aside too (a group under a mark as a whole). False
// when nothing of g is left to run now.
bool SetAside(PassCtx& ctx, TextGroup& g, std::vector<TextGroup>& back) {
  if (ctx.aside.Empty()) return true;
  if (!g.mark.empty()) {
    std::vector<TextRow> rows;
    bool hit = false;
    for (const auto& t : g.texts) {
      rows.push_back(RowOf(ctx, t));
      hit = hit || ctx.aside.Hits(rows.back());
    }
    if (!hit) return true;
    for (const auto& r : rows) ctx.aside.Add(r);
    if (!g.aside) g.aside = kAsideHeld;
    back.push_back(std::move(g));
    return false;
  }
  TextGroup aside, on;
  aside.aside = g.aside ? g.aside : kAsideHeld;
  on.aside = g.aside;
  aside.chunk = 1;
  on.chunk = g.chunk;
  aside.breaks = on.breaks = g.breaks;
  aside.lastBreak = on.lastBreak = g.lastBreak;
  SplitAside(ctx, g, aside, on);
  if (!aside.texts.empty()) back.push_back(std::move(aside));
  g = std::move(on);
  return !g.texts.empty();
}

void GoOn(PassCtx& ctx, TextGroup waiting, TextGroup* held, int why, GroupResult& r, TextGroup& next, bool& more) {
  TextGroup aside, on;
  aside.aside = why;
  aside.chunk = 1;  // a piece at a time next: only the held row's texts wait again
  on.chunk = waiting.chunk;
  aside.breaks = waiting.breaks;
  aside.lastBreak = waiting.lastBreak;
  if (why == kAsideRefused) aside.refusedAt = ctx.qs.commits.load();
  SplitAside(ctx, waiting, aside, on);
  if (held && !held->texts.empty()) r.back.push_back(std::move(*held));
  if (!aside.texts.empty()) r.back.push_back(std::move(aside));
  r.stop = false;
  if (on.texts.empty()) return;
  next = std::move(on);
  more = true;
}

bool EndedHolders(PassCtx& ctx, int& endedRounds) {
  if (endedRounds >= 2 || ctx.book.EndLost(*ctx.held.conn, KillFailLog(ctx.qs)) == 0) return false;
  endedRounds++;
  return true;
}

bool NameHolder(PassCtx& ctx, const TextGroup& part, const std::vector<SqlTextStatement>& plan, const RunOutcome& o) {
  // The table of the texts that waited (a merged statement is of one).
  std::string table;
  if (o.failedAt < plan.size()) {
    const auto& texts = plan[o.failedAt].texts;
    const int first = o.failedText >= 0 ? o.failedText : texts.empty() ? -1 : texts.front();
    if (first >= 0) table = RowOf(ctx, part.texts[first]).table;
  }
  const auto now = ctx.qs.clock->Mono();
  auto h = ctx.qs.throttle.Allow("rowheld");
  if (!h) {
    // Between the lines: a table the last probe found held still is.
    std::lock_guard lk(ctx.qs.mu);
    auto it = ctx.qs.heldTables.find(table);
    return it != ctx.qs.heldTables.end() && now - it->second < kSqlTextLogEvery.ToChrono();
  }
  std::vector<std::string> waited;  // the statement that waited, as it ran
  if (o.failedAt < plan.size()) {
    if (o.failedText >= 0) {
      waited.push_back(part.texts[o.failedText]);
    } else {
      waited = plan[o.failedAt].setup;
      waited.push_back(plan[o.failedAt].sql);
    }
  } else if (!o.atText) {
    // The transaction's mark waited (every table held, a global read
    // lock): the probe waits on the mark table alike.
    waited = {"INSERT INTO sqltext_pass_mark (fid) VALUES ('" + ctx.qs.writer + "-probe')"};
    table = "sqltext_pass_mark";
  }
  // A failure of the probe leaves the holder unknown, never the pass.
  Blocker b;
  (void)utils::Guarded([&] { b = NameBlocker(*ctx.writes, *ctx.held.conn, ctx.datasourceId, waited, table); },
                       "NameBlocker");
  const std::string who = b.who.empty() ? std::string("未知") : b.who;
  if (o.failedAt < plan.size() && !table.empty()) {
    std::lock_guard lk(ctx.qs.mu);
    if (b.kind == dbutils::LockKind::kTable)
      ctx.qs.heldTables[table] = now;
    else
      ctx.qs.heldTables.erase(table);
  }
  if (b.kind == dbutils::LockKind::kGlobalRead) {
    utils::GlobalLogger()->WarnTypef("SQL", "SQL队列[%s]等待全局读锁超时(%s,另有%d个会话在等),持锁会话:%s%s",
                                     ctx.datasourceId, b.tableLock, b.alsoWaiting, who, utils::HeldBackSuffix(*h));
    return false;
  }
  if (b.kind != dbutils::LockKind::kTable) {
    utils::GlobalLogger()->WarnTypef("SQL", "SQL队列[%s]等待行锁超时,持锁会话:%s%s", ctx.datasourceId, who,
                                     utils::HeldBackSuffix(*h));
    return false;
  }
  utils::GlobalLogger()->WarnTypef("SQL", "SQL队列[%s]等待表锁超时,表%s被其他会话占用(%s,另有%d个会话在等),持锁会话:%s%s",
                                   ctx.datasourceId, table.empty() ? std::string("未知") : table, b.tableLock,
                                   b.alsoWaiting, who, utils::HeldBackSuffix(*h));
  return true;
}

void WaitAside(PassCtx& ctx, const std::vector<SqlTextStatement>& plan, const RunOutcome& o, TextGroup lost, int why,
               GroupResult& r, TextGroup& next, bool& more, bool tableHeld) {
  if (why == kAsideHeld) NoteHeldWait(ctx);
  std::vector<int> waiting;
  for (int t : plan[o.failedAt].texts)
    if (o.failedText < 0 || t == o.failedText) waiting.push_back(t);
  // Indices in the plan's texts of the lost statements' texts, sorted as
  // lost holds them.
  std::vector<int> kept;
  for (size_t k = o.lostAt; k < plan.size(); k++) kept.insert(kept.end(), plan[k].texts.begin(), plan[k].texts.end());
  std::sort(kept.begin(), kept.end());
  std::vector<int> seed;
  for (size_t i = 0; i < kept.size(); i++)
    if (std::find(waiting.begin(), waiting.end(), kept[i]) != waiting.end()) seed.push_back(static_cast<int>(i));
  SeedAside(ctx, lost, seed, true, tableHeld || why == kAsideRefused);
  if (!ctx.aside.all) {
    GoOn(ctx, std::move(lost), nullptr, why, r, next, more);
    return;
  }
  // Which rows is unknown: all waits.
  if (why == kAsideRefused) {
    lost.aside = why;
    lost.refusedAt = ctx.qs.commits.load();
  }
  r.back.push_back(std::move(lost));
}

namespace {

// A refusal that may be the text's own: a right the account lacks for what
// it writes, where others' writes land.
bool RightRefused(const utils::Error& err) {
  const unsigned n = dbutils::DbErrorNumber(err);
  return n == 1044 || n == 1142 || n == 1143;
}

}  // namespace

Refusal JudgeRefusal(PassCtx& ctx, const TextGroup& g, bool first, const RunOutcome& o, size_t planSize) {
  const uint64_t commits = ctx.qs.commits.load();
  const bool again = first && g.aside == kAsideRefused;  // the piece refused before
  if (!o.atText || o.failedAt >= planSize) return Refusal::kServer;
  // Refused again after the mark landed: its table still refuses; it
  // waits on, and the pass goes on with the others.
  if (again && commits == g.refusedAt) return Refusal::kTexts;
  if (again && RightRefused(o.err)) return Refusal::kOwn;
  // The server took the transaction's mark: its table refuses, not the
  // server, however many tables of the pass refuse.
  if (o.marked) return Refusal::kTexts;
  if (ctx.refused && commits == ctx.refusedAt) return Refusal::kServer;
  ctx.refused = true;
  ctx.refusedAt = commits;
  return Refusal::kTexts;
}

bool WriteRefused(const utils::Error& err) { return dbutils::IsWriteRefused(err) && !DatabaseGone(err); }

std::chrono::milliseconds RefusedWait(QueueState& qs) {
  const int64_t first = kSqlTextRefusedWait.Nanoseconds() / 1000000;
  int64_t cur = qs.refusedWaitMs.load();
  int64_t next = 0;
  do {
    // The worker's idle sleep bounds the wait taken; this bounds the number.
    next = cur == 0 ? first : std::min<int64_t>(cur * 2, int64_t{3600} * 1000);
  } while (!qs.refusedWaitMs.compare_exchange_weak(cur, next));
  return std::chrono::milliseconds(next);
}

}  // namespace tollgate::sqltext
