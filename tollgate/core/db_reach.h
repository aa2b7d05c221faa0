// Opening a data-access object for a handler that acts on the database.
//
// Connections open lazily: PrepareDBConn succeeds for any registered data
// source, and a server that is down shows only at the first statement. A
// handler that changes state (records, replies, commands) on the strength
// of an open connection opens it here, so a database that cannot be reached
// fails like a data source that cannot be opened.
//
// Thread rule: any thread; the object belongs to the caller.
#pragma once

#include "daohelper.h"
#include "error.h"

namespace tollgate {

// PrepareDBConn, then a ping on the connection; the first error, or none.
utils::Error PrepareReachableDBConn(PrjDBUtils::DAOHelper& dao);

}  // namespace tollgate
