// Ingestion of station status reports with 10 000 stations seeded in
// gnss_device and loaded by the device loader, 50 000 reports a round (five
// per station, values changing). Needs a server (TAVO_DB_FACTS as
// tests/support/mariadb.sh writes it).
//
// - BM_Ingest/feed/records: reports per second until every row is counted
//   in MariaDB, through the handler, the follow-up lane and the SQL-text
//   queues' batched passes (started as the program starts them, idle sleep
//   200 ms, bound 262 144 texts). feed 0 hands the parsed reports to the
//   handler directly; feed 1 publishes them through the relay in batches of
//   2 000 prepared frames to the collector (one lane), a batch once fewer
//   than 4 000 published messages wait for the handler (the lane's bound is
//   8 192). records 0: warm registries
//   (loaded by an untimed round); 1: first seen (new registries each round).
//   Registry reloads are real (posted to DefaultWorkers) and counted.
//   Counters: statements per report, reloads, server connections opened,
//   the rows counted a round once drained (rounds_off: rounds whose counts
//   are not exactly the expected ones).
// - BM_IngestLoadData: the machine's bulk ceiling: the same history rows
//   and one gnss_status row per station (the last) loaded by LOAD DATA
//   LOCAL INFILE from memory, one transaction per database.
// - BM_IngestHandlerCountingSinks: the handler alone, queues replaced by
//   counting sinks.
#include <benchmark/benchmark.h>
#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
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
#include "test_writes.h"

namespace {

using tollgate::Registries;

constexpr int kStations = 10000;
constexpr int kRounds = 5;  // reports per station in one timed round
constexpr int kMessages = kStations * kRounds;
constexpr int64_t kQueueBound = 262144;
constexpr size_t kRelayBatch = 2000;
constexpr long kInFlight = 4000;

// Real reloads on DefaultWorkers, counted.
class CountingPoster final : public tollgate::ReloadPoster {
 public:
  utils::Error PostTask(const utils::Key& group, std::function<void()> task) override {
    n.fetch_add(1);
    return inner.PostTask(group, std::move(task));
  }
  tollgate::PoolReloadPoster inner;
  std::atomic<long> n{0};
};

CountingPoster& Poster() {
  static auto* p = new CountingPoster;  // reloads may outlive main
  return *p;
}

class CountingPublisher final : public tollgate::TopicPublisher {
 public:
  utils::Error PublishMessage(std::string_view, const wrapper::SuperValue&) override {
    n.fetch_add(1);
    return {};
  }
  std::atomic<long> n{0};
};

std::string Id(int i) { return "0b" + std::to_string(100000 + i); }

// Station i's report of round r (message k = r * kStations + i).
std::string ReportJson(int k) {
  const int i = k % kStations, r = k / kStations;
  return R"({"__topic":"/vey-gnss/status","uuid":")" + Id(i) + R"(","lastTemperature":)" +
         std::to_string(40 + (i + r) % 50) +
         R"(,"lastInputvoltage":"12.1","lastBatteryvoltage":"12.4","mem-free":100,"mem-all":400,)"
         R"("monitor-driver-all":100,"monitor-driver-free":50,"gnss-satn":12,"raw-write-delay":0.2,)"
         R"("t":)" + std::to_string(1700000000 + r) +
         R"(,"rssi":"[-71]","build-time":"b1","cpu-usage":0.5,"lng":120.5,"lat":30.2})";
}

using Facts = bench::DbFacts;
using bench::ReadFacts;

const char* kMain = "bench_ingest";
const char* kLogs = "bench_ingest_logs";

bool Exec(const std::string& ds, const std::string& sql) {
  auto [c, err] = PrjConf::GetDBConn(ds);
  if (err) return false;
  return !dbtest::W(c).Exec(sql).second;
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

// New registries with real reloads, filled by the device loader like the
// program's start. Never destroyed: their reloads run on DefaultWorkers.
Registries* NewRegistries() {
  auto* r = new Registries(utils::SystemClock::Instance(), &Poster());
  tollgate::Reloaddevice(*r);
  return r;
}

// Schema, data sources and the seeded stations; false without a server.
bool Setup() {
  static bool ok = [] {
    const Facts f = ReadFacts();
    if (f.host.empty()) return false;
    utils::SetLogger(nullptr);
    tollgate::SchemaTarget t;
    t.conn = f.Conn();
    t.mainDb = kMain;
    t.logsDb = kLogs;
    t.monthly = tollgate::MonthlyTables::kCurrentMonth;
    if (tollgate::LoadSchema(t)) return false;
    tollgate::SetMainSchemaName(kMain);
    PrjConf::ConfigDatasourceAll("main", f.Conn() + kMain, "mysql", "mysql", "", "");
    PrjConf::ConfigDatasourceAll("logs", f.Conn() + kLogs, "mysql", "mysql", "", "");
    if (!Exec("main", "DELETE FROM gnss_device")) return false;
    std::string seed;
    for (int i = 0; i < kStations; i++) {
      seed += seed.empty() ? "INSERT INTO gnss_device (ftid, fname) VALUES " : ",";
      seed += "('" + Id(i) + "','s')";
      if (i % 1000 == 999) {
        if (!Exec("main", seed)) return false;
        seed.clear();
      }
    }
    tollgate::SetLoaderDataSources("main", "logs");
    return true;
  }();
  return ok;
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

// Reports parsed once; kept for the whole run.
const std::vector<wrapper::SuperValue>& AllReports() {
  static auto* all = std::make_unique<std::vector<wrapper::SuperValue>>([] {
                       std::vector<wrapper::SuperValue> out;
                       for (int k = 0; k < kMessages; k++) {
                         auto [v, err] = wrapper::NewSVFromBuf(ReportJson(k));
                         out.push_back(v ? *v : wrapper::NewSVObject());
                       }
                       return out;
                     }()).release();
  return *all;
}

int64_t ConnectionsOpened() {
  int64_t n = 0;
  for (const char* id : {"main", "logs"}) {
    if (auto p = PrjConf::DataSourcePool(id)) n += p->Opened();
  }
  return n;
}

void StartQueues() {
  static bool started = [] {
    tollgate::StartSqlTextQueue(tollgate::logDbQueue(), "logs", utils::SystemClock::Instance(),
                                200 * utils::Millisecond, kQueueBound);
    tollgate::StartSqlTextQueue(tollgate::mainDbQueue(), "main", utils::SystemClock::Instance(),
                                200 * utils::Millisecond, kQueueBound);
    return true;
  }();
  (void)started;
}

// Until the queues are empty and no pass runs, and a second more for the
// reloads.
void WaitDrained() {
  for (;;) {
    const auto st = tollgate::SqlTextPassCounters();
    if (tollgate::logDbQueue().Count() == 0 && tollgate::mainDbQueue().Count() == 0 && st.ended >= st.passes) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

// state.range(0): 0 direct, 1 relay; state.range(1): 0 warm, 1 first seen.
void BM_Ingest(benchmark::State& state) {
  if (!Setup()) {
    state.SkipWithError("no server (TAVO_DB_FACTS) or setup failed");
    return;
  }
  StartQueues();
  const bool viaRelay = state.range(0) == 1;
  const bool firstSeen = state.range(1) == 1;
  const auto msgTables = MsgTables();
  std::string historySql = "SELECT (SELECT COUNT(*) FROM gnss_real_status)";
  for (const auto& t : msgTables) historySql += "+(SELECT COUNT(*) FROM " + t + ")";
  const auto& reports = AllReports();

  static CountingPublisher publisher;
  tollgate::StatusHandlerEnv env = tollgate::DefaultStatusHandlerEnv();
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
  std::atomic<Registries*> regs{nullptr};
  std::atomic<long> handled{0}, target{-1};
  std::mutex mu;
  std::condition_variable cv;
  tollgate::TopicHandlers handlers{};
  handlers[0] = [&](const wrapper::SuperValue& msg) {
    tollgate::StatusHandlerEnv e = env;
    e.registries = regs.load();
    tollgate::veycollector(e, msg);
    const long n = handled.fetch_add(1) + 1;
    if (n == target.load() || n % 1000 == 0) {
      std::lock_guard lk(mu);
      cv.notify_all();
    }
  };
  std::unique_ptr<testsupport::WsRelay> relay;
  std::unique_ptr<tollgate::WsCollector> collector;
  std::vector<std::vector<std::string>> batches;
  if (viaRelay) {
    relay = std::make_unique<testsupport::WsRelay>();
    collector = std::make_unique<tollgate::WsCollector>(handlers);
    collector->Start(relay->Url("/ws/cmd/service"));
    while (relay->Subscribers("/vey-gnss/status") < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int k = 0; k < kMessages; k++) {
      if (k % kRelayBatch == 0) batches.emplace_back();
      batches.back().push_back(ReportJson(k));
    }
  }
  // Warm: records loaded by an untimed round of every station.
  static Registries* warm = nullptr;
  if (!firstSeen && warm == nullptr) {
    warm = NewRegistries();
    tollgate::StatusHandlerEnv e = env;
    e.registries = warm;
    for (int i = 0; i < kStations; i++) tollgate::veycollector(e, reports[i]);
    WaitDrained();
  }

  double handlerSecs = 0, totalSecs = 0;
  int64_t statements = 0, commits = 0, texts = 0, lost = 0, reloads = 0, opened = 0;
  int64_t historyRows = 0, statusRows = 0, deviceRows = 0, offRounds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!ClearRows(msgTables)) {
      state.SkipWithError("clearing rows failed");
      break;
    }
    regs.store(firstSeen ? NewRegistries() : warm);
    const auto before = tollgate::SqlTextPassCounters();
    const int64_t pushedBefore = pushed.load();
    const long failsBefore = tollgate::logDbQueue().PushFailCnt() + tollgate::mainDbQueue().PushFailCnt();
    const long reloadsBefore = Poster().n.load();
    const int64_t openedBefore = ConnectionsOpened();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    if (viaRelay) {
      const long base = handled.load();
      target.store(base + kMessages);
      // The collector's lane holds at most 8 192 messages: a batch goes out
      // once the handler is within kInFlight of what was published.
      long published = 0;
      for (const auto& b : batches) {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return handled.load() - base >= published - kInFlight; });
        lk.unlock();
        relay->PublishBatch(b);
        published += static_cast<long>(b.size());
      }
      std::unique_lock lk(mu);
      if (!cv.wait_for(lk, std::chrono::seconds(300), [&] { return handled.load() >= target.load(); })) {
        state.SkipWithError("messages did not all reach the handler");
        break;
      }
    } else {
      tollgate::StatusHandlerEnv e = env;
      e.registries = regs.load();
      for (const auto& rep : reports) tollgate::veycollector(e, rep);
    }
    const auto t1 = std::chrono::steady_clock::now();
    // Rows counted until every one is in (or texts were refused).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    for (;;) {
      if (std::chrono::steady_clock::now() > deadline) {
        lost++;
        break;
      }
      const auto st = tollgate::SqlTextPassCounters();
      const bool drained = tollgate::logDbQueue().Count() == 0 && tollgate::mainDbQueue().Count() == 0 &&
                           st.texts - before.texts >= pushed.load() - pushedBefore && st.ended >= st.passes;
      if (drained) {
        const auto c = Rows(historySql);
        if (c.history >= 2 * kMessages && c.status >= kStations && c.devices >= kStations) break;
      }
      if (tollgate::logDbQueue().PushFailCnt() + tollgate::mainDbQueue().PushFailCnt() > failsBefore &&
          tollgate::logDbQueue().Count() == 0 && tollgate::mainDbQueue().Count() == 0) {
        lost++;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto t2 = std::chrono::steady_clock::now();
    // Counted once more after the drain: a doubled row shows as a surplus.
    const auto rows = Rows(historySql);
    historyRows += rows.history;
    statusRows += rows.status;
    deviceRows += rows.devices;
    offRounds += rows.history != 2 * kMessages || rows.status != kStations || rows.devices != kStations;
    const auto after = tollgate::SqlTextPassCounters();
    texts += after.texts - before.texts;
    statements += after.statements - before.statements;
    commits += after.commits - before.commits;
    reloads += Poster().n.load() - reloadsBefore;
    opened += ConnectionsOpened() - openedBefore;
    handlerSecs += std::chrono::duration<double>(t1 - t0).count();
    const double secs = std::chrono::duration<double>(t2 - t0).count();
    totalSecs += secs;
    state.SetIterationTime(secs);
  }
  if (collector) collector->Stop(std::chrono::seconds(5));
  const double n = static_cast<double>(kMessages) * static_cast<double>(state.iterations());
  state.counters["reports/s_in_db"] = n / totalSecs;
  state.counters["reports/s_handled"] = n / handlerSecs;
  state.counters["stmts/report"] = static_cast<double>(statements) / n;
  state.counters["rows/stmt"] = statements ? static_cast<double>(texts) / static_cast<double>(statements) : 0;
  state.counters["stmts/commit"] = commits ? static_cast<double>(statements) / static_cast<double>(commits) : 0;
  state.counters["reloads/round"] = static_cast<double>(reloads) / static_cast<double>(state.iterations());
  state.counters["conns_opened/round"] = static_cast<double>(opened) / static_cast<double>(state.iterations());
  state.counters["lost_rounds"] = static_cast<double>(lost);
  // Expected a round: 2 history rows a report, one state row and one alarm
  // column write a station.
  const auto rounds = static_cast<double>(state.iterations());
  state.counters["history_rows/round"] = static_cast<double>(historyRows) / rounds;
  state.counters["status_rows/round"] = static_cast<double>(statusRows) / rounds;
  state.counters["device_rows/round"] = static_cast<double>(deviceRows) / rounds;
  state.counters["rounds_off"] = static_cast<double>(offRounds);
}
BENCHMARK(BM_Ingest)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_IngestHandlerCountingSinks(benchmark::State& state) {
  static CountingPublisher publisher;
  static tollgate::ReloadPoster* none = [] {
    struct Drop final : tollgate::ReloadPoster {
      utils::Error PostTask(const utils::Key&, std::function<void()>) override { return {}; }
    };
    return new Drop;
  }();
  static Registries& regs = *new Registries(utils::SystemClock::Instance(), none);  // never destroyed
  int64_t texts = 0;
  tollgate::StatusHandlerEnv env;
  // Every station's records made before the timing (warm).
  static bool warmed = false;
  env.registries = &regs;
  env.pushLog = [&](std::string s) { texts += !s.empty(); };
  env.pushMain = [&](std::string s) { texts += !s.empty(); };
  env.after = [](utils::Duration, std::function<void()>) {};
  env.publisher = &publisher;
  env.clock = &utils::SystemClock::Instance();
  const auto& reports = AllReports();
  if (!warmed) {
    for (int k = 0; k < kStations; k++) tollgate::veycollector(env, reports[k]);
    warmed = true;
    texts = 0;
  }
  size_t i = 0;
  for (auto _ : state) {
    tollgate::veycollector(env, reports[i]);
    if (++i == reports.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["texts/msg"] = static_cast<double>(texts) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_IngestHandlerCountingSinks);

// One group of rows for LOAD DATA: the target table and columns, the rows
// as tab-separated text.
struct LoadGroup {
  std::string table, cols, tsv;
  bool replace = false;
  int64_t rows = 0;
};

// The literal at s[i] as a LOAD DATA field (\N for NULL, escapes of the
// default ESCAPED BY '\\'); i moves past it.
std::string FieldOf(const std::string& s, size_t& i) {
  std::string out;
  if (s[i] != '\'') {
    const size_t from = i;
    while (i < s.size() && s[i] != ',' && s[i] != ')') i++;
    std::string v = s.substr(from, i - from);
    return v == "NULL" ? "\\N" : v;
  }
  for (i++; i < s.size(); i++) {
    char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      c = s[++i];
      if (c == 'n') c = '\n';
      else if (c == 'r') c = '\r';
      else if (c == '0') c = '\0';
      else if (c == 'Z') c = '\x1a';
      else if (c == 't') c = '\t';
    } else if (c == '\'') {
      if (i + 1 < s.size() && s[i + 1] == '\'') {
        i++;
      } else {
        i++;
        break;
      }
    }
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default: out += c;
    }
  }
  return out;
}

// The handler's texts of one round as LOAD DATA groups: every INSERT row,
// and the last current-state row of each station (REPLACE); the alarm-column
// UPDATEs have no LOAD DATA form and are left out.
std::vector<LoadGroup> LoadGroups(const std::vector<std::string>& texts, bool lastPerKey) {
  std::map<std::string, LoadGroup> groups;
  std::map<std::string, std::map<std::string, std::string>> last;  // group -> key -> line
  std::vector<std::string> order;
  for (const auto& t : texts) {
    const auto v = t.find(") VALUES(");
    if (t.rfind("INSERT INTO ", 0) != 0 || v == std::string::npos) continue;
    const auto open = t.find(" (");
    const std::string table = t.substr(12, open - 12);
    const std::string cols = t.substr(open + 2, v - open - 2);
    const std::string key = table + "\n" + cols;
    if (!groups.count(key)) {
      order.push_back(key);
      groups[key] = LoadGroup{table, cols, "", lastPerKey, 0};
    }
    // The position of the key column (fid) among the columns.
    size_t keyAt = 0, pos = 0;
    for (size_t c = 0; c <= cols.size(); c++) {
      if (c == cols.size() || cols[c] == ',') {
        std::string name = cols.substr(pos, c - pos);
        std::erase(name, '`');
        if (name == "fid") keyAt = static_cast<size_t>(std::count(cols.begin(), cols.begin() + pos, ','));
        pos = c + 1;
      }
    }
    std::string line, keyField;
    size_t i = v + 9;
    size_t field = 0;
    while (i < t.size() && t[i] != ')') {
      std::string f = FieldOf(t, i);
      if (field == keyAt) keyField = f;
      line += (field ? "\t" : "") + f;
      field++;
      if (i < t.size() && t[i] == ',') i++;
    }
    line += '\n';
    if (lastPerKey) {
      last[key][keyField] = std::move(line);
    } else {
      groups[key].tsv += line;
      groups[key].rows++;
    }
  }
  std::vector<LoadGroup> out;
  for (const auto& key : order) {
    LoadGroup g = groups[key];
    for (auto& [k, line] : last[key]) {
      g.tsv += line;
      g.rows++;
    }
    out.push_back(std::move(g));
  }
  return out;
}

struct LoadData {
  std::vector<LoadGroup> logs, main;
};

const LoadData& RoundAsLoadData() {
  static LoadData d = [] {
    std::vector<std::string> logs, main;
    CountingPublisher publisher;
    static tollgate::ReloadPoster* none = [] {
      struct Drop final : tollgate::ReloadPoster {
        utils::Error PostTask(const utils::Key&, std::function<void()>) override { return {}; }
      };
      return new Drop;
    }();
    static Registries& regs = *new Registries(utils::SystemClock::Instance(), none);  // never destroyed
    tollgate::StatusHandlerEnv env;
    env.registries = &regs;
    env.pushLog = [&](std::string s) { logs.push_back(std::move(s)); };
    env.pushMain = [&](std::string s) { main.push_back(std::move(s)); };
    env.after = [](utils::Duration, std::function<void()>) {};
    env.publisher = &publisher;
    env.clock = &utils::SystemClock::Instance();
    for (const auto& rep : AllReports()) tollgate::veycollector(env, rep);
    std::vector<std::string> state;
    for (auto& t : main) {
      // The upsert's update part is not a LOAD DATA field.
      const auto tail = t.find(" ON DUPLICATE KEY UPDATE ");
      if (t.rfind("INSERT INTO gnss_status ", 0) == 0 && tail != std::string::npos) state.push_back(t.substr(0, tail));
    }
    LoadData out;
    out.logs = LoadGroups(logs, false);
    out.main = LoadGroups(state, true);
    return out;
  }();
  return d;
}

// LOAD DATA LOCAL INFILE from memory: the file name is the group's index.
struct InfileRead {
  const std::vector<LoadGroup>* groups;
  const std::string* data = nullptr;
  size_t at = 0;
};
int InfileInit(void** ptr, const char* name, void* user) {
  auto* r = new InfileRead{static_cast<const std::vector<LoadGroup>*>(user)};
  r->data = &(*r->groups)[std::strtoul(name, nullptr, 10)].tsv;
  *ptr = r;
  return 0;
}
int InfileRead_(void* ptr, char* buf, unsigned len) {
  auto* r = static_cast<InfileRead*>(ptr);
  const size_t n = std::min<size_t>(len, r->data->size() - r->at);
  std::memcpy(buf, r->data->data() + r->at, n);
  r->at += n;
  return static_cast<int>(n);
}
void InfileEnd(void* ptr) { delete static_cast<InfileRead*>(ptr); }
int InfileError(void*, char* msg, unsigned len) {
  std::snprintf(msg, len, "infile");
  return 2000;
}

MYSQL* ConnectLocalInfile(const Facts& f, const char* db, const std::vector<LoadGroup>* groups) {
  MYSQL* m = mysql_init(nullptr);
  unsigned on = 1;
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &on);
  if (!mysql_real_connect(m, f.host.c_str(), f.user.c_str(), f.pw.c_str(), db, std::stoi(f.port), nullptr, 0)) {
    mysql_close(m);
    return nullptr;
  }
  mysql_set_character_set(m, "utf8mb4");
  mysql_set_local_infile_handler(m, InfileInit, InfileRead_, InfileEnd, InfileError,
                                 const_cast<std::vector<LoadGroup>*>(groups));
  return m;
}

bool LoadAll(MYSQL* m, const std::vector<LoadGroup>& groups) {
  if (mysql_query(m, "START TRANSACTION")) return false;
  for (size_t i = 0; i < groups.size(); i++) {
    const auto& g = groups[i];
    const std::string sql = "LOAD DATA LOCAL INFILE '" + std::to_string(i) + "' " + (g.replace ? "REPLACE " : "") +
                            "INTO TABLE " + g.table + " CHARACTER SET utf8mb4 (" + g.cols + ")";
    if (mysql_real_query(m, sql.data(), sql.size())) return false;
  }
  return mysql_query(m, "COMMIT") == 0;
}

void BM_IngestLoadData(benchmark::State& state) {
  if (!Setup()) {
    state.SkipWithError("no server (TAVO_DB_FACTS) or setup failed");
    return;
  }
  const Facts f = ReadFacts();
  const auto& d = RoundAsLoadData();
  const auto msgTables = MsgTables();
  MYSQL* logs = ConnectLocalInfile(f, kLogs, &d.logs);
  MYSQL* main = ConnectLocalInfile(f, kMain, &d.main);
  if (!logs || !main) {
    state.SkipWithError("connect failed");
    return;
  }
  int64_t rows = 0;
  for (const auto& g : d.logs) rows += g.rows;
  for (const auto& g : d.main) rows += g.rows;
  for (auto _ : state) {
    state.PauseTiming();
    ClearRows(msgTables);
    state.ResumeTiming();
    if (!LoadAll(logs, d.logs) || !LoadAll(main, d.main)) {
      state.SkipWithError(mysql_error(logs)[0] ? mysql_error(logs) : mysql_error(main));
      break;
    }
  }
  std::string historySql = "SELECT (SELECT COUNT(*) FROM gnss_real_status)";
  for (const auto& t : msgTables) historySql += "+(SELECT COUNT(*) FROM " + t + ")";
  const auto c = Rows(historySql);
  if (c.history != 2 * kMessages || c.status != kStations) state.SkipWithError("rows missing");
  mysql_close(logs);
  mysql_close(main);
  state.counters["reports/s"] = benchmark::Counter(static_cast<double>(kMessages) * state.iterations(),
                                                   benchmark::Counter::kIsRate);
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["statements"] = static_cast<double>(d.logs.size() + d.main.size());
}
BENCHMARK(BM_IngestLoadData)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
