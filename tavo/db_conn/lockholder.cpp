#include "lockholder.h"

#include "dbrows.h"
#include "sqlvalue.h"

namespace dbutils {

namespace {

// "<id> <user>@<host>, idle <n> s" of a row of ID, USER, HOST, TIME, COMMAND.
std::string SessionText(Rows& rows) {
  const int64_t id = ToSqlValue(rows.Value(0)).AsInt64(0);
  const std::string user = ToSqlValue(rows.Value(1)).AsString("");
  const std::string host = ToSqlValue(rows.Value(2)).AsString("");
  const bool idle = ToSqlValue(rows.Value(4)).AsString("") == "Sleep";
  return std::to_string(id) + " " + user + "@" + host + (idle ? ", idle " : ", busy ") +
         std::to_string(ToSqlValue(rows.Value(3)).AsInt64(0)) + " s";
}

constexpr const char* kSessionCols = "p.ID, p.USER, p.HOST, p.TIME, p.COMMAND";

// The holder of a global read lock (FTWRL, a backup) or of table's
// metadata lock, where the metadata-lock table shows one not itself
// waiting; "" when none or no such table.
std::string MetadataHolder(DBConn& c, int64_t waiterId, LockKind kind, const std::string& table) {
  const bool global = kind == LockKind::kGlobalRead;
  auto [rows, err] = c.Query(
      std::string("SELECT ") + kSessionCols +
          " FROM information_schema.METADATA_LOCK_INFO m JOIN information_schema.PROCESSLIST p ON p.ID = m.THREAD_ID "
          "WHERE m.THREAD_ID <> ? AND COALESCE(p.STATE, '') NOT LIKE 'Waiting for %' AND " +
          (global ? std::string("(m.LOCK_TYPE LIKE '%global%' OR m.LOCK_TYPE LIKE '%backup%') ")
                  : std::string("m.TABLE_SCHEMA = DATABASE() AND m.TABLE_NAME = ? ")) +
          "ORDER BY p.TIME DESC LIMIT 1",
      global ? SqlArgs{waiterId} : SqlArgs{waiterId, table});
  if (!err && rows && rows->Next()) return SessionText(*rows);
  return "";
}

}  // namespace

LockKind LockKindOfState(std::string_view state) {
  if (state == "Waiting for global read lock" || state == "Waiting for backup lock") return LockKind::kGlobalRead;
  if (state.starts_with("Waiting for table") || state == "Waiting for schema metadata lock")
    return LockKind::kTable;
  return LockKind::kNone;
}

const char* LockKindName(LockKind kind) {
  switch (kind) {
    case LockKind::kRow:
      return "row";
    case LockKind::kTable:
      return "table";
    case LockKind::kGlobalRead:
      return "global read";
    case LockKind::kNone:
      break;
  }
  return "unknown";
}

LockWait ReadLockWait(DBConn& c, int64_t waiterId, const std::string& table, bool& rowsSeen) {
  LockWait w;
  auto [st, err] = c.Query("SELECT STATE FROM information_schema.PROCESSLIST WHERE ID = ?", {waiterId});
  if (!err && st && st->Next()) {
    const std::string state = ToSqlValue(st->Value(0)).AsString("");
    if (const LockKind kind = LockKindOfState(state); kind != LockKind::kNone) {
      w.kind = kind;
      w.state = state;
      w.alsoWaiting = GetFirstValAsInt64(
          c, 0, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE = ? AND ID <> ?", {state, waiterId});
      w.who = MetadataHolder(c, waiterId, kind, table);
      return w;
    }
  }
  if (!rowsSeen) return w;
  auto [rows, qerr] = c.Query(
      std::string("SELECT ") + kSessionCols +
      " FROM information_schema.INNODB_LOCK_WAITS w "
      "JOIN information_schema.INNODB_TRX r ON r.trx_id = w.requesting_trx_id "
      "JOIN information_schema.INNODB_TRX b ON b.trx_id = w.blocking_trx_id "
      "JOIN information_schema.PROCESSLIST p ON p.ID = b.trx_mysql_thread_id "
      "WHERE r.trx_mysql_thread_id = ? AND b.trx_state <> 'LOCK WAIT' ORDER BY b.trx_started LIMIT 1",
      {waiterId});
  if (qerr) {
    rowsSeen = false;  // no PROCESS right, or the connection went: unknown
  } else if (rows && rows->Next()) {
    w.kind = LockKind::kRow;
    w.who = SessionText(*rows);
  }
  return w;
}

LockWait ReadServerLocks(DBConn& c) {
  LockWait w;
  // Sessions waiting for a global or table lock now: the most of one state.
  auto [st, err] = c.Query(
      "SELECT STATE, COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND "
      "STATE IN ('Waiting for global read lock', 'Waiting for backup lock', 'Waiting for table metadata lock', "
      "'Waiting for table level lock', 'Waiting for table flush') GROUP BY STATE");
  while (!err && st && st->Next()) {
    const std::string state = ToSqlValue(st->Value(0)).AsString("");
    const LockKind kind = LockKindOfState(state);
    // A global read lock holds every write: it is the one named.
    if (w.kind == LockKind::kGlobalRead && kind != LockKind::kGlobalRead) continue;
    if (w.kind == kind && ToSqlValue(st->Value(1)).AsInt64(0) <= w.alsoWaiting) continue;
    w.kind = kind;
    w.state = state;
    w.alsoWaiting = ToSqlValue(st->Value(1)).AsInt64(0);
  }
  // Held, whether or not someone waits now: a global read lock, then tables
  // another session locked with LOCK TABLES (the metadata-lock table).
  if (w.kind == LockKind::kNone) {
    auto [m, merr] = c.Query(
        "SELECT m.LOCK_MODE FROM information_schema.METADATA_LOCK_INFO m WHERE m.THREAD_ID <> CONNECTION_ID() AND "
        "(m.LOCK_MODE LIKE 'MDL_BACKUP_FTWRL%' OR m.LOCK_MODE IN ('MDL_SHARED_NO_READ_WRITE', "
        "'MDL_SHARED_READ_ONLY', 'MDL_SHARED_NO_WRITE')) ORDER BY m.LOCK_MODE LIKE 'MDL_BACKUP%' DESC LIMIT 1");
    if (!merr && m && m->Next())
      w.kind = ToSqlValue(m->Value(0)).AsString("").starts_with("MDL_BACKUP") ? LockKind::kGlobalRead : LockKind::kTable;
  }
  if (w.kind != LockKind::kNone) {
    if (w.kind == LockKind::kGlobalRead) w.who = MetadataHolder(c, 0, w.kind, "");
    return w;
  }
  // Rows: the oldest transaction others wait for that is not itself
  // waiting; when nobody waits now, the oldest other one holding row locks.
  const char* const rowHolders[] = {
      " FROM information_schema.INNODB_LOCK_WAITS w "
      "JOIN information_schema.INNODB_TRX b ON b.trx_id = w.blocking_trx_id "
      "JOIN information_schema.PROCESSLIST p ON p.ID = b.trx_mysql_thread_id "
      "WHERE b.trx_state <> 'LOCK WAIT' ORDER BY b.trx_started LIMIT 1",
      " FROM information_schema.INNODB_TRX b "
      "JOIN information_schema.PROCESSLIST p ON p.ID = b.trx_mysql_thread_id "
      "WHERE b.trx_mysql_thread_id <> CONNECTION_ID() AND b.trx_state <> 'LOCK WAIT' AND b.trx_rows_locked > 0 "
      "ORDER BY b.trx_started LIMIT 1"};
  for (const char* from : rowHolders) {
    auto [rows, rerr] = c.Query(std::string("SELECT ") + kSessionCols + from);
    if (!rerr && rows && rows->Next()) {
      w.kind = LockKind::kRow;
      w.who = SessionText(*rows);
      return w;
    }
  }
  return w;
}

}  // namespace dbutils
