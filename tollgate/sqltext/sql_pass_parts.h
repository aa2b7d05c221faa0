// Parts of the SQL-text pass (sql_pass.cpp) shared with the handling of
// held rows and texts waiting aside (sql_aside.cpp): a group of texts, the
// pass's context, the row a text writes and the rows waiting aside. See
// the commit protocol in sql_queues.h.
//
// Thread rule: a PassCtx and its groups belong to one pass (or one part of
// a pass) and its thread.
#pragma once

#include <cstddef>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sql_pass_log.h"
#include "sql_plan.h"
#include "sql_queues.h"
#include "sql_sessions.h"

namespace tollgate::sqltext {

struct PassWrites;

// Why a group waits aside (see AsideRows): a row it writes was held, it
// broke the link, or the server refused its first piece.
inline constexpr int kAsideHeld = 1;
inline constexpr int kAsideBroke = 2;
inline constexpr int kAsideRefused = 3;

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
  int aside = 0;            // waits aside: kAsideHeld, kAsideBroke, kAsideRefused, or 0
  uint64_t refusedAt = 0;   // kAsideRefused: the queue's commits when it was refused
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

// The unique keys of a table, each its columns (after SoleKeyOf asked);
// nullptr unknown.
inline const std::vector<std::vector<std::string>>* UniqueKeysOf(const SqlTextPassConn& held,
                                                                 const std::string& table) {
  auto it = held.uniqueKeys.find(table);
  return it == held.uniqueKeys.end() ? nullptr : &it->second;
}

// The row a text writes, as far as the pass can tell (see RowOf).
struct TextRow {
  enum Kind {
    kNone,     // an insert of a row no other text writes (no unique key named)
    kRow,      // the row of key in table, told by the unique column col
    kTable,    // some row of table
    kUnknown,  // anything
  } kind = kUnknown;
  std::string table;
  std::string col;  // of kRow
  std::string key;  // "table\x1fcol\x1fkey" of kRow
  std::string lead;  // of kNone: the row's first value (its station)
};

// Rows whose texts wait aside for the next pass (held by another session,
// or a text of them broke the link alone), so that the texts of a row keep
// their order while other texts go on: a piece (a text, or a unit) waits
// aside when it may write a row that waits, and then its rows wait too. A
// row told by one unique column may be the one another text tells by
// another: those of one table by two columns meet.
struct AsideRows {
  std::set<std::string> rows, tables;
  std::map<std::string, std::set<std::string>> keyCols;  // table -> columns of its rows
  bool all = false;
  bool Empty() const { return !all && rows.empty() && tables.empty(); }
  bool Hits(const TextRow& r) const {
    if (all) return true;
    switch (r.kind) {
      case TextRow::kNone:
        return tables.count(r.table) > 0;
      case TextRow::kRow: {
        if (rows.count(r.key) > 0 || tables.count(r.table) > 0) return true;
        auto it = keyCols.find(r.table);
        return it != keyCols.end() && (it->second.size() > 1 || !it->second.count(r.col));
      }
      case TextRow::kTable:
        return tables.count(r.table) > 0 || keyCols.count(r.table) > 0;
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
        keyCols[r.table].insert(r.col);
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
  // The pass's key (sql_pass_writes.h); none in a context only asked which
  // rows texts write.
  const PassWrites* writes = nullptr;
  AsideRows aside{};
  int asideWaits = 0;  // breaks that set texts aside in this pass
  // Lock waits on held rows in this pass, shared by the parts of a split
  // pass.
  std::shared_ptr<std::atomic<int>> heldWaits = std::make_shared<std::atomic<int>>(0);
  int lockWait = -1;   // the sessions' lock wait now (seconds); -1 not set yet
  // A text refused in this part of the pass: the queue's commits then.
  bool refused = false;
  uint64_t refusedAt = 0;
  // Texts set aside in this pass, by table (kSqlTextTableWaitMax).
  std::map<std::string, int64_t> asideOf{};
};

// What running a plan left (see RunPlan).
struct RunOutcome {
  size_t lostAt = npos;   // the first statement whose texts go back
  size_t lostEnd = npos;  // with a lost COMMIT answer: the end of that transaction
  std::string lostMark;   // the mark the texts [lostAt, lostEnd) go back under
  int64_t lostMarkAt = 0;  // its time on the server's clock
  bool atText = false;    // lost while a statement of the texts was on its way
  bool marked = false;    // the lost transaction's mark had landed
  size_t failedAt = npos;  // the statement of the texts that failed
  int failedText = -1;     // of it, the text that failed alone, or -1
  std::chrono::steady_clock::duration failedFor{};  // how long the failed statement was on its way
  utils::Error err;
};

// What running one group left to do.
struct GroupResult {
  std::vector<TextGroup> back;  // put back, in queue order
  utils::Error err;             // why the pass stops
  bool stop = false;            // the pass stops here; later groups go back as they are
  std::chrono::milliseconds wait{0};  // before the next try (at most the retry sleep)
};

// The server or the account refuses writes for a while (the connection
// still there): no fault of the texts.
bool WriteRefused(const utils::Error& err);

// How a refused statement of a group is taken (see the commit protocol):
// kServer, no text is at fault (refused at the mark or a savepoint, or, in
// a transaction that runs unmarked, at a second text of the pass with
// nothing committed since the first): every text waits and the pass stops;
// kOwn, the piece refused before for a right it lacks and others committed
// since: it is dropped (with the texts of its shape waiting with it); kTexts, refused after its transaction's mark landed
// (the refusal is its table's, whatever the kind of text), or refused
// first: every text of its table waits aside, the others go on (noted in
// ctx). first: the group's first piece ran.
enum class Refusal { kNone, kTexts, kOwn, kServer };
Refusal JudgeRefusal(PassCtx& ctx, const TextGroup& g, bool first, const RunOutcome& o, size_t planSize);

// What a text needs rights for, as far as the pass can tell: texts of one
// shape (an insert's verb, table, column list and upsert tail, as the
// planner merges them; a keyed UPDATE's table and columns; a keyed
// DELETE's table and key column) are refused by the same missing right.
// "" for other shapes.
std::string RightsShape(const std::string& t);

// Texts dropped by the pass (counted in SqlTextPassStats::dropped).
void CountDropped(int64_t n);

// The wait before the next try after a refusal: kSqlTextRefusedWait,
// doubling at each refusal until a transaction of the queue commits.
std::chrono::milliseconds RefusedWait(QueueState& qs);

// Seconds the pass's sessions wait for a row lock: the connection layer's
// rule (dbutils::LockWaitFor) with most as its bound.
int PassLockWait(const SqlTextPassConn& held, int most = kSqlTextLockWait);

// The lock wait of the connection's sessions from their next statement on
// (and on a session the client makes anew): lowered below the connection
// layer's, or back to it (never above).
void SetLockWait(SqlTextPassConn& held, int sec);

// A lock wait on a held row: after kSqlTextHeldWaitsPerPass of them (in
// all the parts of the pass) a held row fails at once for the rest of the
// pass.
void NoteHeldWait(PassCtx& ctx);
// Before a transaction: when the parts of the pass waited out their held
// waits, this one waits no more either.
void HeldWaitsSpent(PassCtx& ctx);

// The row a text writes (a row is told by any unique key of one column):
// an upsert or insert naming the table's only unique key, an insert
// naming one unique key of a table with several, a keyed UPDATE or DELETE
// by equality on a unique key that changes no unique column, the key held
// by its column unchanged (kRow); an insert of a table without unique
// keys, or leaving the keys to the server (kNone); other inserts, upserts
// and REPLACEs of a table with several unique keys (they reach rows by two
// keys) and other updates and deletes (kTable); other shapes, or tables
// whose keys could not be read (kUnknown).
TextRow RowOf(PassCtx& ctx, const std::string& t);

// Moves the pieces of src that wait aside (their rows joining ctx.aside)
// into aside and the others into on, in their order.
void SplitAside(PassCtx& ctx, TextGroup& src, TextGroup& aside, TextGroup& on);

// The rows of texts join ctx.aside (with table, a text writing no row
// another writes: its table, as after a lock wait or a refusal; with
// wholeTable, every row of its table: the table is held), so that those
// texts wait aside.
void SeedAside(PassCtx& ctx, const TextGroup& g, const std::vector<int>& texts, bool table, bool wholeTable = false);

// Before a later group of the pass runs: its pieces that may write a row
// waiting aside wait aside too (a group under a mark as a whole). False
// when nothing of g is left to run now.
bool SetAside(PassCtx& ctx, TextGroup& g, std::vector<TextGroup>& back);

// The pieces of waiting that may write a row waiting aside wait aside
// (after held, when given; why they wait, and for kAsideRefused the
// queue's commits then); the others are left in next (more set) to run
// now.
void GoOn(PassCtx& ctx, TextGroup waiting, TextGroup* held, int why, GroupResult& r, TextGroup& next, bool& more);

// A lock wait of a transaction: our sessions lost on the wire that may
// hold the row are ended (at most twice a group); true when one was, and
// the transaction runs again.
bool EndedHolders(PassCtx& ctx, int& endedRounds);

// A lock wait that no ended session explains: the session holding the row
// or the table the statement failedAt of plan (or its text failedText)
// waited for is named, at most once per kSqlTextLogEvery. True when that
// was seen to be a table held (a metadata lock), by this probe or, between
// the lines, by one within the last kSqlTextLogEvery.
bool NameHolder(PassCtx& ctx, const TextGroup& part, const std::vector<SqlTextStatement>& plan, const RunOutcome& o);

// The texts of the statement failedAt of plan (or its text failedText)
// waited for a held row (why kAsideHeld) or were refused (kAsideRefused):
// they and every later text of their rows wait aside, the rest of lost
// (the texts of the statements from lostAt on, then the rest of the
// group) goes on in next, however many rows wait. Refused, or tableHeld
// (the wait was for their table, held whole): every text of their table
// waits.
void WaitAside(PassCtx& ctx, const std::vector<SqlTextStatement>& plan, const RunOutcome& o, TextGroup lost, int why,
               GroupResult& r, TextGroup& next, bool& more, bool tableHeld = false);

}  // namespace tollgate::sqltext
