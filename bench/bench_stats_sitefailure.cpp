// The site-failure and mount-point offline works on the statistics data set
// (stats_dataset.h: 10 000 stations, a month of status reports at one per
// 10 min), one run each:
//   - Sitefailure at 23:00 of the month's last day (23 hours) and at 00:00
//     of it (the whole day before), against a bare Connector/C streaming
//     read of the same rows (mysql_use_result) walked the same way;
//   - Mpoffline at 23:05 with 10 000 mount points, half of them without a
//     session since P; one query per mount point (the first form of the
//     run) against the one read of the mount points seen since P it uses;
//   - Mpofflinetime: the run and the time until every upsert has landed,
//     against one callback per mount point.
// Counters: peak RSS growth of the run (VmHWM after clear_refs, MiB), rows
// written, pushes refused by logDbQueue / logsDbExecQueue. The queues run as
// in the program; the rows the runs wrote are deleted after each run.
#include <benchmark/benchmark.h>
#include <mysql.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "datasource.h"
#include "dbconn.h"
#include "dbqueuetask.h"
#include "dbrows.h"
#include "fmt.h"
#include "process.h"
#include "sql_queues.h"
#include "jobs.h"
#include "stats.h"
#include "device.h"
#include "registry.h"
#include "schema.h"
#include "mp_offline.h"
#include "site_failure.h"
#include "traffic.h"
#include "table_names.h"
#include "stats_dataset.h"
#include "time_routines.h"
#include "test_writes.h"

namespace {

// Each benchmark first calls Ready(), which once per process starts the server, builds the data
// set, fills the registries and starts the queues; a failure there is kept as text, and Skip ends
// the benchmark with it. The works run at a fixed moment under a ManualClock and read and write
// the logs schema, while a separate connection counts and deletes the rows. Where rows arrive
// through a queue, Settle waits for them before they are counted. The deletes matter because the
// benchmarks share tables and count by stamp or by whole table. Ready() also sets the time zone,
// so it has to run before a local time string is turned into a moment.
utils::Clock::WallTime At(const char* local) {
  const utils::Time t = utils::TryStrToTime(local, utils::Location::Local(), utils::ZeroTime);
  return std::chrono::system_clock::time_point(std::chrono::seconds(t.Unix()));
}

// The rows of a 23:00 run carry the start of the same day, those of a 00:00 run the start of the
// day before; SiteRun gets that stamp next to the run time.
constexpr const char* kHourRun = "2024-05-31 23:00:00";
constexpr const char* kDayRun = "2024-05-31 00:00:00";
constexpr const char* kMpRun = "2024-05-31 23:05:00";  // P 22:00, H 23:00
// Tied to seq_0_to_9999_step_2 in MountPoints: with another number here, the half of the mount
// points that has sessions no longer matches.
constexpr int kMountPoints = 10000;

// Has to give the same text as CONCAT('MP', LPAD(seq, 5, '0')) in MountPoints, or no session is
// found for a mount point: 42 is MP00042 in both.
std::string MpName(int i) { return utils::Sprintf("MP%05d", i); }

struct Env {
  benchstats::Server server;
  benchstats::Options opts;
  std::vector<std::string> ids;
  // Empty means that the whole setup went through; otherwise the fields after the failed step keep
  // their defaults.
  std::string error;
  double buildSecs = 0;
};

// Null when the pool cannot be opened, which Ready() reports as its error.
dbutils::DBConnPtr Conn(const Env& e) {
  auto [pool, err] = dbutils::OpenDB("mysql", e.server.ConnString(e.opts.logsDb));
  if (err) return nullptr;
  return dbutils::NewDBConnWithDriverName(std::move(pool), "mysql", "mysql");
}

// The mount points: even ones reported at 22:30, odd ones have no session;
// their offline tables of May.
utils::Error MountPoints(dbutils::DBConn& c) {
  // The order counts: tables are created before they are emptied, and emptied before the sessions
  // go in, so that a kept data set starts without rows of an earlier process. The sequence table
  // yields 0, 2, ... 9998, that is 5000 sessions.
  const char* ddl[] = {
      "CREATE TABLE IF NOT EXISTS `gnss_sitefailure_list` (`fcode` varchar(255) NULL, `fproject` varchar(255) "
      "NULL, `fnetprovider` varchar(255) NULL, `fofflinenum` int NULL, `fofflineduration` int NULL, "
      "`fbatterynum` int NULL, `fbatteryduration` int NULL, `fgnsssatnum` int NULL, `fgnsssatduration` int NULL, "
      "`flongtime` int NULL, `ftime` datetime NULL, KEY `idx_fcode_ftime` (`fcode`, `ftime`)) ENGINE = InnoDB "
      "DEFAULT CHARSET = utf8mb4",
      "CREATE TABLE IF NOT EXISTS `gnss_mp_sessions_offline_time_log` (`fmpid` varchar(64) NOT NULL, "
      "`flasttime` datetime NULL, `fmovetime` datetime NULL, `fregion` varchar(255) NULL, PRIMARY KEY (`fmpid`)) "
      "ENGINE = InnoDB DEFAULT CHARSET = utf8mb4",
      "DELETE FROM gnss_mp_sessions_test_log",
      "DELETE FROM gnss_mp_offline_statistic_log",
      "DELETE FROM gnss_mp_sessions_offline_time_log",
      "INSERT INTO gnss_mp_sessions_test_log (fmpid, flasttime) SELECT CONCAT('MP', LPAD(seq, 5, '0')), "
      "'2024-05-31 22:30:00' FROM seq_0_to_9999_step_2",
  };
  for (const char* sql : ddl) {
    if (auto [r, err] = dbtest::W(c).Exec(sql); err) return err;
  }
  // The month in the name is that of kMpRun, and BM_Mpoffline counts in the same names. Dropping
  // first leaves each shard with an empty table made from the current script.
  for (int shard = 0; shard < tollgate::kDeviceShards; shard++) {
    const std::string t = "gnss_mp_offline_statistic_2024_05_" + std::to_string(shard) + "_log";
    if (auto [r, err] = dbtest::W(c).Exec("DROP TABLE IF EXISTS " + t); err) return err;
    const auto script = tollgate::MonthlyScript(tollgate::MonthlyFamily::kMpOffline);
    if (auto [stmt, err] = dbutils::CheckCreateTable2(dbtest::W(c), t, script); err) return err;
  }
  return utils::Error();
}

// The static is initialised by the first caller only; later calls get the same Env, a failed one
// included, so a broken setup is not tried again.
Env& Ready() {
  static Env env = [] {
    Env e;
    // In a POSIX zone string the sign is reversed: CST-8 is eight hours ahead of UTC, so 23:00
    // local is 15:00 UTC.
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
    // The name "logs" links this datasource to the JobDAO in Timed and to both queues started
    // below.
    PrjConf::ConfigDatasourceAll("logs", s.ConnString(e.opts.logsDb), "mysql", "mysql", "", "");
    for (int i = 0; i < e.opts.stations; i++) {
      e.ids.push_back(benchstats::StationId(i));
      auto r = std::make_shared<tollgate::devicemsg>(e.ids.back());
      // The codes differ by station (S0, S1, ...), while project and provider are the same for
      // all.
      r->fcode = "S" + std::to_string(i);
      r->fname = "project";
      r->fnetprovider = "net";
      tollgate::DefaultRegistries().deviceMsgMap.Store(e.ids.back(), r);
    }
    for (int i = 0; i < kMountPoints; i++) {
      auto r = std::make_shared<tollgate::mpmsg>(MpName(i));
      r->region = "region";
      tollgate::DefaultRegistries().mpMsgMap.Store(MpName(i), r);
    }
    auto c = Conn(e);
    if (!c) {
      e.error = "no connection";
      return e;
    }
    if (auto m = MountPoints(*c)) {
      e.error = m.Text();
      return e;
    }
    // Started last, when the datasource and the tables their statements need are in place. They
    // keep running for all benchmarks that follow.
    tollgate::StartSqlTextQueue(tollgate::logDbQueue(), "logs");
    tollgate::logsDbExecQueue().ConfigWorkNum(1, 8);
    tollgate::logsDbExecQueue().StartDBExecQueueService("logs");
    return e;
  }();
  return env;
}

// The key must include its colon. atol skips the blanks after it and stops at the unit, so "VmHWM:
// 51200 kB" gives 51200; a key that is not found gives 0.
long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  }
  return 0;
}

long ResetPeak() {
  // Writing 5 makes the kernel set VmHWM back to the current RSS. The temporary stream closes at
  // the end of the statement, so the write has happened before VmRSS is read as the baseline.
  std::ofstream("/proc/self/clear_refs") << "5";
  return StatusKb("VmRSS:");
}

int64_t Count(dbutils::DBConn& c, const std::string& sql) { return dbutils::GetFirstValAsInt64(c, -1, sql); }

// Waits (outside the timing) until the queue is empty and count reaches want.
void Settle(dbutils::DBConn& c, const std::function<int64_t()>& queued, const std::string& countSql, int64_t want) {
  // At the deadline the wait just ends without an error; the rows counter then shows how many
  // arrived.
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (std::chrono::steady_clock::now() < end) {
    // An empty queue is not enough, since a statement already taken from it may still be running.
    // The count is queried only once the queue is empty, which spares the server while it drains.
    if (queued() == 0 && Count(c, countSql) >= want) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// True means the caller must return before its loop.
bool Skip(benchmark::State& state, const Env& e) {
  if (e.error.empty()) return false;
  state.SkipWithError(e.error.c_str());
  return true;
}

template <class Work>
double Timed(Work work, const char* at) {
  utils::ManualClock clock(At(at));
  // Opening and closing the job's connection is part of the measured time.
  const auto t0 = std::chrono::steady_clock::now();
  tollgate::JobDAO logs;
  logs.datasourceid = "logs";
  (void)logs.PrepareDBConn();
  work(logs, clock);
  logs.Close();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void SiteRun(benchmark::State& state, const char* at, const char* stamp) {
  Env& e = Ready();
  if (Skip(state, e)) return;
  auto c = Conn(e);
  const std::string countSql = std::string("SELECT COUNT(*) FROM gnss_sitefailure_list WHERE ftime='") + stamp + "'";
  for (auto _ : state) {
    // The queue counts its failed pushes over the whole process, so the run's own share is a
    // difference.
    const int32_t refusedBefore = tollgate::logDbQueue().PushFailCnt();
    const long rss = ResetPeak();
    const double secs = Timed(tollgate::SitefailureWork, at);
    state.SetIterationTime(secs);
    // Read before Settle and the count queries, which could raise the peak. Both values are in
    // KiB: a growth of 51200 is shown as 50.
    state.counters["peak_rss_growth_MiB"] = double(StatusKb("VmHWM:") - rss) / 1024.0;
    state.PauseTiming();
    // One row per station is expected.
    Settle(*c, [] { return int64_t(tollgate::logDbQueue().Count()); }, countSql, int64_t(e.ids.size()));
    state.counters["rows"] = double(Count(*c, countSql));
    // Can be held against offline_sum of the bare read for the same run time.
    state.counters["offline_sum"] = double(Count(
        *c, std::string("SELECT SUM(fofflinenum) FROM gnss_sitefailure_list WHERE ftime='") + stamp + "'"));
    state.counters["refused"] = double(tollgate::logDbQueue().PushFailCnt() - refusedBefore);
    (void)dbtest::W(c).Exec(std::string("DELETE FROM gnss_sitefailure_list WHERE ftime='") + stamp + "'");
    state.ResumeTiming();
  }
}

void BM_SitefailureAt2300(benchmark::State& state) { SiteRun(state, kHourRun, "2024-05-31 00:00:00"); }
// With manual time the report shows what SetIterationTime was given, so settling and deleting stay
// out of it.
BENCHMARK(BM_SitefailureAt2300)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SitefailureAt0000(benchmark::State& state) { SiteRun(state, kDayRun, "2024-05-30 00:00:00"); }
BENCHMARK(BM_SitefailureAt0000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same rows read by Connector/C, streamed, walked the same way.
void BareSite(benchmark::State& state, const char* at) {
  Env& e = Ready();
  if (Skip(state, e)) return;
  const tollgate::SiteFailurePeriod p = tollgate::SiteFailurePeriodAt(At(at));
  // Microseconds since the epoch, the unit walk.Add gets from UnixMicro: 23:00 local on the 31st
  // is 1717167600000000.
  const int64_t nowUs = int64_t(std::chrono::duration_cast<std::chrono::seconds>(At(at).time_since_epoch()).count()) *
                        1000000;
  for (auto _ : state) {
    const long rss = ResetPeak();
    MYSQL* my = mysql_init(nullptr);
    if (!mysql_real_connect(my, e.server.host.c_str(), e.server.user.c_str(), e.server.password.c_str(),
                            e.opts.logsDb.c_str(), std::stoi(e.server.port), nullptr, 0)) {
      state.SkipWithError(mysql_error(my));
      mysql_close(my);
      return;
    }
    int64_t rows = 0, offline = 0;
    for (const std::string& id : e.ids) {
      // The table depends on both station and day, hence one query per station. The rows are
      // ordered by ftime2 so that the walk gets the reports in time order.
      const std::string sql = "select ftime2,fbatteryflag,fgnsssat from " +
                              tollgate::TrafficStatusTable(id, p.dayTime) + " where ftime2>='" + p.start +
                              "' and ftime2<'" + p.end + "' and fid='" + id +
                              "' and fbatteryflag is not null and fgnsssat is not null order by ftime2";
      // A failed query ends the pass, and the counters then cover only the stations before it.
      if (mysql_real_query(my, sql.data(), sql.size()) != 0) break;
      // Rows stay on the server side until fetched, so the loop must read to the end before the
      // next query can use this connection.
      MYSQL_RES* res = mysql_use_result(my);
      tollgate::SiteFailureWalk walk;
      while (MYSQL_ROW row = mysql_fetch_row(res)) {
        const utils::Time t = utils::TryStrToTime(row[0] ? row[0] : "", utils::Location::Local(), utils::ZeroTime);
        // SQL NULL arrives as a null pointer, which atoll must not get.
        walk.Add(t.UnixMicro(), row[1] ? std::atoll(row[1]) : -1, row[2] ? std::atoll(row[2]) : -1);
        rows++;
      }
      mysql_free_result(res);
      // A station without reports in the period adds nothing to the sum.
      if (walk.Reports() > 0) offline += walk.Finish(nowUs).offlinenum;
    }
    mysql_close(my);
    state.counters["peak_rss_growth_MiB"] = double(StatusKb("VmHWM:") - rss) / 1024.0;
    state.counters["rows_read"] = double(rows);
    state.counters["offline_sum"] = double(offline);
  }
}

void BM_SitefailureBareStreaming2300(benchmark::State& state) { BareSite(state, kHourRun); }
// Wall time, because CPU time would leave out the waiting for the server.
BENCHMARK(BM_SitefailureBareStreaming2300)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SitefailureBareStreaming0000(benchmark::State& state) { BareSite(state, kDayRun); }
BENCHMARK(BM_SitefailureBareStreaming0000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Mpoffline(benchmark::State& state) {
  Env& e = Ready();
  if (Skip(state, e)) return;
  auto c = Conn(e);
  for (auto _ : state) {
    const long rss = ResetPeak();
    std::fflush(stdout);
    const double secs = Timed(tollgate::MpofflineWork, kMpRun);
    state.SetIterationTime(secs);
    state.counters["peak_rss_growth_MiB"] = double(StatusKb("VmHWM:") - rss) / 1024.0;
    state.PauseTiming();
    // Counted as soon as the work returns, without a Settle.
    state.counters["rows_log"] = double(Count(*c, "SELECT COUNT(*) FROM gnss_mp_offline_statistic_log"));
    int64_t monthly = 0;
    for (int shard = 0; shard < tollgate::kDeviceShards; shard++) {
      monthly += Count(*c, "SELECT COUNT(*) FROM gnss_mp_offline_statistic_2024_05_" + std::to_string(shard) + "_log");
      (void)dbtest::W(c).Exec("DELETE FROM gnss_mp_offline_statistic_2024_05_" + std::to_string(shard) + "_log");
    }
    state.counters["rows_monthly"] = double(monthly);
    (void)dbtest::W(c).Exec("DELETE FROM gnss_mp_offline_statistic_log");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Mpoffline)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The session queries of the run alone, one per mount point.
void BM_MpofflinePerMountPointQueries(benchmark::State& state) {
  Env& e = Ready();
  if (Skip(state, e)) return;
  auto c = Conn(e);
  const tollgate::TrafficMoments m = tollgate::TrafficMomentsAt(At(kMpRun));
  for (auto _ : state) {
    int64_t silent = 0;
    for (int i = 0; i < kMountPoints; i++) {
      auto [rows, err] = dbutils::GetRowList(*c, "select fmpid from gnss_mp_sessions_test_log where fmpid='" +
                                                     MpName(i) + "' and flasttime>='" + m.P + "' limit 1");
      // A failed query is not taken for silence. With sessions at 22:30 and P at 22:00, the 5000
      // odd mount points are the silent ones.
      if (!err && rows.empty()) silent++;
    }
    state.counters["silent"] = double(silent);
  }
}
BENCHMARK(BM_MpofflinePerMountPointQueries)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One read of the mount points seen since P; the silent ones by lookup.
void BM_MpofflineSetBased(benchmark::State& state) {
  Env& e = Ready();
  if (Skip(state, e)) return;
  auto c = Conn(e);
  const tollgate::TrafficMoments m = tollgate::TrafficMomentsAt(At(kMpRun));
  for (auto _ : state) {
    auto [seen, err] = dbutils::GetFirstColAsStringList(
        *c, "select fmpid from gnss_mp_sessions_test_log where flasttime>='" + m.P + "'");
    if (err) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    const std::set<std::string> reported(seen.begin(), seen.end());
    int64_t silent = 0;
    // Each comparison adds 0 or 1; the result should equal that of the per-mount-point queries.
    for (int i = 0; i < kMountPoints; i++) silent += reported.count(MpName(i)) == 0;
    state.counters["silent"] = double(silent);
  }
}
BENCHMARK(BM_MpofflineSetBased)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Mpofflinetime(benchmark::State& state) {
  Env& e = Ready();
  if (Skip(state, e)) return;
  auto c = Conn(e);
  const std::string countSql =
      "SELECT COUNT(*) FROM gnss_mp_sessions_offline_time_log WHERE flasttime='2024-05-31 23:00:00'";
  for (auto _ : state) {
    auto& q = *tollgate::logsDbExecQueue().db_exec_queue;
    const int32_t refusedBefore = q.PushFailCnt();
    const long rss = ResetPeak();
    // Not kMpRun: countSql looks for rows stamped exactly 23:00:00.
    utils::ManualClock clock(At("2024-05-31 23:00:00"));
    const auto t0 = std::chrono::steady_clock::now();
    tollgate::MpofflinetimeWork(clock);
    // The time until the work returns; rows may still be on their way.
    const double pushSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Settle(*c, [&] { return int64_t(q.Count()); }, countSql, kMountPoints);
    // Settle lies inside this time, so its 20 ms polling step is the resolution of the result.
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
    state.counters["push_ms"] = pushSecs * 1000;
    state.counters["peak_rss_growth_MiB"] = double(StatusKb("VmHWM:") - rss) / 1024.0;
    state.PauseTiming();
    state.counters["rows"] = double(Count(*c, countSql));
    state.counters["refused"] = double(q.PushFailCnt() - refusedBefore);
    (void)dbtest::W(c).Exec("DELETE FROM gnss_mp_sessions_offline_time_log");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Mpofflinetime)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Reference: one callback per mount point, as without the chunks.
void BM_MpofflinetimeOneCallbackEach(benchmark::State& state) {
  Env& e = Ready();
  if (Skip(state, e)) return;
  auto c = Conn(e);
  // Counts the whole table, so it relies on the rows of earlier runs being gone.
  const std::string countSql = "SELECT COUNT(*) FROM gnss_mp_sessions_offline_time_log";
  for (auto _ : state) {
    auto& q = *tollgate::logsDbExecQueue().db_exec_queue;
    const int32_t refusedBefore = q.PushFailCnt();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kMountPoints; i++) {
      tollgate::logsDbExecQueue().PushDBExecQueue(
          [mp = MpName(i)](dbutils::DBConn&, dbutils::Writer& w, PrjDBUtils::Db_exec_rec&) -> utils::Error {
            dbutils::RecUpdateUpbuilder b;
            b.SetValue("fmpid", mp);
            b.SetValue("flasttime", std::string("2024-05-31 23:00:00"));
            b.SetValue("fmovetime", std::string("2024-05-31 23:00:00"));
            b.SetValue("fregion", std::string("region"));
            auto [op, n, stmt, err] =
                dbutils::ExecuteUpOrInsertByDBEx(w, b, "fmpid", tollgate::kMpOfflineTimeTable);
            return err;
          });
    }
    // Refused callbacks never write a row, so the wait is for fewer: with 200 refused, for 9800.
    const int32_t refused = q.PushFailCnt() - refusedBefore;
    Settle(*c, [&] { return int64_t(q.Count()); }, countSql, kMountPoints - refused);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    state.PauseTiming();
    state.counters["rows"] = double(Count(*c, countSql));
    state.counters["refused"] = double(refused);
    (void)dbtest::W(c).Exec("DELETE FROM gnss_mp_sessions_offline_time_log");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MpofflinetimeOneCallbackEach)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Setup costs nothing until a benchmark that passes the command-line filter calls Ready().
BENCHMARK_MAIN();
