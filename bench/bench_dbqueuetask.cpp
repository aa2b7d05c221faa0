// DBQueueTask into MariaDB: items per second with 1 and 8 workers, and
// connections opened per 10 000 items; a flood of keyed board-version
// upserts as the program pushes them. Needs a server: TAVO_DB_FACTS names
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
#include "test_writes.h"

namespace {

// The connection string of the facts file; empty without one.
using bench::ConnFromFacts;

// Makes table anew in bench_dbq (columns as given) and the data source
// "bench" on that database; false (the benchmark skipped) without a server.
bool MakeTable(benchmark::State& state, const std::string& table, const std::string& columns) {
  const std::string conn = ConnFromFacts();
  if (conn.empty()) {
    state.SkipWithError("TAVO_DB_FACTS not set");
    return false;
  }
  PrjConf::ConfigDatasourceAll("benchroot", conn, "mysql", "mysql", "", "");
  {
    auto [c, err] = PrjConf::GetDBConn("benchroot");
    if (err) {
      state.SkipWithError(err.Text().c_str());
      return false;
    }
    dbtest::W(c).ExecSql("CREATE DATABASE IF NOT EXISTS bench_dbq");
    dbtest::W(c).ExecSql("DROP TABLE IF EXISTS bench_dbq." + table);
    dbtest::W(c).ExecSql("CREATE TABLE bench_dbq." + table + " (" + columns + ") ENGINE=InnoDB");
  }
  PrjConf::ConfigDatasourceAll("bench", conn + "bench_dbq", "mysql", "mysql", "", "");
  return true;
}

void BM_DBQueueTaskInsert(benchmark::State& state) {
  if (!MakeTable(state, "items", "id BIGINT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(64)")) return;
  const int workers = static_cast<int>(state.range(0));
  auto q = PrjDBUtils::NewDBQueueTask();
  q->ConfigWorkNum(workers, workers);
  q->StartDBExecQueueService("bench");

  constexpr int kItems = 10000;
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  auto item = [&](dbutils::DBConn&, dbutils::Writer& w, PrjDBUtils::Db_exec_rec&) {
    auto [n, err] = w.ExecSql("INSERT INTO items (v) VALUES (?)", {std::string("station-0001")});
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

// 8 000 stations' board versions, one keyed upsert callback each, pushed at
// once into the program's queue settings (1 to 8 workers); timed until the
// last one landed.
void BM_DBQueueTaskBoardVersions(benchmark::State& state) {
  if (!MakeTable(state, "status", "fid VARCHAR(40) PRIMARY KEY, flogversion VARCHAR(40)")) return;
  auto q = PrjDBUtils::NewDBQueueTask();
  q->ConfigWorkNum(1, 8);
  q->StartDBExecQueueService("bench");

  constexpr int kStations = 8000;
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  int round = 0;
  for (auto _ : state) {
    {
      std::lock_guard lk(mu);
      done = 0;
    }
    round++;
    for (int i = 0; i < kStations; ++i) {
      while (q->db_exec_queue->Count() >= 8000) std::this_thread::yield();
      const std::string fid = "station-" + std::to_string(i);
      auto item = [&, fid, v = "R" + std::to_string(round)](dbutils::DBConn&, dbutils::Writer& w, PrjDBUtils::Db_exec_rec&) {
        auto [res, err] = w.Exec(
            "INSERT INTO status (fid, flogversion) VALUES (?, ?) "
            "ON DUPLICATE KEY UPDATE flogversion=VALUES(flogversion)",
            {fid, v});
        std::lock_guard lk(mu);
        if (++done == kStations) cv.notify_one();
        return err;
      };
      // The push of this tree's board versions.
      q->PushLatestDBExecQueue(item, "gnss_status|" + fid, PrjDBUtils::DBExecRerun::kWhenCut,
                               PrjDBUtils::DBExecTx::kOneWrite);
    }
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done == kStations; });
  }
  state.SetItemsProcessed(state.iterations() * kStations);
}
BENCHMARK(BM_DBQueueTaskBoardVersions)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
