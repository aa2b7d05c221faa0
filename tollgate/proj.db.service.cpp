#include "proj.db.service.h"

#include "daohelper.h"
#include "dbconn.h"
#include "logger.h"
#include "speed_monitor.h"

namespace tollgate {

int SqlTextPass(SqlTextQueue& queue, const std::string& datasourceId, utils::Clock& clock,
                utils::Duration retrySleep) {
  if (queue.Count() == 0) return 0;
  PrjDBUtils::DAOHelper dao;
  dao.datasourceid = datasourceId;
  // The connection is made before a text is taken: during an outage the
  // texts stay queued instead of being dropped one per pass.
  utils::Error err = dao.PrepareDBConn();
  if (!err) err = dao.DBConn->Ping();
  if (err) {
    dao.Close();
    utils::GlobalLogger()->WarnTypef("SQL", "准备连接异常:%s", err.Text());
    // Stop cuts the wait short (and then finds the texts still queued).
    clock.SleepForOrUntil(retrySleep.ToChrono(), [&queue] { return queue.IsTerminated(); });
    return 0;
  }
  return queue.PopTaskArgMaxFunc(kSqlTextPassMax, [&](SqlTexts& item) {
    for (const auto& sql : item) {
      auto [rows, failed, execErr] = dao.ExecSQL(sql);
      (void)rows;
      (void)failed;
      if (execErr) utils::GlobalLogger()->WarnTypef("SQL", "SQL(%s)执行异常:%s", sql, execErr.Text());
    }
    return true;
  });
}

void StartSqlTextQueue(SqlTextQueue& queue, const std::string& datasourceId, utils::Clock& clock,
                       utils::Duration idleSleep) {
  utils::Clock* c = &clock;
  queue.ConfigClock(clock)
      .ConfigIntervalCallBack([&queue, datasourceId, c, idleSleep] { SqlTextPass(queue, datasourceId, *c, idleSleep); },
                              idleSleep)
      .ConfigWorkNum(1, 8)
      .ConfigMaxQueueSize(kDbQueueBound)
      .Start();
}

void StartDBQueue() {
  utils::DefaultMonitorCenter().CheckStartSpeedTaskEx(2 * utils::Second);
  logsDbExecQueue().ConfigMonitor(true);
  mainDbExecQueue().ConfigWorkNum(1, 8);
  logsDbExecQueue().ConfigWorkNum(1, 8);
  mainDbExecQueue().StartDBExecQueueService("main");
  logsDbExecQueue().StartDBExecQueueService("logs");
  StartSqlTextQueue(logDbQueue(), "logs");
  StartSqlTextQueue(mainDbQueue(), "main");
}

std::string DebugDBBlockText() {
  std::string out;
  out += "mainDbQueue:" + mainDbQueue().String() + "\r\n";
  out += "logDbQueue:" + logDbQueue().String() + "\r\n";
  out += "mainDbExecQueue:" + mainDbExecQueue().String() + "\r\n";
  out += "logsDbExecQueue:" + logsDbExecQueue().String() + "\r\n";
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
