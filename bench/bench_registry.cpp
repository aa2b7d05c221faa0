// The station registry: warm CheckGetDevice against a std::unordered_map
// lookup plus a clock read under a shared mutex, both over 10 000 keys; the
// single-record reloads per second of the "reload-device-db" lane on
// DefaultWorkers, beside one connection opened per reload; and the queries
// that 1 000 unknown, still reporting ids cause. The reload cases need a
// server: TAVO_DB_FACTS names a facts file as tests/support/mariadb.sh
// writes it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_db.h"
#include "dao_writes.h"
#include "daohelper.h"
#include "datasource.h"
#include "multigrouptask.h"
#include "registry.h"
#include "schema.h"

namespace {

using tollgate::GnssDevice;
using tollgate::Registries;

constexpr int kStations = 10000;

std::vector<std::string> Keys(const char* prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back(prefix + std::to_string(i));
  return out;
}

// Posts nothing: the warm case never posts, and the seeding lookups are
// marked loaded afterwards.
class DropPoster final : public tollgate::ReloadPoster {
 public:
  utils::Error PostTask(const utils::Key&, std::function<void()>) override { return {}; }
};

void MarkLoaded(Registries& rs, const utils::Time& t) {
  rs.gnssDeviceMap.Range([&](const std::string&, const std::shared_ptr<GnssDevice>& d) {
    auto lk = d->Lock();
    d->loadflag = 1;
    d->reloadT = t;
    return true;
  });
}

void BM_WarmCheckGetDevice(benchmark::State& state) {
  static DropPoster poster;
  static Registries* rs = [] {
    static Registries r(utils::SystemClock::Instance(), &poster);
    for (const auto& k : Keys("0a1b", kStations)) r.CheckGetDevice(k);
    MarkLoaded(r, utils::Now());
    return &r;
  }();
  static const std::vector<std::string> keys = Keys("0a1b", kStations);
  size_t i = static_cast<size_t>(state.thread_index()) * 1237;
  for (auto _ : state) {
    auto d = rs->CheckGetDevice(keys[i]);
    benchmark::DoNotOptimize(d);
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WarmCheckGetDevice)->Threads(1)->Threads(8)->UseRealTime();

// The reference: the same records in a std::unordered_map under a shared
// mutex, a lookup and a clock read per call.
void BM_UnorderedMapSharedMutex(benchmark::State& state) {
  static std::shared_mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<GnssDevice>> m = [] {
    std::unordered_map<std::string, std::shared_ptr<GnssDevice>> out;
    for (const auto& k : Keys("0a1b", kStations)) out.emplace(k, tollgate::NewGnssDevice(k));
    return out;
  }();
  static const std::vector<std::string> keys = Keys("0a1b", kStations);
  const utils::Clock& clock = utils::SystemClock::Instance();
  size_t i = static_cast<size_t>(state.thread_index()) * 1237;
  for (auto _ : state) {
    std::shared_ptr<GnssDevice> d;
    utils::Time now;
    {
      std::shared_lock lk(mu);
      auto it = m.find(keys[i]);
      if (it != m.end()) d = it->second;
      now = utils::Now(clock);
    }
    benchmark::DoNotOptimize(d);
    benchmark::DoNotOptimize(now);
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnorderedMapSharedMutex)->Threads(1)->Threads(8)->UseRealTime();

// ---- Reloads against a server ----

using bench::ConnFromFacts;

// 10 000 stations with a status row each, ids "0a1b<n>".
bool Setup(benchmark::State& state) {
  static std::string failure;
  static bool done = [] {
    const std::string conn = ConnFromFacts();
    if (conn.empty()) {
      failure = "TAVO_DB_FACTS not set";
      return false;
    }
    tollgate::SchemaTarget t;
    t.conn = conn;
    t.mainDb = "bench_registry";
    t.logsDb = "bench_registry_logs";
    if (auto err = tollgate::LoadSchema(t)) {
      failure = err.Text();
      return false;
    }
    PrjConf::ConfigDatasourceAll("main", conn + t.mainDb, "mysql", "mysql", "", "");
    PrjConf::ConfigDatasourceAll("logs", conn + t.logsDb, "mysql", "mysql", "", "");
    PrjDBUtils::DAOHelper d;
    d.datasourceid = "main";
    auto [n, s, err] = d.ExecuteBatchSQL(dbtest::DaoW(d),
        {"SET SESSION max_recursive_iterations = 20000", "DELETE FROM gnss_status", "DELETE FROM gnss_device",
         "INSERT INTO gnss_device (ftid, fcode, fmap, fproject, fnetprovider, fbelong, ftype, fver) "
         "WITH RECURSIVE s(n) AS (SELECT 0 UNION ALL SELECT n+1 FROM s WHERE n < 9999) "
         "SELECT CONCAT('0a1b', n), CONCAT('S', n), CONCAT('MP', n % 500), 'p1', 'CT', 'east', 'X', 'v1' FROM s",
         "INSERT INTO gnss_status (fid, ftime2, ftemp, finputvoltage, fbatteryvoltage, fbatteryflag, fgnsssat, "
         "frawwritedelay, fver, fccid, fcops) "
         "WITH RECURSIVE s(n) AS (SELECT 0 UNION ALL SELECT n+1 FROM s WHERE n < 9999) "
         "SELECT CONCAT('0a1b', n), NOW(), 35.5, 12.3, 12.1, 0, 20, 0.2, 'build-1', 'cc', 'op' FROM s"});
    if (err) failure = err.Text();
    return !err;
  }();
  if (!done) state.SkipWithError(failure.c_str());
  return done;
}

// Waits until every task posted to group so far has run.
void Drain(const utils::Key& group) {
  std::promise<void> p;
  auto f = p.get_future();
  if (utils::DefaultWorkers()->PostTaskFunc(group, [&] { p.set_value(); })) return;
  f.wait();
}

// Fresh records (loadflag 0), one lookup each of GnssDevice and
// GnssDeviceWarning per station: one reload each in "reload-device-db".
void BM_ReloadDeviceLane(benchmark::State& state) {
  if (!Setup(state)) return;
  const auto keys = Keys("0a1b", static_cast<int>(state.range(0)));
  const utils::Key group(std::string(tollgate::kReloadDeviceGroup));
  int64_t reloads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto rs = std::make_unique<Registries>();
    state.ResumeTiming();
    for (const auto& k : keys) {
      rs->CheckGetDevice(k);
      rs->CheckWarningDevice(k);
    }
    Drain(group);
    reloads += 2 * static_cast<int64_t>(keys.size());
  }
  state.counters["reloads/s"] = benchmark::Counter(static_cast<double>(reloads), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReloadDeviceLane)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The reference: the same GnssDevice query on a connection opened and
// closed for each reload.
void BM_ReloadOwnConnectionEach(benchmark::State& state) {
  if (!Setup(state)) return;
  const auto keys = Keys("0a1b", 500);
  int64_t n = 0;
  for (auto _ : state) {
    for (const auto& k : keys) {
      auto d = PrjDBUtils::NewDAOHelper("main");
      auto [row, err] = d->GetFirstRow(
          "SELECT st.ftime2, st.finputvoltage, st.fbatteryvoltage, st.fbatteryflag, de.fstatus, de.fmap, "
          "de.fproject, de.fwarnstatus, st.ftemp, st.fgnsssat, st.frawwritedelay, de.fver, st.fccid, st.fcops, "
          "de.fid, de.fnetprovider, de.fbelong, de.ftid, de.fcode "
          "FROM gnss_status st LEFT JOIN gnss_device de ON de.ftid = st.fid WHERE de.ftid='" +
          k + "'");
      benchmark::DoNotOptimize(row);
      d->Close();
      n++;
    }
  }
  state.counters["reloads/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReloadOwnConnectionEach)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// 1 000 ids without any row: every status message of such an id looks it
// up in the five station registries, each at -1 and so posting each time.
// One round = one message from each id; reported: queries per round and
// the rate at which the lanes answer them.
void BM_UnknownIdsReporting(benchmark::State& state) {
  if (!Setup(state)) return;
  const auto keys = Keys("ffff", 1000);
  Registries rs;
  const char* groups[] = {"reload-device-db", "reload-devicestatus-db", "reload-devidever-db",
                          "reload-devidestrategy-db"};
  int64_t rounds = 0;
  for (auto _ : state) {
    for (const auto& k : keys) {
      rs.CheckGetDevice(k);
      rs.CheckWarningDevice(k);
      rs.CheckdevicestatusRec(k);
      rs.CheckdeviceverRec(k);
      rs.CheckdevicestrategyRec(k);
    }
    for (const char* g : groups) Drain(utils::Key(g));
    rounds++;
  }
  state.counters["queries/round"] = 5000;
  state.counters["queries/s"] = benchmark::Counter(static_cast<double>(rounds * 5000), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UnknownIdsReporting)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
