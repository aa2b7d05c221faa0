// DBQueueTask into MariaDB: items per second with 1 and 8 workers, and
// connections opened per 10 000 items. Needs a server: TAVO_DB_FACTS names
// a facts file as tests/support/mariadb.sh writes it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "bench_db.h"
#include "datasource.h"
#include "dbqueuetask.h"

namespace {

// The connection string of the facts file; empty without one.
using bench::ConnFromFacts;

void BM_DBQueueTaskInsert(benchmark::State& state) {
  const std::string conn = ConnFromFacts();
  if (conn.empty()) {
    state.SkipWithError("TAVO_DB_FACTS not set");
    return;
  }
  PrjConf::ConfigDatasourceAll("benchroot", conn, "mysql", "mysql", "", "");
  {
    auto [c, err] = PrjConf::GetDBConn("benchroot");
    if (err) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    c->ExecSql("CREATE DATABASE IF NOT EXISTS bench_dbq");
    c->ExecSql("DROP TABLE IF EXISTS bench_dbq.items");
    c->ExecSql("CREATE TABLE bench_dbq.items (id BIGINT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(64)) ENGINE=InnoDB");
  }
  PrjConf::ConfigDatasourceAll("bench", conn + "bench_dbq", "mysql", "mysql", "", "");
  const int workers = static_cast<int>(state.range(0));
  auto q = PrjDBUtils::NewDBQueueTask();
  q->ConfigWorkNum(workers, workers);
  q->StartDBExecQueueService("bench");

  constexpr int kItems = 10000;
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  auto item = [&](dbutils::DBConn& c, PrjDBUtils::Db_exec_rec&) {
    auto [n, err] = c.ExecSql("INSERT INTO items (v) VALUES (?)", {std::string("station-0001")});
    std::lock_guard lk(mu);
    if (++done == kItems) cv.notify_one();
    return err;
  };
  int64_t opened = 0;
  for (auto _ : state) {
    {
      std::lock_guard lk(mu);
      done = 0;
    }
    const int64_t before = q->OpenedConnCnt();
    for (int i = 0; i < kItems; ++i) {
      while (q->db_exec_queue->Count() >= 8000) std::this_thread::yield();
      q->PushDBExecQueue(item);
    }
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done == kItems; });
    opened += q->OpenedConnCnt() - before;
  }
  state.SetItemsProcessed(state.iterations() * kItems);
  state.counters["conn_per_10k"] = static_cast<double>(opened) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DBQueueTaskInsert)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
