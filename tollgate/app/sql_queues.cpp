#include "sql_queues.h"

#include <algorithm>
#include <unordered_map>

#include "collector.h"
#include "default_timewheel.h"
#include "dbconn.h"
#include "logger.h"
#include "speed_monitor.h"

namespace tollgate {

namespace {

// The connection of this worker thread for a queue.
SqlTextPassConn& WorkerPassConn(const SqlTextQueue* queue) {
  thread_local std::unordered_map<const SqlTextQueue*, SqlTextPassConn> held;
  return held[queue];
}

}  // namespace

void StartSqlTextQueue(SqlTextQueue& queue, const std::string& datasourceId, utils::Clock& clock,
                       utils::Duration idleSleep, int64_t bound) {
  utils::Clock* c = &clock;
  // Each worker keeps its connection across passes; it is closed by the idle
  // call after more than kSqlTextConnIdleClose without a pass that ran texts,
  // and when the worker leaves.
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
      .ConfigIdleCallBackFunc([&queue, c](SqlTextQueue::WorkerRec& w) {
        SqlTextPassConn& held = WorkerPassConn(&queue);
        held.flowing = false;
        held.CloseIfIdle(*c, w.State() == 0);
      })
      .ConfigWorkNum(1, 8)
      .ConfigGrowWorkerIfTaskNum(kSqlTextGrowAt)
      .ConfigMaxQueueSize(bound > 0 ? bound : kDbQueueBound)
      .Start();
}

int64_t QueuedSqlTexts(const SqlTextQueue& queue) {
  return queue.FoldQueued(int64_t{0}, [](int64_t n, const SqlTexts& item) {
    n += static_cast<int64_t>(item.size());
    if (!item.empty() && item.front().starts_with(kSqlTextHeaderPrefix)) n--;
    return n;
  });
}

int64_t SqlTextQueueBound(const wrapper::SuperValue& conf) {
  auto v = conf.ValueByName(kSqlTextQueueSizeKey);
  if (!v) return kDbQueueBound;
  const int64_t n = conf.IntByName(kSqlTextQueueSizeKey, 0);
  if (n > 0) return n;
  utils::GlobalLogger()->WarnTypef("app", "配置项%s无效:%s, 使用默认值%d", kSqlTextQueueSizeKey,
                                   v->AsJSONBytes(false).substr(0, 64), kDbQueueBound);
  return kDbQueueBound;
}

void StartDBQueue(int64_t sqlTextBound) {
  utils::DefaultMonitorCenter().CheckStartSpeedTaskEx(2 * utils::Second);
  logsDbExecQueue().ConfigMonitor(true);
  mainDbExecQueue().ConfigWorkNum(1, 8);
  logsDbExecQueue().ConfigWorkNum(1, 8);
  mainDbExecQueue().StartDBExecQueueService("main");
  logsDbExecQueue().StartDBExecQueueService("logs");
  StartSqlTextQueue(logDbQueue(), "logs", utils::SystemClock::Instance(), 5 * utils::Second, sqlTextBound);
  StartSqlTextQueue(mainDbQueue(), "main", utils::SystemClock::Instance(), 5 * utils::Second, sqlTextBound);
}

std::string DebugDBBlockText() {
  std::string out;
  out += "mainDbQueue:" + mainDbQueue().String() + "\r\n";
  out += "logDbQueue:" + logDbQueue().String() + "\r\n";
  out += "mainDbExecQueue:" + mainDbExecQueue().String() + "\r\n";
  out += "logsDbExecQueue:" + logsDbExecQueue().String() + "\r\n";
  if (auto lanes = WsCollectorLaneText(); !lanes.empty()) out += lanes + "\r\n";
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
