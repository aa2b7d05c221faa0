// The pass's key (writer.h): the writes of the passes (and of their
// probes, rolled back). Included only by the pass's own sources, never by
// a header, so no other code reaches it.
#pragma once

#include "dbconn.h"
#include "writer.h"

namespace tollgate::sqltext {

struct PassWrites {
  static dbutils::Writer Of(dbutils::DBConn& c) { return dbutils::KeyHolder<PassWrites>::Of(c); }
};

}  // namespace tollgate::sqltext
