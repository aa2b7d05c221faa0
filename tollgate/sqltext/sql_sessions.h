// The server sessions of a data source's SQL-text passes (see the commit
// protocol in sql_queues.h): those lost on the wire are the data source's
// session book (sessionbook.h, told by the connection layer); here, the
// session that holds a row another client keeps.
#pragma once

#include <string>
#include <vector>

#include "datasource.h"
#include "dbconn.h"
#include "lockholder.h"
#include "sessionbook.h"
#include "writer.h"

namespace tollgate::sqltext {

struct QueueState;
struct PassWrites;

using dbutils::kLostSessionsCeiling;
using dbutils::kLostSessionsKept;
using dbutils::ServerSession;
using dbutils::SessionBook;
using PrjConf::SessionBookOf;

// The KILL of a lost session refused: logged as a failing statement of the
// queue (held back with its kind).
SessionBook::KillFailFn KillFailLog(QueueState& qs);

// The session that holds the row or the table statements (what a pass ran
// when it waited for a lock) wait for: they run again (with the pass's
// key) on a session of their own in a transaction rolled back after, waiting at most
// kBlockerProbeWait seconds, while c reads what the server shows of the
// wait. A row lock: the server's lock-wait tables name the transaction
// they wait for, one that is not itself waiting (another waiter ahead of
// them is never named). A table lock (the probe's state "Waiting for table
// metadata lock", "... global read lock", "... backup lock", ...: a table
// another client holds with LOCK TABLES, a global read lock, an ALTER
// queued behind a long query): the state, the sessions waiting alike, and
// the holder where the server's metadata-lock table names one that is not
// itself waiting (a session in LOCK TABLES shows no state of its own).
// The holder is "<id> <user>@<host>, idle <n> s" (or "busy"); "" when
// unknown (no wait seen, no PROCESS right to see it, no thread for the
// probe, no metadata-lock table, every session in the way waiting
// itself): never a guess.
inline constexpr int kBlockerProbeWait = 2;
struct Blocker {
  dbutils::LockKind kind = dbutils::LockKind::kNone;  // kNone: no wait seen
  std::string who;
  std::string tableLock;  // the state of a table or global lock wait; "" a row lock or none seen
  int64_t alsoWaiting = 0;  // other sessions seen in that state
};
Blocker NameBlocker(const PassWrites& writes, dbutils::DBConn& c, const std::string& datasourceId,
                    const std::vector<std::string>& statements, const std::string& table);

}  // namespace tollgate::sqltext
