// The process-wide objects of the application, made before main() runs, in
// the order declared here, and never replaced.
//
// Thread rule: the objects themselves are thread-safe (see their headers);
// the references never change.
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
// the collector.
PrjHttpWs::WsHttpClt& wsPublishClient();

}  // namespace tollgate
