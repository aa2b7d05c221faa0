// The pass's key (writer.h): the writes of a pass (and of its probes,
// rolled back). Each pass makes one (SqlTextPass) and hands it down with
// its context (PassCtx::writes) to what writes for it; no other code can
// make one or copy it. Included only by the pass's own sources.
//
// Thread rule: it holds no state; the threads of one pass (its parts, its
// probes) use it while the pass waits for them.
#pragma once

#include <string>

#include "clock.h"
#include "dbconn.h"
#include "sql_queues.h"
#include "writer.h"

namespace tollgate::sqltext {

struct PassWrites {
  PassWrites(const PassWrites&) = delete;
  PassWrites& operator=(const PassWrites&) = delete;

  dbutils::Writer Of(dbutils::DBConn& c) const { return dbutils::KeyHolder<PassWrites>::Of(c); }

 private:
  PassWrites() = default;
  friend int tollgate::SqlTextPass(SqlTextQueue& queue, const std::string& datasourceId, utils::Clock& clock,
                                   utils::Duration retrySleep, SqlTextPassConn& held);
};

}  // namespace tollgate::sqltext
