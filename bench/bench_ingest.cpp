// Ingestion of station status reports with 10 000 stations seeded in
// gnss_device and loaded by the device loader. Needs a server
// (TAVO_DB_FACTS as tests/support/mariadb.sh writes it).
//
// - BM_IngestFlood: messages/s from the relay's flood (each station's
//   report kRepeat times in a row) through the collector (one lane), veycollector, the
//   follow-up lane, and the SQL-text queues' batched passes, timed until
//   every row is counted in MariaDB. Reports rows per statement and
//   statements per commit of the passes.
// - BM_IngestHandlerCountingSinks: the handler alone, queues replaced by
//   counting sinks.
// - BM_IngestBareConnectorC: the same rows written by Connector/C alone:
//   the INSERTs as multi-row statements of 1 000 rows, the alarm-column
//   UPDATEs as multi-row upserts by ftid, in one transaction per database
//   (statements prepared before the timing).
#include <benchmark/benchmark.h>
#include <mysql.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_db.h"
#include "dbconn.h"
#include "dbrows.h"
#include "datasource.h"
#include "logger.h"
#include "sql_queues.h"
#include "loaders.h"
#include "registry.h"
#include "schema.h"
#include "status_handler.h"
#include "table_names.h"
#include "collector.h"
#include "supervalue.h"
#include "ws_relay.h"

namespace {

using tollgate::Registries;

constexpr int kStations = 10000;
constexpr int kRepeat = 1;
constexpr int kMessages = kStations * kRepeat;

class DropPoster final : public tollgate::ReloadPoster {
 public:
  utils::Error PostTask(const utils::Key&, std::function<void()>) override { return {}; }
};

class CountingPublisher final : public tollgate::TopicPublisher {
 public:
  utils::Error PublishMessage(std::string_view, const wrapper::SuperValue&) override {
    n.fetch_add(1);
    return {};
  }
  std::atomic<long> n{0};
};

std::string Id(int i) { return "0b" + std::to_string(100000 + i); }

std::string ReportJson(int i) {
  return R"({"__topic":"/vey-gnss/status","uuid":")" + Id(i) + R"(","lastTemperature":)" +
         std::to_string(40 + i % 50) +
         R"(,"lastInputvoltage":"12.1","lastBatteryvoltage":"12.4","mem-free":100,"mem-all":400,)"
         R"("monitor-driver-all":100,"monitor-driver-free":50,"gnss-satn":12,"raw-write-delay":0.2,)"
         R"("t":1700000000,"rssi":"[-71]","build-time":"b1","cpu-usage":0.5,"lng":120.5,"lat":30.2})";
}

using Facts = bench::DbFacts;
using bench::ReadFacts;

const char* kMain = "bench_ingest";
const char* kLogs = "bench_ingest_logs";

bool Exec(const std::string& ds, const std::string& sql) {
  auto [c, err] = PrjConf::GetDBConn(ds);
  if (err) return false;
  return !c->Exec(sql).second;
}

int64_t Count(const std::string& ds, const std::string& sql) {
  auto [c, err] = PrjConf::GetDBConn(ds);
  if (err) return -1;
  return dbutils::GetFirstValAsInt64(*c, -1, sql);
}

std::vector<std::string> MsgTables() {
  std::set<std::string> t;
  for (int i = 0; i < kStations; i++) t.insert(tollgate::DevicemsgHash(Id(i)));
  return {t.begin(), t.end()};
}

// Schema, data sources, the seeded stations and the registries they were
// loaded into; null when there is no server.
Registries* Setup() {
  static Registries* rs = []() -> Registries* {
    const Facts f = ReadFacts();
    if (f.host.empty()) return nullptr;
    utils::SetLogger(nullptr);
    tollgate::SchemaTarget t;
    t.conn = f.Conn();
    t.mainDb = kMain;
    t.logsDb = kLogs;
    t.monthly = tollgate::MonthlyTables::kCurrentMonth;
    if (tollgate::LoadSchema(t)) return nullptr;
    tollgate::SetMainSchemaName(kMain);
    PrjConf::ConfigDatasourceAll("main", f.Conn() + kMain, "mysql", "mysql", "", "");
    PrjConf::ConfigDatasourceAll("logs", f.Conn() + kLogs, "mysql", "mysql", "", "");
    if (!Exec("main", "DELETE FROM gnss_device")) return nullptr;
    std::string seed;
    for (int i = 0; i < kStations; i++) {
      seed += seed.empty() ? "INSERT INTO gnss_device (ftid, fname) VALUES " : ",";
      seed += "('" + Id(i) + "','s')";
      if (i % 1000 == 999) {
        if (!Exec("main", seed)) return nullptr;
        seed.clear();
      }
    }
    static DropPoster poster;
    static Registries r(utils::SystemClock::Instance(), &poster);
    tollgate::SetLoaderDataSources("main", "logs");
    tollgate::Reloaddevice(r);
    return &r;
  }();
  return rs;
}

// Rows of a round: the history rows, the current-state rows, the stations
// whose alarm columns were written.
struct RowCounts {
  int64_t history = 0, status = 0, devices = 0;
};

RowCounts Rows(const std::string& historySql) {
  RowCounts c;
  c.history = Count("logs", historySql);
  c.status = Count("main", "SELECT COUNT(*) FROM gnss_status");
  c.devices = Count("main", "SELECT COUNT(*) FROM gnss_device WHERE fuptime IS NOT NULL");
  return c;
}

bool ClearRows(const std::vector<std::string>& msgTables) {
  bool ok = Exec("logs", "TRUNCATE TABLE gnss_real_status") && Exec("logs", "TRUNCATE TABLE gnss_alarm_history");
  for (const auto& t : msgTables) ok = ok && Exec("logs", "TRUNCATE TABLE " + t);
  return ok && Exec("main", "TRUNCATE TABLE gnss_status") && Exec("main", "UPDATE gnss_device SET fuptime=NULL");
}

void BM_IngestFlood(benchmark::State& state) {
  Registries* regs = Setup();
  if (regs == nullptr) {
    state.SkipWithError("no server (TAVO_DB_FACTS) or setup failed");
    return;
  }
  // The process-wide queues as the program starts them, idle sleep cut to
  // 100 ms so the last texts of a round do not wait 5 s for a sleeping
  // worker (a flood keeps the workers busy anyway).
  static bool started = [] {
    tollgate::StartSqlTextQueue(tollgate::logDbQueue(), "logs", utils::SystemClock::Instance(),
                                100 * utils::Millisecond);
    tollgate::StartSqlTextQueue(tollgate::mainDbQueue(), "main", utils::SystemClock::Instance(),
                                100 * utils::Millisecond);
    return true;
  }();
  (void)started;
  const auto msgTables = MsgTables();
  std::string historySql = "SELECT (SELECT COUNT(*) FROM gnss_real_status)";
  for (const auto& t : msgTables) historySql += "+(SELECT COUNT(*) FROM " + t + ")";

  static CountingPublisher publisher;
  tollgate::StatusHandlerEnv env = tollgate::DefaultStatusHandlerEnv();
  env.registries = regs;
  env.publisher = &publisher;
  std::atomic<int64_t> pushed{0};
  env.pushLog = [&, push = env.pushLog](std::string s) {
    pushed.fetch_add(1);
    push(std::move(s));
  };
  env.pushMain = [&, push = env.pushMain](std::string s) {
    pushed.fetch_add(1);
    push(std::move(s));
  };
  std::atomic<long> handled{0}, target{-1};
  std::mutex mu;
  std::condition_variable cv;
  tollgate::TopicHandlers handlers{};
  handlers[0] = [&](const wrapper::SuperValue& msg) {
    tollgate::veycollector(env, msg);
    if (handled.fetch_add(1) + 1 == target.load()) {
      std::lock_guard lk(mu);
      cv.notify_all();
    }
  };
  testsupport::WsRelay relay;
  tollgate::WsCollector collector(handlers);
  collector.Start(relay.Url("/ws/cmd/service"));
  while (relay.Subscribers("/vey-gnss/status") < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<std::string> frames;
  for (int i = 0; i < kStations; i++) frames.push_back(ReportJson(i));

  double handlerSecs = 0, totalSecs = 0;
  int64_t texts = 0, statements = 0, commits = 0, lost = 0;
  for (auto _ : state) {
    if (!ClearRows(msgTables)) {
      state.SkipWithError("clearing rows failed");
      break;
    }
    const auto before = tollgate::SqlTextPassCounters();
    const int64_t pushedBefore = pushed.load();
    const long failsBefore = tollgate::logDbQueue().PushFailCnt() + tollgate::mainDbQueue().PushFailCnt();
    const auto t0 = std::chrono::steady_clock::now();
    target.store(handled.load() + kMessages);
    for (const auto& f : frames) relay.Publish(f, kRepeat);
    {
      std::unique_lock lk(mu);
      if (!cv.wait_for(lk, std::chrono::seconds(120), [&] { return handled.load() >= target.load(); })) {
        state.SkipWithError("messages did not all reach the handler");
        break;
      }
    }
    const auto t1 = std::chrono::steady_clock::now();
    // Rows counted until every one is in (or texts were refused).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      if (std::chrono::steady_clock::now() > deadline) {
        lost++;
        break;
      }
      const auto st = tollgate::SqlTextPassCounters();
      const bool drained = tollgate::logDbQueue().Count() == 0 && tollgate::mainDbQueue().Count() == 0 &&
                           st.texts - before.texts >= pushed.load() - pushedBefore && st.ended >= st.passes;
      const auto c = Rows(historySql);
      if (drained && c.history >= 2 * kMessages && c.status >= kStations && c.devices >= kStations) break;
      if (tollgate::logDbQueue().PushFailCnt() + tollgate::mainDbQueue().PushFailCnt() > failsBefore &&
          tollgate::logDbQueue().Count() == 0 && tollgate::mainDbQueue().Count() == 0) {
        lost++;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto t2 = std::chrono::steady_clock::now();
    const auto after = tollgate::SqlTextPassCounters();
    texts += after.texts - before.texts;
    statements += after.statements - before.statements;
    commits += after.commits - before.commits;
    handlerSecs += std::chrono::duration<double>(t1 - t0).count();
    const double secs = std::chrono::duration<double>(t2 - t0).count();
    totalSecs += secs;
    state.SetIterationTime(secs);
  }
  collector.Stop(std::chrono::seconds(5));
  const double n = static_cast<double>(kMessages) * static_cast<double>(state.iterations());
  state.counters["msgs/s_in_db"] = n / totalSecs;
  state.counters["msgs/s_handled"] = n / handlerSecs;
  state.counters["rows/stmt"] = statements ? static_cast<double>(texts) / static_cast<double>(statements) : 0;
  state.counters["stmts/commit"] = commits ? static_cast<double>(statements) / static_cast<double>(commits) : 0;
  state.counters["texts/msg"] = static_cast<double>(texts) / n;
  state.counters["refused_rounds"] = static_cast<double>(lost);
}
BENCHMARK(BM_IngestFlood)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// Reports parsed once; kept for the whole run.
const std::vector<wrapper::SuperValue>& Reports() {
  static auto* all = std::make_unique<std::vector<wrapper::SuperValue>>([] {
                       std::vector<wrapper::SuperValue> out;
                       for (int i = 0; i < kStations; i++) {
                         auto [v, err] = wrapper::NewSVFromBuf(ReportJson(i));
                         out.push_back(v ? *v : wrapper::NewSVObject());
                       }
                       return out;
                     }()).release();
  return *all;
}

void BM_IngestHandlerCountingSinks(benchmark::State& state) {
  Registries* regs = Setup();
  if (regs == nullptr) {
    state.SkipWithError("no server (TAVO_DB_FACTS) or setup failed");
    return;
  }
  static CountingPublisher publisher;
  int64_t texts = 0;
  tollgate::StatusHandlerEnv env;
  env.registries = regs;
  env.pushLog = [&](std::string s) { texts += !s.empty(); };
  env.pushMain = [&](std::string s) { texts += !s.empty(); };
  env.after = [](utils::Duration, std::function<void()>) {};
  env.publisher = &publisher;
  env.clock = &utils::SystemClock::Instance();
  const auto& reports = Reports();
  size_t i = 0;
  for (auto _ : state) {
    tollgate::veycollector(env, reports[i]);
    if (++i == reports.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["texts/msg"] = static_cast<double>(texts) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_IngestHandlerCountingSinks);

// The statements of the bare writer: the handler's rows of one round, the
// INSERTs (and the current-state upserts) merged by table and column list
// into statements of up to 1 000 rows; the alarm-column UPDATEs as they are.
struct BareBatch {
  std::vector<std::string> logs, main;
};

void AddMerged(std::vector<std::string>& out, const std::vector<std::string>& texts) {
  std::map<std::string, std::vector<std::string>> rows;  // head + "\n" + tail -> rows
  std::vector<std::string> order;
  for (const auto& t : texts) {
    const auto v = t.find(") VALUES(");
    if (t.rfind("INSERT INTO ", 0) != 0 || v == std::string::npos) {
      out.push_back(t);
      continue;
    }
    const auto tailAt = t.find(" ON DUPLICATE KEY UPDATE ");
    const std::string head = t.substr(0, v + 8);
    const std::string tail = tailAt == std::string::npos ? "" : t.substr(tailAt);
    const std::string row = t.substr(v + 8, (tailAt == std::string::npos ? t.size() : tailAt) - (v + 8));
    const std::string key = head + "\n" + tail;
    if (!rows.count(key)) order.push_back(key);
    rows[key].push_back(row);
  }
  for (const auto& key : order) {
    const auto nl = key.find('\n');
    const auto& list = rows[key];
    for (size_t i = 0; i < list.size(); i += 1000) {
      std::string sql = key.substr(0, nl);
      for (size_t k = i; k < list.size() && k < i + 1000; k++) sql += (k == i ? "" : ",") + list[k];
      sql += key.substr(nl + 1);
      out.push_back(std::move(sql));
    }
  }
}

// "UPDATE gnss_device SET a=1,b='x' WHERE ftid='id'" as
// "INSERT INTO gnss_device (a,b,ftid) VALUES(1,'x','id') ON DUPLICATE KEY
// UPDATE a=VALUES(a),b=VALUES(b)"; other texts unchanged.
std::string DeviceUpdateAsUpsert(const std::string& t) {
  const std::string head = "UPDATE gnss_device SET ";
  const auto where = t.rfind(" WHERE ftid=");
  if (t.rfind(head, 0) != 0 || where == std::string::npos) return t;
  std::vector<std::string> cols, vals;
  std::string cur;
  bool quoted = false;
  for (size_t i = head.size(); i <= where; i++) {
    const char c = i < where ? t[i] : ',';
    if (quoted) {
      cur += c;
      if (c == '\\') cur += t[++i];
      else if (c == '\'') quoted = false;
    } else if (c == '\'') {
      quoted = true;
      cur += c;
    } else if (c == '=' && cols.size() == vals.size()) {
      cols.push_back(cur);
      cur.clear();
    } else if (c == ',') {
      vals.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  std::string sql = "INSERT INTO gnss_device (", v, up;
  for (size_t i = 0; i < cols.size(); i++) {
    sql += cols[i] + ",";
    v += vals[i] + ",";
    up += (i ? "," : "") + cols[i] + "=VALUES(" + cols[i] + ")";
  }
  return sql + "ftid) VALUES(" + v + t.substr(where + 12) + ") ON DUPLICATE KEY UPDATE " + up;
}

const BareBatch& Bare() {
  static BareBatch b = [] {
    std::vector<std::string> logs, main;
    CountingPublisher publisher;
    tollgate::StatusHandlerEnv env;
    env.registries = Setup();
    env.pushLog = [&](std::string s) { logs.push_back(std::move(s)); };
    env.pushMain = [&](std::string s) { main.push_back(std::move(s)); };
    env.after = [](utils::Duration, std::function<void()>) {};
    env.publisher = &publisher;
    env.clock = &utils::SystemClock::Instance();
    for (const auto& rep : Reports())
      for (int k = 0; k < kRepeat; k++) tollgate::veycollector(env, rep);
    for (auto& t : main) t = DeviceUpdateAsUpsert(t);
    BareBatch out;
    AddMerged(out.logs, logs);
    AddMerged(out.main, main);
    return out;
  }();
  return b;
}

MYSQL* Connect(const Facts& f, const char* db) {
  MYSQL* m = mysql_init(nullptr);
  if (!mysql_real_connect(m, f.host.c_str(), f.user.c_str(), f.pw.c_str(), db, std::stoi(f.port), nullptr, 0)) {
    mysql_close(m);
    return nullptr;
  }
  mysql_set_character_set(m, "utf8mb4");
  return m;
}

bool RunAll(MYSQL* m, const std::vector<std::string>& sqls) {
  if (mysql_query(m, "START TRANSACTION")) return false;
  for (const auto& s : sqls)
    if (mysql_real_query(m, s.data(), s.size())) return false;
  return mysql_query(m, "COMMIT") == 0;
}

void BM_IngestBareConnectorC(benchmark::State& state) {
  if (Setup() == nullptr) {
    state.SkipWithError("no server (TAVO_DB_FACTS) or setup failed");
    return;
  }
  const Facts f = ReadFacts();
  const auto& b = Bare();
  const auto msgTables = MsgTables();
  MYSQL* logs = Connect(f, kLogs);
  MYSQL* main = Connect(f, kMain);
  if (!logs || !main) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    ClearRows(msgTables);
    state.ResumeTiming();
    if (!RunAll(logs, b.logs) || !RunAll(main, b.main)) {
      state.SkipWithError(mysql_error(logs));
      break;
    }
  }
  mysql_close(logs);
  mysql_close(main);
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(kMessages) * state.iterations(),
                                                benchmark::Counter::kIsRate);
  state.counters["statements"] = static_cast<double>(b.logs.size() + b.main.size());
}
BENCHMARK(BM_IngestBareConnectorC)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
