// The station status handler over 10 000 loaded stations: reports per
// second with the queues replaced by counting sinks, and, with a server
// (TAVO_DB_FACTS as tests/support/mariadb.sh writes it), reports per second
// until their rows are in MariaDB through the SQL-text pass (bench_ingest
// measures the flood through the relay and the collector).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_db.h"
#include "datasource.h"
#include "sql_queues.h"
#include "registry.h"
#include "schema.h"
#include "status_handler.h"
#include "supervalue.h"

namespace {

using tollgate::Registries;

constexpr int kStations = 10000;

class DropPoster final : public tollgate::ReloadPoster {
 public:
  utils::Error PostTask(const utils::Key&, std::function<void()>) override { return {}; }
};

std::string Id(int i) { return "0a" + std::to_string(100000 + i); }

// One report of station i; the temperature moves so that some reports
// change the alarm signs.
wrapper::SuperValue ReportOf(int i, int round) {
  std::string json = R"({"uuid":")" + Id(i) + R"(","lastTemperature":)" + std::to_string(40 + (round + i) % 50) +
                     R"(,"lastInputvoltage":"12.1","lastBatteryvoltage":"12.4","mem-free":100,"mem-all":400,)"
                     R"("monitor-driver-all":100,"monitor-driver-free":50,"gnss-satn":12,"raw-write-delay":0.2,)"
                     R"("t":1700000000,"rssi":"[-71]","build-time":"b1","cpu-usage":0.5,"lng":120.5,"lat":30.2})";
  auto [v, err] = wrapper::NewSVFromBuf(json);
  return v ? *v : wrapper::NewSVObject();
}

Registries& LoadedRegistries() {
  static DropPoster poster;
  static Registries* rs = [] {
    static Registries r(utils::SystemClock::Instance(), &poster);
    for (int i = 0; i < kStations; i++) {
      auto d = r.CheckGetDevice(Id(i));
      auto lk = d->Lock();
      d->loadflag = 1;
      d->reloadT = utils::Now();
    }
    return &r;
  }();
  return *rs;
}

// Reports prepared once: the parse is not part of the handler. Kept for
// the whole run, never destroyed (the value library's statics may be gone
// at exit).
const std::vector<wrapper::SuperValue>& Reports() {
  static auto* all = std::make_unique<std::vector<wrapper::SuperValue>>([] {
                       std::vector<wrapper::SuperValue> out;
                       for (int i = 0; i < kStations; i++) out.push_back(ReportOf(i, i / 7));
                       return out;
                     }()).release();
  return *all;
}

void BM_StatusHandlerCountingSinks(benchmark::State& state) {
  int64_t texts = 0, followUps = 0;
  tollgate::StatusHandlerEnv env;
  env.registries = &LoadedRegistries();
  env.pushLog = [&](std::string s) { texts += !s.empty(); };
  env.pushMain = [&](std::string s) { texts += !s.empty(); };
  env.after = [&](utils::Duration, std::function<void()>) { followUps++; };
  env.clock = &utils::SystemClock::Instance();
  const auto& reports = Reports();
  size_t i = 0;
  for (auto _ : state) {
    tollgate::veycollector(env, reports[i]);
    if (++i == reports.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["texts/report"] = static_cast<double>(texts) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StatusHandlerCountingSinks);

using bench::ConnFromFacts;

// Reports of the 10 000 stations, the handler pushing into two queues that
// the pass empties after every 1 000 reports; timed until the last row is in.
void BM_StatusHandlerThroughPass(benchmark::State& state) {
  const std::string server = ConnFromFacts();
  if (server.empty()) {
    state.SkipWithError("TAVO_DB_FACTS not set");
    return;
  }
  static bool ready = [&] {
    tollgate::SchemaTarget t;
    t.conn = server;
    t.mainDb = "bench_status";
    t.logsDb = "bench_status_logs";
    t.monthly = tollgate::MonthlyTables::kCurrentMonth;
    if (tollgate::LoadSchema(t)) return false;
    tollgate::SetMainSchemaName("bench_status");
    PrjConf::ConfigDatasourceAll("main", server + "bench_status", "mysql", "mysql", "", "");
    PrjConf::ConfigDatasourceAll("logs", server + "bench_status_logs", "mysql", "mysql", "", "");
    return true;
  }();
  if (!ready) {
    state.SkipWithError("schema load failed");
    return;
  }
  tollgate::SqlTextQueue logQ, mainQ;
  logQ.ConfigMaxQueueSize(tollgate::kDbQueueBound);
  mainQ.ConfigMaxQueueSize(tollgate::kDbQueueBound);
  tollgate::StatusHandlerEnv env;
  env.registries = &LoadedRegistries();
  env.pushLog = [&](std::string s) { (void)logQ.Push(tollgate::SqlTexts{std::move(s)}); };
  env.pushMain = [&](std::string s) { (void)mainQ.Push(tollgate::SqlTexts{std::move(s)}); };
  env.after = [](utils::Duration, std::function<void()>) {};
  env.clock = &utils::SystemClock::Instance();
  utils::SystemClock& clock = utils::SystemClock::Instance();
  const auto& reports = Reports();
  int64_t statements = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < reports.size(); i++) {
      tollgate::veycollector(env, reports[i]);
      if (i % 1000 == 999 || i + 1 == reports.size()) {
        while (logQ.Count() > 0) statements += tollgate::SqlTextPass(logQ, "logs", clock, utils::Second);
        while (mainQ.Count() > 0) statements += tollgate::SqlTextPass(mainQ, "main", clock, utils::Second);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(reports.size()));
  state.counters["statements/report"] =
      static_cast<double>(statements) / static_cast<double>(state.iterations() * reports.size());
}
BENCHMARK(BM_StatusHandlerThroughPass)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
