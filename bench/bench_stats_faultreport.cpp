// The fault report work on the statistics data set (stats_dataset.h), one
// run at 00:10 of the day after the set's last day (with the whole month:
// June 1 00:10, reading May 31 22:00..24:00 from May's tables):
//   - the whole run, with every station in gnssDeviceMap on the mount point
//     of its gnss_device row and two offline intervals, the later spanning
//     H, for every third mount point;
//   - its parts alone: the 15 shard queries, streamed (each scans its table: the
//     range is on ftime2, which the (fid, ftime2) index cannot serve), and
//     one interval query per station.
// Counters: peak RSS growth of the run (VmHWM after clear_refs, MiB), rows
// read, rows written, texts refused by logDbQueue. The queue runs as in the
// program; the rows the run wrote are deleted after it, and the intervals
// at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "datasource.h"
#include "dbconn.h"
#include "dbpool.h"
#include "dbrows.h"
#include "fmt.h"
#include "process.h"
#include "sql_queues.h"
#include "jobs.h"
#include "stats.h"
#include "device.h"
#include "registry.h"
#include "fault_report.h"
#include "table_names.h"
#include "stats_dataset.h"
#include "time_routines.h"
#include "test_writes.h"

namespace {

utils::Clock::WallTime At(const std::string& local) {
  const utils::Time t = utils::TryStrToTime(local, utils::Location::Local(), utils::ZeroTime);
  return std::chrono::system_clock::time_point(std::chrono::seconds(t.Unix()));
}

int DaysIn(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

struct Env {
  benchstats::Server server;
  benchstats::Options opts;
  std::string runAt;  // local YYYY-MM-DD hh:mm:ss
  std::string H2, H;
  std::vector<std::string> mountpoints;  // per station
  std::string error;
  double buildSecs = 0;
};

dbutils::DBConnPtr Conn(const Env& e) {
  auto [pool, err] = dbutils::OpenDB("mysql", e.server.ConnString(e.opts.logsDb));
  if (err) return nullptr;
  return dbutils::NewDBConnWithDriverName(std::move(pool), "mysql", "mysql");
}

Env& Ready() {
  static Env env = [] {
    Env e;
    setenv("TZ", "CST-8", 1);
    tzset();
    auto [s, err] = benchstats::StartServer();
    if (err) {
      e.error = err.Text();
      return e;
    }
    e.server = s;
    e.opts = benchstats::Options::FromEnv();
    if (auto b = benchstats::Build(s, e.opts, &e.buildSecs)) {
      e.error = b.Text();
      return e;
    }
    std::fprintf(stderr, "data set ready (built in %.1f s; 0: kept)\n", e.buildSecs);
    const int days = e.opts.days > 0 ? e.opts.days : DaysIn(e.opts.year, e.opts.month);
    // 00:10 of the day after the last day with rows.
    std::tm tm{};
    tm.tm_year = e.opts.year - 1900;
    tm.tm_mon = e.opts.month - 1;
    tm.tm_mday = days + 1;
    tm.tm_hour = 0;
    tm.tm_min = 10;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    std::tm n{};
    localtime_r(&t, &n);
    e.runAt = utils::Sprintf("%04d-%02d-%02d 00:10:00", n.tm_year + 1900, n.tm_mon + 1, n.tm_mday);
    const tollgate::FaultReportMoments m = tollgate::FaultReportMomentsAt(At(e.runAt));
    e.H = m.H;
    e.H2 = m.H2;
    tollgate::SetMainSchemaName(e.opts.mainDb);
    PrjConf::ConfigDatasourceAll("logs", s.ConnString(e.opts.logsDb), "mysql", "mysql", "", "");
    // The registry as the bulk loader leaves it; the map as in gnss_device.
    for (int i = 0; i < e.opts.stations; i++) {
      const std::string id = benchstats::StationId(i);
      auto d = std::make_shared<tollgate::GnssDevice>(id);
      {
        auto lock = d->Lock();
        d->mountpoint = "MP" + std::to_string(i / 5);
        d->batteryV = 3.7 + (i % 10) * 0.01;
        d->belong = "R" + std::to_string(i % 7);
        d->netprovider = "CM";
        d->batteryflag = i % 2;
      }
      e.mountpoints.push_back(d->mountpoint);
      tollgate::gnssDeviceMap().Store(id, d);
    }
    auto c = Conn(e);
    if (!c) {
      e.error = "no connection";
      return e;
    }
    for (int mp = 0; mp < (e.opts.stations + 4) / 5; mp += 3) {
      const std::string name = "MP" + std::to_string(mp);
      auto [res, ierr] = dbtest::W(c).Exec(utils::Sprintf(
          "INSERT IGNORE INTO gnss_mp_offline_statistic_log (fmpid, fofflinestart, fofflineend, fsec, ftime) "
          "VALUES ('%s', TIMESTAMP('%s'), TIMESTAMP('%s') + INTERVAL 30 MINUTE, 1800, NOW()), "
          "('%s', TIMESTAMP('%s') - INTERVAL 5 MINUTE, TIMESTAMP('%s') + INTERVAL 3 MINUTE, 480, NOW())",
          name, e.H2, e.H2, name, e.H, e.H));
      if (ierr) {
        e.error = ierr.Text();
        return e;
      }
    }
    tollgate::StartSqlTextQueue(tollgate::logDbQueue(), "logs");
    return e;
  }();
  return env;
}

long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  }
  return 0;
}

// Resets the peak RSS to the current RSS; the current RSS in KiB.
long ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return StatusKb("VmRSS:");
}

int64_t Count(dbutils::DBConn& c, const std::string& sql) { return dbutils::GetFirstValAsInt64(c, -1, sql); }

void BM_FaultreportRun(benchmark::State& state) {
  Env& e = Ready();
  if (!e.error.empty()) {
    state.SkipWithError(e.error.c_str());
    return;
  }
  auto c = Conn(e);
  utils::ManualClock clock(At(e.runAt));
  const std::string countSql = "SELECT COUNT(*) FROM gnss_faultreport_list WHERE ftime='" + e.H + "'";
  for (auto _ : state) {
    const int32_t refusedBefore = tollgate::logDbQueue().PushFailCnt();
    const long rss = ResetPeak();
    const auto t0 = std::chrono::steady_clock::now();
    {
      tollgate::JobDAO logs;
      logs.datasourceid = "logs";
      (void)logs.PrepareDBConn();
      tollgate::FaultreportWork(logs, clock);
      logs.Close();
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
    state.counters["peak_rss_growth_MiB"] = double(StatusKb("VmHWM:") - rss) / 1024.0;
    state.PauseTiming();
    // Until the queue has run every text.
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    int64_t written = 0;
    while (std::chrono::steady_clock::now() < end) {
      written = Count(*c, countSql);
      if (tollgate::logDbQueue().Count() == 0 && written >= e.opts.stations) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    state.counters["rows"] = double(written);
    state.counters["break_rows"] = double(
        Count(*c, "SELECT COUNT(*) FROM gnss_faultreport_list WHERE fnetworkbreak=1 AND ftime='" + e.H + "'"));
    state.counters["refused"] = double(tollgate::logDbQueue().PushFailCnt() - refusedBefore);
    (void)dbtest::W(c).Exec("DELETE FROM gnss_faultreport_list WHERE ftime='" + e.H + "'");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FaultreportRun)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The run's 15 shard queries alone, rows read and dropped.
void BM_ShardQueriesOnly(benchmark::State& state) {
  Env& e = Ready();
  if (!e.error.empty()) {
    state.SkipWithError(e.error.c_str());
    return;
  }
  auto c = Conn(e);
  const std::string month = e.H2.substr(0, 4) + "_" + e.H2.substr(5, 2);
  for (auto _ : state) {
    int64_t rows = 0;
    for (int s = 0; s < tollgate::kDeviceShards; s++) {
      auto err = c->QueryEach("SELECT fid,ftime2,fbatteryflag,fgnsssat from gnss_real_" + month + "_" +
                                  std::to_string(s) + "_status WHERE ftime2>='" + e.H2 + "' and ftime2<'" + e.H +
                                  "' ORDER BY fid,ftime2",
                              [&](const std::vector<dbutils::DbValue>&) {
                                rows++;
                                return true;
                              });
      if (err) {
        state.SkipWithError(err.Text().c_str());
        return;
      }
    }
    state.counters["rows_read"] = double(rows);
  }
}
BENCHMARK(BM_ShardQueriesOnly)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One interval query per station, as the run makes them.
void BM_IntervalQueriesOnly(benchmark::State& state) {
  Env& e = Ready();
  if (!e.error.empty()) {
    state.SkipWithError(e.error.c_str());
    return;
  }
  auto c = Conn(e);
  for (auto _ : state) {
    int64_t rows = 0;
    for (const std::string& mp : e.mountpoints) {
      auto [r, err] = c->Query(tollgate::FaultIntervalSql(mp, e.H2, e.runAt));
      if (err) {
        state.SkipWithError(err.Text().c_str());
        return;
      }
      while (r->Next()) rows++;
    }
    state.counters["queries"] = double(e.mountpoints.size());
    state.counters["rows_read"] = double(rows);
  }
}
BENCHMARK(BM_IntervalQueriesOnly)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Takes the intervals away again.
void BM_Cleanup(benchmark::State& state) {
  Env& e = Ready();
  auto c = Conn(e);
  for (auto _ : state) {
    if (c) (void)dbtest::W(c).Exec("DELETE FROM gnss_mp_offline_statistic_log WHERE fmpid LIKE 'MP%'");
  }
}
BENCHMARK(BM_Cleanup)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
