// The publication of commands to stations and casters on their topic
// "/cmd/<id>", and the batch rows that record them.
//
// A publication goes through the command publisher (wsPublishClient by
// default) and is recorded in gnss_strategy_status_log through logDbQueue;
// the text recorded has the value of every "pass" member masked as "***"
// (the frame keeps it). A failed WsHttp publication also marks the device's
// gnss_batch_log row of that batch key and operation (ftid, fsign, fmode)
// as failed, through logsDbExecQueue.
//
// Thread rule: publications run in parallel. SetCommandPublisher and
// SetHandshakeClock are for tests and start-up, before any exchange runs;
// the publisher is guarded by a mutex all the same, the clock is atomic.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock.h"
#include "dbconn.h"
#include "dbrows.h"
#include "error.h"
#include "httprec.h"

namespace tollgate {

// Publishes text on topic with the frame rules of WsHttpClt; the error when
// nothing was taken for sending.
using CommandPublishFn = std::function<utils::Error(std::string_view topic, std::string_view text)>;
// Replaces the publisher; an empty function restores wsPublishClient.
void SetCommandPublisher(CommandPublishFn fn);

// The operation of the batch strategy issue.
inline constexpr const char* kOpStrategyIssue = "策略下发";

// The clock of the hand-shake stamps and polls (the system clock unless
// set; nullptr sets it back). For tests and start-up, before any exchange.
void SetHandshakeClock(const utils::Clock* clock);
const utils::Clock& HandshakeClock();

// Columns of a gnss_batch_log row besides its key (ftid, fsign, fmode).
using BatchCols = std::vector<std::pair<std::string, dbutils::SqlArg>>;
// Writes the device's batch row of (ftid, fsign, fmode) through
// logsDbExecQueue, keyed by that row: the given columns replace those of an
// existing row, else a row is inserted (a count, then an update or an
// insert). The table has no unique key, so this is the one writer of the
// batch rows: the routes, the polls and failed publications all push here,
// and the row's callbacks run one at a time in push order, never two
// inserts at once. A write the server refuses for a while waits in the
// queue; one cut by a lost connection runs again; any other failure is
// logged ("sql(%s)异常:%s"). false: the queue refused the row.
bool QueueBatchRow(const std::string& ftid, const std::string& fsign, const std::string& fmode, BatchCols cols);

// The message with every "pass" member's value replaced by "***".
std::string MaskPasswords(std::string_view message);

// Publishes, records, prints "%s成功!" / "%s错误!" and replies {"code":0} or
// {"code":-1} (once per exchange).
void WsHttp(const std::string& message, const std::string& deviceId, PrjHttpUtils::HttpRec& rec,
            const std::string& batchKey, const std::string& batchText, const std::string& operation);
// Publishes and records the status row only; the publication's error.
utils::Error WsHttp2(const std::string& message, const std::string& deviceId, PrjHttpUtils::HttpRec& rec);

// A trace line of the device routes on standard output (cut and escaped:
// it carries station ids from requests).
void CommandTraceLine(const std::string& text);
// Now as the batch rows' times write it, local YYYY-MM-DD hh:mm:ss.
std::string BatchTimeText();

}  // namespace tollgate
