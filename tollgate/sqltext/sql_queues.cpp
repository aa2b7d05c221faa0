#include "sql_queues.h"

#include <algorithm>
#include <unordered_map>

#include "collector.h"
#include "default_timewheel.h"
#include "dbconn.h"
#include "logger.h"
#include "numeric_setting.h"
#include "prjhttputils.h"
#include "speed_monitor.h"
#include "sql_pass_log.h"

namespace tollgate {

namespace {

// The connection of this worker thread for a queue.
SqlTextPassConn& WorkerPassConn(const SqlTextQueue* queue) {
  thread_local std::unordered_map<const SqlTextQueue*, SqlTextPassConn> held;
  return held[queue];
}

}  // namespace

void StartSqlTextQueue(SqlTextQueue& queue, const std::string& datasourceId, utils::Clock& clock,
                       utils::Duration idleSleep, int64_t bound, int64_t bytes) {
  utils::Clock* c = &clock;
  // Each worker keeps its connection across passes that follow each other;
  // the idle call gives it back before a sleep that would leave it unused
  // for more than kSqlTextConnIdleClose (so an idle queue holds no slot of
  // dbBlockCounter), and when the worker leaves.
  queue.ConfigClock(clock)
      .ConfigIntervalCallBack(
          [&queue, datasourceId, c, idleSleep] {
            SqlTextPassConn& held = WorkerPassConn(&queue);
            // Straight into another pass (texts came during the last one)
            // with less than a pass's worth waiting: let them gather a
            // moment, so a pass commits hundreds of reports, not a few.
            if (held.flowing && queue.Count() < kSqlTextGrowAt) {
              c->SleepForOrUntil(std::min(kSqlTextGather, idleSleep).ToChrono(),
                                 [&queue] { return queue.IsTerminated(); });
            }
            const int taken = SqlTextPass(queue, datasourceId, *c, idleSleep, held);
            // After a full pass the worker is behind: the next follows at once.
            held.flowing = taken > 0 && taken < kSqlTextPassMax;
          },
          idleSleep)
      .ConfigIdleCallBackFunc([&queue, c, idleSleep](SqlTextQueue::WorkerRec& w) {
        SqlTextPassConn& held = WorkerPassConn(&queue);
        held.flowing = false;
        held.CloseIfIdle(*c, w.State() == 0, idleSleep);
      })
      .ConfigWorkNum(1, 8)
      .ConfigGrowWorkerIfTaskNum(kSqlTextGrowAt)
      .ConfigMaxQueueSize(bound > 0 ? bound : kDbQueueBound)
      .ConfigWeigh(SqlTextsWeight)
      .ConfigMaxQueueBytes(bytes, SqlTextsBytes)
      .Start();
}

int64_t QueuedSqlTexts(const SqlTextQueue& queue) {
  return queue.FoldQueued(int64_t{0}, [](int64_t n, const SqlTexts& item) { return n + SqlTextsWeight(item); });
}

int64_t FlushSqlTextRefusals() {
  return sqltext::FlushRefusedPushes(mainDbQueue(), "main") + sqltext::FlushRefusedPushes(logDbQueue(), "logs") +
         sqltext::FlushTableRefusals(mainDbQueue(), "main") + sqltext::FlushTableRefusals(logDbQueue(), "logs");
}

SqlTextRefusals SqlTextRefusalsLogged() { return sqltext::RefusalsLogged(); }

int64_t SqlTextsInPass(SqlTextQueue& queue) { return sqltext::TextsInPass(queue); }

int64_t SqlTextsBytes(const SqlTexts& item) {
  // A header, when there is one, is the first text and not counted.
  const size_t first = item.size() - static_cast<size_t>(SqlTextsWeight(item));
  int64_t n = 0;
  for (size_t i = first; i < item.size(); i++) n += static_cast<int64_t>(item[i].size());
  return n;
}

int64_t SqlTextQueueBound(const wrapper::SuperValue& conf) {
  return PrjConf::WholeSetting(conf, {kSqlTextQueueSizeKey, kSqlTextQueueSizeDefault, 1, 1, kSqlTextQueueSizeCeiling});
}

int64_t SqlTextQueueBytes(const wrapper::SuperValue& conf) {
  return PrjConf::WholeSetting(conf, {kSqlTextQueueBytesKey, kSqlTextQueueBytesDefault, 1, kSqlTextQueueBytesFloor,
                                      kSqlTextQueueBytesCeiling});
}

void StartDBQueue(int64_t sqlTextBound, int64_t sqlTextBytes) {
  utils::DefaultMonitorCenter().CheckStartSpeedTaskEx(2 * utils::Second);
  logsDbExecQueue().ConfigMonitor(true);
  mainDbExecQueue().ConfigWorkNum(1, 8);
  logsDbExecQueue().ConfigWorkNum(1, 8);
  mainDbExecQueue().StartDBExecQueueService("main");
  logsDbExecQueue().StartDBExecQueueService("logs");
  StartSqlTextQueue(logDbQueue(), "logs", utils::SystemClock::Instance(), 5 * utils::Second, sqlTextBound,
                    sqlTextBytes);
  StartSqlTextQueue(mainDbQueue(), "main", utils::SystemClock::Instance(), 5 * utils::Second, sqlTextBound,
                    sqlTextBytes);
}

std::string DebugDBBlockText() {
  std::string out;
  out += "mainDbQueue:" + mainDbQueue().String() + "\r\n";
  out += "logDbQueue:" + logDbQueue().String() + "\r\n";
  out += "mainDbExecQueue:" + mainDbExecQueue().String() + "\r\n";
  out += "logsDbExecQueue:" + logsDbExecQueue().String() + "\r\n";
  // Texts refused because too many of their table's wait (per table).
  if (auto t = sqltext::TableRefusalsText(mainDbQueue()); !t.empty()) out += "mainDbQueue refused by table:" + t + "\r\n";
  if (auto t = sqltext::TableRefusalsText(logDbQueue()); !t.empty()) out += "logDbQueue refused by table:" + t + "\r\n";
  if (auto lanes = WsCollectorLaneText(); !lanes.empty()) out += lanes + "\r\n";
  // The HTTP server's connections, bodies and handlers, and its refusals.
  if (auto http = PrjHttpUtils::HttpServerCountsJson(); !http.empty()) out += "httpServer:" + http + "\r\n";
  out += "\r\n\r\n";
  out += "DBConnBlock\r\n";
  if (auto counter = dbutils::DBBlockCounter()) out += counter->String();
  return out;
}

void OnHttpDebugDBBlock(PrjHttpUtils::ResponseWriter& w, PrjHttpUtils::HttpRequest&) { w.Write(DebugDBBlockText()); }

void AppInfoQueueState(utils::JSONBuilder& b) {
  auto counter = dbutils::DBBlockCounter();
  b.Spliter().Add("dbblock", counter ? counter->String() : std::string());
  b.Spliter().Add("mainDbQueue", mainDbQueue().String());
  b.Spliter().Add("logDbQueue", logDbQueue().String());
  b.Spliter().Add("mainDbExecQueue", mainDbExecQueue().String());
  b.Spliter().Add("logsDbExecQueue", logsDbExecQueue().String());
}

}  // namespace tollgate
