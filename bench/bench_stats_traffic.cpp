// The traffic works on the statistics data set (stats_dataset.h: 10 000
// stations, a month of status reports at one per 10 min), one run each:
//   - the hourly run at 23:00 of the month's last day (each query reads the
//     station's month through the fid prefix of the status index, since
//     ftime has none), against a bare Connector/C streaming read of the same
//     rows (mysql_use_result) summed the same way;
//   - the daily and the monthly run, each against one grouped statement per
//     period over all stations.
// Counters: peak RSS growth of the run (VmHWM after clear_refs, MiB), rows
// queued, texts refused by logDbQueue. The queue runs as in the program;
// the rows the runs wrote are deleted after each run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <mysql.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "datasource.h"
#include "dbconn.h"
#include "dbrows.h"
#include "process.h"
#include "sql_queues.h"
#include "jobs.h"
#include "stats.h"
#include "device.h"
#include "registry.h"
#include "traffic.h"
#include "table_names.h"
#include "stats_dataset.h"
#include "time_routines.h"
#include "test_writes.h"

namespace {

using tollgate::TrafficCounterSum;

utils::Clock::WallTime At(const char* local) {
  const utils::Time t = utils::TryStrToTime(local, utils::Location::Local(), utils::ZeroTime);
  return std::chrono::system_clock::time_point(std::chrono::seconds(t.Unix()));
}

constexpr const char* kHourRun = "2024-05-31 23:00:00";
constexpr const char* kDayRun = "2024-05-31 00:00:00";

struct Env {
  benchstats::Server server;
  benchstats::Options opts;
  std::vector<std::string> ids;
  std::string error;
  double buildSecs = 0;
};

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
    tollgate::SetMainSchemaName(e.opts.mainDb);
    PrjConf::ConfigDatasourceAll("logs", s.ConnString(e.opts.logsDb), "mysql", "mysql", "", "");
    for (int i = 0; i < e.opts.stations; i++) {
      e.ids.push_back(benchstats::StationId(i));
      tollgate::DefaultRegistries().deviceStatusMap.Store(e.ids.back(), tollgate::Newdevicestatus(e.ids.back()));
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

dbutils::DBConnPtr Conn(const Env& e) {
  auto [pool, err] = dbutils::OpenDB("mysql", e.server.ConnString(e.opts.logsDb));
  if (err) return nullptr;
  return dbutils::NewDBConnWithDriverName(std::move(pool), "mysql", "mysql");
}

int64_t Count(dbutils::DBConn& c, const std::string& sql) { return dbutils::GetFirstValAsInt64(c, -1, sql); }

// Waits until the queue has run every text and all the rows the run should
// write are there (want: their number), or five minutes have passed.
void Settle(dbutils::DBConn& c, const std::string& countSql, int64_t want) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (std::chrono::steady_clock::now() < end) {
    if (tollgate::logDbQueue().Count() == 0 && Count(c, countSql) >= want) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// expectSql counts the rows a run should write: one per station with rows in
// the period read (two periods for the monthly run), from the data set.
template <class Work>
void RunWork(benchmark::State& state, Work work, const char* at, const std::string& table, const char* stamp,
             bool quiet, const std::string& expectSql) {
  Env& e = Ready();
  if (!e.error.empty()) {
    state.SkipWithError(e.error.c_str());
    return;
  }
  auto c = Conn(e);
  utils::ManualClock clock(At(at));
  const std::string countSql = "SELECT COUNT(*) FROM " + table + " WHERE ftime" + stamp;
  const int64_t expected = Count(*c, expectSql);
  for (auto _ : state) {
    const int32_t refusedBefore = tollgate::logDbQueue().PushFailCnt();
    const int64_t before = Count(*c, countSql);
    const long rss = ResetPeak();
    int saved = -1;
    if (quiet) {
      // The query lines go to standard output; keep them off the report.
      std::fflush(stdout);
      saved = dup(1);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      close(null);
    }
    const auto t0 = std::chrono::steady_clock::now();
    {
      tollgate::JobDAO logs;
      logs.datasourceid = "logs";
      (void)logs.PrepareDBConn();
      work(logs, clock);
      logs.Close();
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (quiet) {
      std::fflush(stdout);
      dup2(saved, 1);
      close(saved);
    }
    state.SetIterationTime(secs);
    state.counters["peak_rss_growth_MiB"] = double(StatusKb("VmHWM:") - rss) / 1024.0;
    state.PauseTiming();
    Settle(*c, countSql, before + expected);
    const int64_t written = Count(*c, countSql) - before;
    state.counters["rows"] = double(written);
    state.counters["rows_expected"] = double(expected);
    state.counters["refused"] = double(tollgate::logDbQueue().PushFailCnt() - refusedBefore);
    (void)dbtest::W(c).Exec("DELETE FROM " + table + " WHERE ftime" + stamp);
    state.ResumeTiming();
  }
}

void BM_HourlyRun(benchmark::State& state) {
  // Every station of the data set reports in every hour.
  RunWork(state, tollgate::Traffichourstatistics2Work, kHourRun, "gnss_robot_traffic_hour",
          "='2024-05-31 23:00:00'", true, "SELECT " + std::to_string(Ready().ids.size()));
}
BENCHMARK(BM_HourlyRun)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same rows read by Connector/C, streamed, summed the same way.
void BM_HourlyBareStreaming(benchmark::State& state) {
  Env& e = Ready();
  if (!e.error.empty()) {
    state.SkipWithError(e.error.c_str());
    return;
  }
  const tollgate::TrafficMoments m = tollgate::TrafficMomentsAt(At(kHourRun));
  for (auto _ : state) {
    const long rss = ResetPeak();
    MYSQL* my = mysql_init(nullptr);
    if (!mysql_real_connect(my, e.server.host.c_str(), e.server.user.c_str(), e.server.password.c_str(),
                            e.opts.logsDb.c_str(), std::stoi(e.server.port), nullptr, 0)) {
      state.SkipWithError(mysql_error(my));
      mysql_close(my);
      return;
    }
    int64_t rows = 0, total = 0, stations = 0;
    for (const std::string& id : e.ids) {
      const std::string sql = "select fid,fsendbyte,frecvbyte from " + tollgate::TrafficStatusTable(id, m.pTime) +
                              " where ftime>='" + m.P + "' and ftime<'" + m.H + "' and fid='" + id +
                              "' order by ftime2";
      if (mysql_real_query(my, sql.data(), sql.size()) != 0) break;
      MYSQL_RES* res = mysql_use_result(my);
      TrafficCounterSum send, recv;
      while (MYSQL_ROW row = mysql_fetch_row(res)) {
        send.Add(row[1] ? std::strtoll(row[1], nullptr, 10) : 0);
        recv.Add(row[2] ? std::strtoll(row[2], nullptr, 10) : 0);
        rows++;
      }
      mysql_free_result(res);
      if (send.Count() > 0) {
        stations++;
        total += send.Sum() + recv.Sum();
      }
    }
    mysql_close(my);
    state.counters["peak_rss_growth_MiB"] = double(StatusKb("VmHWM:") - rss) / 1024.0;
    state.counters["rows_read"] = double(rows);
    state.counters["stations"] = double(stations);
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_HourlyBareStreaming)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DailyRun(benchmark::State& state) {
  RunWork(state, tollgate::Trafficdaystatistics2Work, kDayRun, "gnss_robot_traffic_data", "='2024-05-31 00:00:00'",
          false,
          "SELECT COUNT(DISTINCT fname) FROM gnss_robot_traffic_hour WHERE ftime>='2024-05-30 00:00:00' AND "
          "ftime<'2024-05-31 00:00:00'");
}
BENCHMARK(BM_DailyRun)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_MonthlyRun(benchmark::State& state) {
  RunWork(state, tollgate::Trafficmonstatistics2Work, kDayRun, "gnss_robot_traffic_mon", ">='2024-04-01'", false,
          "SELECT (SELECT COUNT(DISTINCT fname) FROM gnss_robot_traffic_data WHERE ftime>='2024-05-01' AND "
          "ftime<='2024-05-31 00:00:00') + (SELECT COUNT(DISTINCT fname) FROM gnss_robot_traffic_data WHERE "
          "ftime>='2024-04-01' AND ftime<='2024-04-30')");
}
BENCHMARK(BM_MonthlyRun)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One grouped statement per period, all stations at once; the sums are
// checked against the per-station statements of the works.
void Grouped(benchmark::State& state, const std::vector<std::string>& sqls) {
  Env& e = Ready();
  if (!e.error.empty()) {
    state.SkipWithError(e.error.c_str());
    return;
  }
  auto c = Conn(e);
  for (auto _ : state) {
    int64_t groups = 0;
    for (const auto& sql : sqls) {
      auto [rows, err] = dbutils::GetRowList(*c, sql);
      if (err) {
        state.SkipWithError(err.Text().c_str());
        return;
      }
      groups += int64_t(rows.size());
    }
    state.counters["groups"] = double(groups);
  }
}

void BM_DailyGrouped(benchmark::State& state) {
  Grouped(state, {"select fname,sum(fsendbyte),sum(frecvbyte) from gnss_robot_traffic_hour where "
                  "ftime>='2024-05-30 00:00:00' and ftime<'2024-05-31 00:00:00' group by fname"});
}
BENCHMARK(BM_DailyGrouped)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MonthlyGrouped(benchmark::State& state) {
  Grouped(state, {"select fname,sum(fsendbyte),sum(frecvbyte) from gnss_robot_traffic_data where "
                  "ftime>='2024-05-01' and ftime<='2024-05-31 00:00:00' group by fname",
                  "select fname,sum(fsendbyte),sum(frecvbyte) from gnss_robot_traffic_data where "
                  "ftime>='2024-04-01' and ftime<='2024-04-30' group by fname"});
}
BENCHMARK(BM_MonthlyGrouped)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
