// DAOHelper::ListEx on a 1 000 000-row table with the 10 000-row limit:
// time of the refused query and the growth of the peak resident set while it
// runs, beside the same query fully fetched. Needs a server: TAVO_DB_FACTS
// names a facts file as tests/support/mariadb.sh writes it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "bench_db.h"
#include "dao_writes.h"
#include "daohelper.h"
#include "datasource.h"

namespace {

using bench::ConnFromFacts;

long PeakRssKb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

bool Setup(benchmark::State& state) {
  const std::string conn = ConnFromFacts();
  if (conn.empty()) {
    state.SkipWithError("TAVO_DB_FACTS not set");
    return false;
  }
  static bool made = false;
  PrjConf::ConfigDatasourceAll("benchroot", conn, "mysql", "mysql", "", "");
  PrjConf::ConfigDatasourceAll("benchdao", conn + "bench_dao", "mysql", "mysql", "", "");
  if (made) return true;
  PrjDBUtils::DAOHelper d;
  d.datasourceid = "benchroot";
  auto [n, s, err] = d.ExecuteBatchSQL(dbtest::DaoW(d),
      {"CREATE DATABASE IF NOT EXISTS bench_dao", "DROP TABLE IF EXISTS bench_dao.big",
       "CREATE TABLE bench_dao.big (id INT PRIMARY KEY, v VARCHAR(64))", "SET SESSION max_recursive_iterations = 2000000",
       "INSERT INTO bench_dao.big WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM s WHERE n < 1000000) "
       "SELECT n, CONCAT('value number ', n, ' of the big table') FROM s"});
  if (err) {
    state.SkipWithError(err.Text().c_str());
    return false;
  }
  made = true;
  return true;
}

// Runs first: the peak it reports is not inflated by the full fetch below.
void BM_ListExOverLimit(benchmark::State& state) {
  if (!Setup(state)) return;
  auto d = PrjDBUtils::NewDAOHelper("benchdao");
  const long before = PeakRssKb();
  for (auto _ : state) {
    auto [n, err] = d->ListEx("SELECT * FROM big", [] { return wrapper::NewSVObject(); }, nullptr);
    if (!err) state.SkipWithError("limit not reached");
    benchmark::DoNotOptimize(n);
  }
  state.counters["peak_rss_growth_MB"] = static_cast<double>(PeakRssKb() - before) / 1024.0;
}
BENCHMARK(BM_ListExOverLimit)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FullFetch(benchmark::State& state) {
  if (!Setup(state)) return;
  auto d = PrjDBUtils::NewDAOHelper("benchdao");
  d->PrepareDBConn();
  const long before = PeakRssKb();
  for (auto _ : state) {
    auto [rows, cols, err] = dbutils::GetRowListWithColumns(*d->DBConn, "SELECT * FROM big");
    benchmark::DoNotOptimize(rows.size());
  }
  state.counters["peak_rss_growth_MB"] = static_cast<double>(PeakRssKb() - before) / 1024.0;
}
BENCHMARK(BM_FullFetch)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
