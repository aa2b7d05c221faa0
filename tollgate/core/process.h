// The core unit: what every subsystem of the program shares (the process
// objects below, table names, the schema and its loader, reachable
// connections, row reading). It uses only the libraries under tavo/.
//
// The process-wide objects every subsystem shares: the two callback queues
// and the two SQL-text queues of the databases, the alarm centres, the
// publishing WebSocket client and the address it dials. They are made
// before main() runs, in the order declared here, and never replaced nor
// destroyed (detached tasks may use them until the process ends).
//
// Thread rule: the objects themselves are thread-safe (see their headers);
// the references never change. wsURL is written by the start-up on the
// starting thread before any task reads it, and guarded by a mutex all the
// same.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dbqueuetask.h"
#include "queuetask.h"
#include "subscribe_center.h"
#include "timeutil.h"
#include "wshttpclt.h"

namespace tollgate {

// One queued item of the SQL-text queues: a list of one text.
using SqlTexts = std::vector<std::string>;
using SqlTextQueue = utils::QueueTask<SqlTexts>;

// Callbacks run on the data source "main" / "logs".
PrjDBUtils::DBQueueTask& mainDbExecQueue();
PrjDBUtils::DBQueueTask& logsDbExecQueue();
// SQL texts run on "logs" / "main".
SqlTextQueue& logDbQueue();
SqlTextQueue& mainDbQueue();
// Origin of the login token's expiry claim: 2010-02-01 07:28:00 UTC.
utils::Time tokenEpoch();
utils::SubscribeCenter& instantAlarmCenter();
utils::SubscribeCenter& reportAlarmCenter();
// The one client through which the system publishes; made here, started by
// the collector. It dials the wsURL in effect when it starts.
PrjHttpWs::WsHttpClt& wsPublishClient();

// The address of the data-collection service that every WebSocket client
// dials; "ws-url" of the configuration replaces the default.
inline constexpr const char* kDefaultWsURL = "ws://127.0.0.1:3000/ws/cmd/service";
std::string wsURL();
// Sets the address, also for wsPublishClient.
void SetWsURL(const std::string& url);

}  // namespace tollgate
