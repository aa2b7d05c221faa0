// Held rows and texts waiting aside (see the commit protocol in
// sql_queues.h): the pass's lock wait, the rows texts write, and which
// texts wait aside so that the rest of a pass goes on.
#include <algorithm>
#include <optional>

#include "dbconn.h"
#include "sql_lexer.h"
#include "sql_pass_parts.h"

namespace tollgate::sqltext {

int PassLockWait(const SqlTextPassConn& held, int most) {
  return dbutils::LockWaitFor(held.conn->Pool()->Config(), most);
}

// The lock wait of the connection's sessions from their next statement on
// (and on a session the client makes anew): lowered below the connection
// layer's, or back to it.
void SetLockWait(SqlTextPassConn& held, int sec) { held.conn->Pool()->LowerLockWait(sec); }

// A lock wait on a held row: after kSqlTextHeldWaitsPerPass of them a
// held row fails at once for the rest of the pass.
void NoteHeldWait(PassCtx& ctx) {
  if (++ctx.heldWaits < kSqlTextHeldWaitsPerPass || ctx.lockWait == 0) return;
  ctx.lockWait = 0;
  SetLockWait(ctx.held, 0);
}

// The row a text writes: an upsert or insert naming the table's only
// unique key, or a keyed UPDATE of that key, the key held by its column
// unchanged (kRow); an insert of a table without unique keys, or leaving
// the key to the server (kNone); other inserts and updates (kTable); other
// shapes, or tables whose keys could not be read (kUnknown).
TextRow RowOf(PassCtx& ctx, const std::string& t) {
  TextRow row;
  if (auto ins = ParseInsert(t)) {
    row.table = ins->table;
    const std::string col = ColumnName(ctx.soleKey(ins->table));
    const int64_t keys = UniqueKeysOf(ctx.held, ins->table);
    if (keys < 0) return row;
    row.kind = TextRow::kNone;
    if (keys == 0) return row;  // no row of it is written twice
    row.kind = TextRow::kTable;
    if (col.empty()) return row;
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
    if (at == npos) {
      row.kind = TextRow::kNone;  // a key the server makes (AUTO_INCREMENT)
      return row;
    }
    if (auto key = ctx.keyFits(ins->table, col, RowField(ins->row, at))) {
      row.kind = TextRow::kRow;
      row.key = ins->table + "\x1f" + *key;
    }
    return row;
  }
  if (auto up = ParseKeyedUpdate(t)) {
    row.table = up->table;
    const std::string col = ColumnName(ctx.soleKey(up->table));
    if (UniqueKeysOf(ctx.held, up->table) < 0) return row;
    row.kind = TextRow::kTable;
    const auto key = !col.empty() && ColumnName(up->keyCol) == col ? ctx.keyFits(up->table, up->keyCol, up->key)
                                                                     : std::nullopt;
    if (key) {
      row.kind = TextRow::kRow;
      row.key = up->table + "\x1f" + *key;
    }
    return row;
  }
  return row;
}

// Moves the pieces of src that wait aside (their rows joining ctx.aside)
// into aside and the others into on, in their order.
void SplitAside(PassCtx& ctx, TextGroup& src, TextGroup& aside, TextGroup& on) {
  for (const auto& [from, to] : Pieces(src)) {
    std::vector<TextRow> rows;
    bool hit = false;
    for (size_t i = from; i < to; i++) {
      rows.push_back(RowOf(ctx, src.texts[i]));
      hit = hit || ctx.aside.Hits(rows.back());
    }
    if (hit)
      for (const auto& r : rows) ctx.aside.Add(r);
    TextGroup& into = hit ? aside : on;
    for (size_t i = from; i < to; i++) {
      into.texts.push_back(std::move(src.texts[i]));
      into.unitOf.push_back(src.unitOf[i]);
    }
  }
  src.texts.clear();
  src.unitOf.clear();
}

// The rows of texts join ctx.aside (after a lock wait, a text writing no
// row another writes: its table), so that those texts wait aside.
void SeedAside(PassCtx& ctx, const TextGroup& g, const std::vector<int>& texts, bool lockWait) {
  std::vector<int> units;
  for (int t : texts)
    if (g.unitOf[t] >= 0) units.push_back(g.unitOf[t]);
  for (size_t i = 0; i < g.texts.size(); i++) {
    const bool seed = std::find(texts.begin(), texts.end(), static_cast<int>(i)) != texts.end() ||
                      std::find(units.begin(), units.end(), g.unitOf[i]) != units.end();
    if (!seed) continue;
    TextRow r = RowOf(ctx, g.texts[i]);
    if (lockWait && r.kind == TextRow::kNone) r.kind = TextRow::kTable;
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

}  // namespace tollgate::sqltext
