// The nine start-up loaders on 10 000 stations, 2 000 mount points and 100
// casters, against the bare fetch of the same nine queries through
// Connector/C (mysql_real_query, mysql_store_result, every row and field
// touched). Each loader pass fills fresh registries whose single-record
// reloads are posted to a counting stub (not run). Needs a server:
// TAVO_DB_FACTS names a facts file as tests/support/mariadb.sh writes it.
//
// BM_IdleRss/N: the nine loaders on N stations (N / 5 mount points, 100
// casters) into fresh registries, then the resident size of the process and
// the heap in use (allocator statistics), against the same before loading.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <mysql.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_db.h"
#include "datasource.h"
#include "dbconn.h"
#include "loaders.h"
#include "registry.h"
#include "schema.h"
#include "table_names.h"
#include "test_writes.h"

namespace {

// The start-up loaders these benchmarks run, in start-up order.
void LoadAll(tollgate::Registries& rs) {
  tollgate::Reloaddevice(rs);
  tollgate::ReloadMp(rs);
  tollgate::Reloadcaster(rs);
  tollgate::Reloaddevicesite(rs);
  tollgate::Reloaddevicever(rs);
  tollgate::ReloadOnlineDevice(rs);
  tollgate::ReloadMpsession(rs);
  tollgate::ReloadJodevice(rs);
}

using Facts = bench::DbFacts;
using bench::ReadFacts;

std::string Seed() {
  std::string sql = "INSERT INTO sys_projects (fid, fname) VALUES ";
  for (int p = 0; p < 20; p++) sql += (p ? ",('p" : "('p") + std::to_string(p) + "','项目" + std::to_string(p) + "')";
  sql += ";INSERT INTO mp_info (fname) VALUES ";
  for (int m = 0; m < 2000; m++) sql += (m ? ",('MP" : "('MP") + std::to_string(m) + "')";
  sql += ";INSERT INTO gnss_device (ftid, fcode, fmap, fproject, ftype, fbelong, fnetprovider, fwarnstatus) VALUES ";
  for (int s = 0; s < 10000; s++) {
    const std::string n = std::to_string(s);
    sql += (s ? ",('" : "('") + std::string("A1B2C3") + n + "','站" + n + "','MP" + std::to_string(s / 5) + "','p" +
           std::to_string(s % 20) + "','" + (s % 10 == 0 ? "JO" : "GN") + "','东区','CM',1)";
  }
  sql += ";INSERT INTO gnss_status (fid, fver, frawwritedelay, fbatteryvoltage, fbatteryflag, fgnsssat) VALUES ";
  for (int s = 0; s < 10000; s++) {
    sql += (s ? ",('A1B2C3" : "('A1B2C3") + std::to_string(s) + "','v1.2.3',1.5,12.1,0,20)";
  }
  sql += ";INSERT INTO gnss_stream_server (ftid) VALUES ";
  for (int c = 0; c < 100; c++) sql += (c ? ",('c" : "('c") + std::to_string(c) + "')";
  sql += ";INSERT INTO gnss_rtcm_sky_analyzer (id, ftime) SELECT fname, NOW() FROM mp_info";
  return sql;
}

class CountingPoster final : public tollgate::ReloadPoster {
 public:
  utils::Error PostTask(const utils::Key&, std::function<void()>) override {
    posted++;
    return {};
  }
  long posted = 0;
};

const Facts& Ready(benchmark::State& state) {
  static Facts f = ReadFacts();
  static bool made = false;
  static std::string error;
  if (f.host.empty()) {
    state.SkipWithError("TAVO_DB_FACTS not set");
    return f;
  }
  if (!made && error.empty()) {
    const std::string conn = f.user + ":" + f.pw + "@tcp(" + f.host + ":" + f.port + ")/";
    tollgate::SchemaTarget t;
    t.conn = conn;
    t.mainDb = "bench_loaders";
    t.logsDb = "bench_loaders_logs";
    if (auto err = tollgate::LoadSchema(t)) {
      error = err.Text();
    } else {
      PrjConf::ConfigDatasourceAll("bmain", conn + "bench_loaders", "mysql", "mysql", "", "");
      PrjConf::ConfigDatasourceAll("blogs", conn + "bench_loaders_logs", "mysql", "mysql", "", "");
      auto [c, cerr] = PrjConf::GetDBConn("bmain");
      if (cerr) error = cerr.Text();
      for (const char* table : {"sys_projects", "mp_info", "gnss_device", "gnss_status", "gnss_stream_server",
                                "gnss_rtcm_sky_analyzer"}) {
        if (error.empty()) {
          if (auto [r, e] = dbtest::W(c).Exec(std::string("DELETE FROM ") + table); e) error = e.Text();
        }
      }
      std::string seed = Seed();
      size_t start = 0;
      while (error.empty() && start < seed.size()) {
        size_t end = seed.find(";INSERT", start);
        if (end == std::string::npos) end = seed.size();
        if (auto [r, e] = dbtest::W(c).Exec(seed.substr(start, end - start)); e) error = e.Text();
        start = end + 1;
      }
      std::string sessions = "INSERT INTO gnss_mp_sessions_test_log (fmpid) VALUES ";
      for (int m = 0; m < 2000; m++) sessions += (m ? ",('MP" : "('MP") + std::to_string(m) + "')";
      auto [lc, lerr] = PrjConf::GetDBConn("blogs");
      if (error.empty() && lerr) error = lerr.Text();
      if (error.empty()) {
        if (auto [r, e] = dbtest::W(lc).Exec("DELETE FROM gnss_mp_sessions_test_log"); e) error = e.Text();
      }
      if (error.empty()) {
        if (auto [r, e] = dbtest::W(lc).Exec(sessions); e) error = e.Text();
      }
      if (c) c->Close();
      if (lc) lc->Close();
      tollgate::SetLoaderDataSources("bmain", "blogs");
      made = error.empty();
    }
  }
  if (!error.empty()) state.SkipWithError(error.c_str());
  return f;
}

void BM_StartupLoaders(benchmark::State& state) {
  Ready(state);
  if (state.error_occurred()) return;
  long posted = 0;
  size_t devices = 0;
  for (auto _ : state) {
    state.PauseTiming();
    CountingPoster poster;
    auto rs = std::make_unique<tollgate::Registries>(utils::SystemClock::Instance(), &poster);
    state.ResumeTiming();
    LoadAll(*rs);
    tollgate::Reloadloadtraffic(*rs);
    state.PauseTiming();
    posted = poster.posted;
    devices = 0;
    rs->gnssDeviceMap.Range([&](const std::string&, const std::shared_ptr<tollgate::GnssDevice>&) {
      devices++;
      return true;
    });
    rs.reset();
    state.ResumeTiming();
  }
  state.counters["posted_reloads"] = static_cast<double>(posted);
  state.counters["stations"] = static_cast<double>(devices);
}
BENCHMARK(BM_StartupLoaders)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_BareFetch(benchmark::State& state) {
  const Facts& f = Ready(state);
  if (state.error_occurred()) return;
  const std::vector<std::pair<bool, std::string_view>> queries = {
      {false, tollgate::kReloaddeviceSql},     {false, tollgate::kReloadMpSql},
      {false, tollgate::kReloadcasterSql},     {false, tollgate::kReloaddevicesiteSql},
      {false, tollgate::kReloaddeviceverSql},  {false, tollgate::kReloadOnlineDeviceSql},
      {true, tollgate::kReloadMpsessionSql},   {false, tollgate::kReloadJodeviceSql},
      {false, tollgate::kReloadloadtrafficSql}};
  size_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    size_t bytes = 0;
    for (const auto& [logs, q] : queries) {
      // One connection per query, as each loader opens its own.
      MYSQL* m = mysql_init(nullptr);
      if (!mysql_real_connect(m, f.host.c_str(), f.user.c_str(), f.pw.c_str(),
                              logs ? "bench_loaders_logs" : "bench_loaders", std::stoi(f.port), nullptr, 0)) {
        state.SkipWithError(mysql_error(m));
        mysql_close(m);
        return;
      }
      mysql_set_character_set(m, "utf8mb4");
      if (mysql_real_query(m, q.data(), q.size()) != 0) {
        state.SkipWithError(mysql_error(m));
        mysql_close(m);
        return;
      }
      MYSQL_RES* res = mysql_store_result(m);
      const unsigned n = mysql_num_fields(res);
      while (MYSQL_ROW row = mysql_fetch_row(res)) {
        const unsigned long* len = mysql_fetch_lengths(res);
        for (unsigned i = 0; i < n; i++) bytes += row[i] ? len[i] : 0;
        rows++;
      }
      mysql_free_result(res);
      mysql_close(m);
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_BareFetch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  }
  return 0;
}

// A main and a logs database of n stations, made on the server.
std::string SeedStations(const Facts& f, int n) {
  const std::string conn = f.user + ":" + f.pw + "@tcp(" + f.host + ":" + f.port + ")/";
  const std::string main = "bench_rss" + std::to_string(n), logs = main + "_logs";
  tollgate::SchemaTarget t;
  t.conn = conn;
  t.mainDb = main;
  t.logsDb = logs;
  if (auto err = tollgate::LoadSchema(t)) return err.Text();
  PrjConf::ConfigDatasourceAll(main, conn + main, "mysql", "mysql", "", "");
  PrjConf::ConfigDatasourceAll(logs, conn + logs, "mysql", "mysql", "", "");
  auto [c, cerr] = PrjConf::GetDBConn(main);
  if (cerr) return cerr.Text();
  auto [lc, lerr] = PrjConf::GetDBConn(logs);
  if (lerr) return lerr.Text();
  const std::vector<std::pair<dbutils::DBConn*, std::string>> steps = {
      {c.get(), "DELETE FROM sys_projects"},
      {c.get(), "DELETE FROM mp_info"},
      {c.get(), "DELETE FROM gnss_device"},
      {c.get(), "DELETE FROM gnss_status"},
      {c.get(), "DELETE FROM gnss_stream_server"},
      {c.get(), "DELETE FROM gnss_rtcm_sky_analyzer"},
      {lc.get(), "DELETE FROM gnss_mp_sessions_test_log"},
      {c.get(), "INSERT INTO sys_projects (fid, fname) SELECT CONCAT('p', seq), CONCAT('项目', seq) FROM seq_0_to_19"},
      {c.get(), "INSERT INTO mp_info (fname) SELECT CONCAT('MP', seq) FROM seq_0_to_" + std::to_string(n / 5 - 1)},
      {c.get(),
       "INSERT INTO gnss_device (ftid, fcode, fmap, fproject, ftype, fbelong, fnetprovider, fwarnstatus) "
       "SELECT CONCAT('A1B2C3', seq), CONCAT('站', seq), CONCAT('MP', seq DIV 5), CONCAT('p', seq % 20), "
       "IF(seq % 10 = 0, 'JO', 'GN'), '东区', 'CM', 1 FROM seq_0_to_" + std::to_string(n - 1)},
      {c.get(),
       "INSERT INTO gnss_status (fid, fver, frawwritedelay, fbatteryvoltage, fbatteryflag, fgnsssat) "
       "SELECT CONCAT('A1B2C3', seq), 'v1.2.3', 1.5, 12.1, 0, 20 FROM seq_0_to_" + std::to_string(n - 1)},
      {c.get(), "INSERT INTO gnss_stream_server (ftid) SELECT CONCAT('c', seq) FROM seq_0_to_99"},
      {c.get(), "INSERT INTO gnss_rtcm_sky_analyzer (id, ftime) SELECT fname, NOW() FROM mp_info"},
      {lc.get(),
       "INSERT INTO gnss_mp_sessions_test_log (fmpid) SELECT CONCAT('MP', seq) FROM seq_0_to_" + std::to_string(n / 5 - 1)},
  };
  std::string error;
  for (const auto& [conn2, sql] : steps) {
    if (auto [r, e] = dbtest::W(conn2).Exec(sql); e) {
      error = e.Text();
      break;
    }
  }
  c->Close();
  lc->Close();
  if (error.empty()) tollgate::SetLoaderDataSources(main, logs);
  return error;
}

void BM_IdleRss(benchmark::State& state) {
  const Facts& f = Ready(state);
  if (state.error_occurred()) return;
  const int n = int(state.range(0));
  if (std::string err = SeedStations(f, n); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  for (auto _ : state) {
    CountingPoster poster;
    malloc_trim(0);
    const long rss0 = StatusKb("VmRSS:");
    const size_t heap0 = mallinfo2().uordblks;
    auto rs = std::make_unique<tollgate::Registries>(utils::SystemClock::Instance(), &poster);
    LoadAll(*rs);
    tollgate::Reloadloadtraffic(*rs);
    const long rss1 = StatusKb("VmRSS:");
    const size_t heap1 = mallinfo2().uordblks;
    state.counters["rss_MB"] = double(rss1) / 1024.0;
    state.counters["rss_growth_MB"] = double(rss1 - rss0) / 1024.0;
    state.counters["rss_per_station_B"] = double(rss1 - rss0) * 1024.0 / n;
    state.counters["heap_per_station_B"] = (double(heap1) - double(heap0)) / n;
    state.PauseTiming();
    rs.reset();
    state.ResumeTiming();
  }
  tollgate::SetLoaderDataSources("bmain", "blogs");
}
BENCHMARK(BM_IdleRss)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
