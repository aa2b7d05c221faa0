// What a write waiting for a lock waits for, told by what the server shows:
// a row lock (InnoDB's lock-wait tables), a table lock (LOCK TABLES, an
// ALTER queued behind a long query: the waiter's state "Waiting for table
// metadata lock", ...) or a global read lock (FLUSH TABLES WITH READ LOCK,
// a backup: "Waiting for global read lock", "Waiting for backup lock"),
// and the session holding it where the server names one (the metadata-lock
// table is a plugin; the lock-wait tables need the PROCESS right). Never a
// guess: a holder not seen is "".
//
// Thread rule: stateless; each call reads on the connection it is given,
// which belongs to the calling thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dbconn.h"

namespace dbutils {

enum class LockKind { kNone, kRow, kTable, kGlobalRead };

// The kind of a wait by the server's state of the waiting session
// (PROCESSLIST.STATE); kNone for a state that is no lock wait of those.
LockKind LockKindOfState(std::string_view state);

struct LockWait {
  LockKind kind = LockKind::kNone;
  std::string state;         // the waiter's state of a table or global lock wait
  std::string who;           // "<id> <user>@<host>, idle <n> s" (or "busy"); "" unknown
  int64_t alsoWaiting = 0;   // other sessions seen waiting alike
};

// The wait of session waiterId as the server shows it now, read on c (a
// session of its own). A table or global lock by the waiter's state; with
// table, the holder of that table's lock (or of the global lock) where the
// metadata-lock table shows one that is not itself waiting. Otherwise a row
// lock where the lock-wait tables show the waiter's transaction waiting
// for one that is not itself waiting (rowsSeen set false when they cannot
// be read). kNone: no wait seen (yet).
LockWait ReadLockWait(DBConn& c, int64_t waiterId, const std::string& table, bool& rowsSeen);

// For a wait that is over (the waiter cannot be asked): what holds writes
// on the server now, read on c. A global read lock or a table lock where
// other sessions wait for one, or where the metadata-lock table shows one
// held; else rows where a transaction waits for another's lock, or where
// another transaction holds row locks. kNone when nothing is seen.
LockWait ReadServerLocks(DBConn& c);

// The kind in the words of the log lines: "row", "table", "global read".
const char* LockKindName(LockKind kind);

}  // namespace dbutils
