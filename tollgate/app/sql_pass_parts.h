// Parts of the SQL-text pass (sql_pass.cpp) shared with the handling of
// held rows and texts waiting aside (sql_aside.cpp): a group of texts, the
// pass's context, the row a text writes and the rows waiting aside. See
// the commit protocol in sql_queues.h.
//
// Thread rule: a PassCtx and its groups belong to one pass (or one part of
// a pass) and its thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sql_pass_log.h"
#include "sql_plan.h"
#include "sql_queues.h"
#include "sql_sessions.h"

namespace tollgate::sqltext {

// Why a group waits aside (see AsideRows): a row it writes was held, or
// it broke the link.
inline constexpr int kAsideHeld = 1;
inline constexpr int kAsideBroke = 2;

// Texts of one pass that run together: the fresh ones, or one item put
// back with its mark and what its losses taught.
struct TextGroup {
  std::string mark;                // of a transaction whose COMMIT answer was lost, or ""
  int64_t markAt = 0;              // the mark's time on the server's clock (Unix seconds); 0 unknown
  std::vector<std::string> texts;
  std::vector<int> unitOf;  // per text: its unit, or -1
  int chunk = 0;            // pieces per transaction after a loss; 0: as planned
  int breaks = 0;           // connections its one piece broke on its own (counted ones)
  int64_t lastBreak = 0;    // the last break, counted or not (a SessionBook sequence number)
  int aside = 0;            // waits aside: kAsideHeld, kAsideBroke, or 0
  bool Clean() const { return mark.empty() && chunk == 0 && breaks == 0 && aside == 0; }
};

// The pieces of a group in order: a unit, or a plain text.
inline std::vector<std::pair<size_t, size_t>> Pieces(const TextGroup& g) {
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

// The number of unique keys of a table (after SoleKeyOf asked); -1 unknown.
inline int64_t UniqueKeysOf(const SqlTextPassConn& held, const std::string& table) {
  auto it = held.uniqueKeys.find(table);
  return it == held.uniqueKeys.end() ? -1 : it->second;
}

// The row a text writes, as far as the pass can tell (see RowOf).
struct TextRow {
  enum Kind {
    kNone,     // an insert of a row no other text writes (no unique key named)
    kRow,      // the row of key in table
    kTable,    // some row of table
    kUnknown,  // anything
  } kind = kUnknown;
  std::string table;
  std::string key;  // "table\x1fkey" of kRow
};

// Rows whose texts wait aside for the next pass (held by another session,
// or a text of them broke the link alone), so that the texts of a row keep
// their order while other texts go on: a piece (a text, or a unit) waits
// aside when it may write a row that waits, and then its rows wait too.
struct AsideRows {
  std::set<std::string> rows, tables, keyTables;
  bool all = false;
  bool Empty() const { return !all && rows.empty() && tables.empty(); }
  bool Hits(const TextRow& r) const {
    if (all) return true;
    switch (r.kind) {
      case TextRow::kNone:
        return tables.count(r.table) > 0;
      case TextRow::kRow:
        return rows.count(r.key) > 0 || tables.count(r.table) > 0;
      case TextRow::kTable:
        return tables.count(r.table) > 0 || keyTables.count(r.table) > 0;
      case TextRow::kUnknown:
        return !Empty();
    }
    return true;
  }
  void Add(const TextRow& r) {
    switch (r.kind) {
      case TextRow::kNone:
        break;
      case TextRow::kRow:
        rows.insert(r.key);
        keyTables.insert(r.table);
        break;
      case TextRow::kTable:
        tables.insert(r.table);
        break;
      case TextRow::kUnknown:
        all = true;
        break;
    }
  }
};

// Everything a pass needs of its queue and connection.
struct PassCtx {
  SqlTextQueue& queue;
  const std::string& datasourceId;
  SqlTextPassConn& held;
  QueueState& qs;
  const SoleKeyFn& soleKey;
  const KeyFitsFn& keyFits;
  size_t maxBytes;
  SessionBook& book;
  AsideRows aside{};
  int asideWaits = 0;  // breaks that set texts aside in this pass
  int heldWaits = 0;   // lock waits on held rows in this pass
  int lockWait = -1;   // the sessions' lock wait now (seconds); -1 not set yet
};

// Seconds the pass's sessions wait for a row lock: the connection layer's
// rule (dbutils::LockWaitFor) with most as its bound.
int PassLockWait(const SqlTextPassConn& held, int most = kSqlTextLockWait);

// The lock wait of the connection's sessions from their next statement on
// (and on a session the client makes anew): lowered below the connection
// layer's, or back to it (never above).
void SetLockWait(SqlTextPassConn& held, int sec);

// A lock wait on a held row: after kSqlTextHeldWaitsPerPass of them a
// held row fails at once for the rest of the pass.
void NoteHeldWait(PassCtx& ctx);

// The row a text writes: an upsert or insert naming the table's only
// unique key, or a keyed UPDATE of that key, the key held by its column
// unchanged (kRow); an insert of a table without unique keys, or leaving
// the key to the server (kNone); other inserts and updates (kTable); other
// shapes, or tables whose keys could not be read (kUnknown).
TextRow RowOf(PassCtx& ctx, const std::string& t);

// Moves the pieces of src that wait aside (their rows joining ctx.aside)
// into aside and the others into on, in their order.
void SplitAside(PassCtx& ctx, TextGroup& src, TextGroup& aside, TextGroup& on);

// The rows of texts join ctx.aside (after a lock wait, a text writing no
// row another writes: its table), so that those texts wait aside.
void SeedAside(PassCtx& ctx, const TextGroup& g, const std::vector<int>& texts, bool lockWait);

// Before a later group of the pass runs: its pieces that may write a row
// waiting aside wait aside too (a group under a mark as a whole). False
// when nothing of g is left to run now.
bool SetAside(PassCtx& ctx, TextGroup& g, std::vector<TextGroup>& back);

}  // namespace tollgate::sqltext
