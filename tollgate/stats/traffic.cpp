#include "traffic.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "numconv.h"
#include "process.h"
#include "stats.h"
#include "registry.h"
#include "table_names.h"
#include "fmt.h"
#include "logger.h"
#include "sqlval.h"
#include "sqlmask.h"
#include "consoletrace.h"
#include "run_stop.h"

namespace tollgate {

namespace {

// Wrapping arithmetic: absurd counter values must not be undefined.
int64_t Plus(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t Minus(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

int64_t TextValue(std::string_view s) {
  if (s.empty()) return 0;
  const char* end = s.data() + s.size();
  int64_t i = 0;
  auto [p, ec] = std::from_chars(s.data(), end, i);
  if (ec == std::errc() && p == end) return i;
  double d = 0;
  auto [q, ec2] = std::from_chars(s.data(), end, d);
  if (ec2 == std::errc() && q == end) return utils::SaturatingCast<int64_t>(d);
  return 0;
}

std::tm LocalTm(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string DateText(int y, int m, int d) { return utils::Sprintf("%04d-%02d-%02d", y, m, d); }

int DaysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

std::string Lit(std::string_view text) { return dbutils::ToSQLVal(std::string(text)); }

// Rows of one table gathered into multi-row INSERT texts for logDbQueue,
// pushed through the run (JobRun::Push) before the station after a full
// text or, when held, all after the walk; what is left goes with the
// pusher's end.
class RowPusher {
 public:
  RowPusher(JobRun& run, std::string table, bool hold) : run_(run), table_(std::move(table)), hold_(hold) {}
  RowPusher(const RowPusher&) = delete;
  RowPusher& operator=(const RowPusher&) = delete;
  ~RowPusher() { Flush(at_); }

  // The walk is at key: a full text is pushed first.
  void Before(std::string_view key) {
    at_ = std::string(key);
    if (!hold_ && rows_ >= kTrafficRowsPerInsert) Flush(key);
  }
  void Add(std::string_view id, int64_t send, int64_t recv, std::string_view ftime) {
    sql_ += rows_ == 0 ? "INSERT INTO " + table_ + " (fname,fsendbyte,frecvbyte,ftime) VALUES " : ",";
    sql_ += "(" + Lit(id) + "," + std::to_string(send) + "," + std::to_string(recv) + "," + Lit(ftime) + ")";
    if (++rows_ >= kTrafficRowsPerInsert) close();
  }
  // Pushes what was gathered, the rows of the stations before nextKey.
  void Flush(std::string_view nextKey) {
    close();
    if (held_.empty()) return;
    (void)run_.Push(
        [&] {
          // A refused text is lost; the queue counts it.
          for (auto& sql : held_) (void)logDbQueue().Push(SqlTexts{std::move(sql)});
        },
        nextKey);
    held_.clear();
  }

 private:
  void close() {
    if (rows_ == 0) return;
    held_.push_back(std::move(sql_));
    sql_.clear();
    rows_ = 0;
  }

  JobRun& run_;
  std::string table_;
  bool hold_;
  std::string at_;
  std::string sql_;
  int rows_ = 0;
  std::vector<std::string> held_;
};

// In key order, so that a run a stop ends can go on where it ended.
std::vector<std::string> StationKeys() {
  std::vector<std::string> keys;
  DefaultRegistries().deviceStatusMap.Range([&](const std::string& k, const auto&) {
    keys.push_back(k);
    return true;
  });
  std::sort(keys.begin(), keys.end());
  return keys;
}

dbutils::DBConn* Conn(JobDAO& logs) {
  if (!logs.DBConn) {
    if (auto err = logs.PrepareDBConn()) {
      utils::GlobalLogger()->ErrTypef("DB", "重载数据库配置时出现了异常：%s", err.Text());
      return nullptr;
    }
  }
  return logs.DBConn.get();
}

// The two sums of columns 1 and 2 of sql's rows; false (logged) on failure.
bool SumRows(dbutils::DBConn& c, const std::string& sql, bool* any, int64_t* send, int64_t* recv) {
  auto [rows, err] = dbutils::GetRowList(c, sql);
  if (err) {
    LogJobStatementFailure(sql, err);
    return false;
  }
  *any = !rows.empty();
  *send = 0;
  *recv = 0;
  for (const auto& r : rows) {
    if (r.size() < 3) continue;
    *send = Plus(*send, TrafficCounterValue(r[1]));
    *recv = Plus(*recv, TrafficCounterValue(r[2]));
  }
  return true;
}

}  // namespace

void TrafficCounterSum::Add(int64_t v) {
  if (n_ == 0) start_ = v;
  if (pending_ && n_ >= 2) {
    // The drop between the two rows before this one resumes here.
    closed_ = Plus(closed_, Minus(front_, start_));
    start_ = v;
    pending_ = false;
  }
  if (n_ >= 1 && prev_ > v) {
    pending_ = true;
    front_ = prev_;
    resets_++;
  }
  prev_ = v;
  n_++;
}

int64_t TrafficCounterSum::Sum() const {
  if (n_ < 3) return 0;
  int64_t sum = closed_;
  int64_t start = start_;
  if (pending_) {
    // A drop between the last two rows resumes from 0.
    sum = Plus(sum, Minus(front_, start));
    start = 0;
  }
  return Plus(sum, Minus(prev_, start));
}

int64_t TrafficSum(std::span<const int64_t> values) {
  TrafficCounterSum s;
  for (int64_t v : values) s.Add(v);
  return s.Sum();
}

int64_t TrafficCounterValue(const dbutils::SqlValue& v) {
  return std::visit(
      [](const auto& x) -> int64_t {
        using T = std::remove_cvref_t<decltype(x)>;
        if constexpr (std::is_same_v<T, dbutils::SqlBytes>) {
          return TextValue(x.data);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return TextValue(x);
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          return utils::SaturatingCast<int64_t>(x);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          return x > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(x);
        } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
          return static_cast<int64_t>(x);
        } else {
          return 0;
        }
      },
      v.value);
}

TrafficMoments TrafficMomentsAt(utils::Clock::WallTime t) {
  TrafficMoments m;
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  const std::tm now = LocalTm(secs);
  const int y = now.tm_year + 1900, mo = now.tm_mon + 1, d = now.tm_mday;
  m.now = utils::Sprintf("%s %02d:%02d:%02d", DateText(y, mo, d), now.tm_hour, now.tm_min, now.tm_sec);
  m.H = utils::Sprintf("%s %02d:00:00", DateText(y, mo, d), now.tm_hour);
  m.pTime = t - std::chrono::hours(1);
  const std::tm p = LocalTm(secs - 3600);
  m.P = utils::Sprintf("%s %02d:00:00", DateText(p.tm_year + 1900, p.tm_mon + 1, p.tm_mday), p.tm_hour);
  m.D0 = DateText(y, mo, d) + " 00:00:00";
  // The calendar day before, by civil arithmetic.
  int py = y, pm = mo - 1;
  if (pm == 0) {
    pm = 12;
    py--;
  }
  m.D1 = (d > 1 ? DateText(y, mo, d - 1) : DateText(py, pm, DaysInMonth(py, pm))) + " 00:00:00";
  m.M1 = DateText(y, mo, 1);
  m.PM1 = DateText(py, pm, 1);
  m.PML = DateText(py, pm, DaysInMonth(py, pm));
  return m;
}

std::string TrafficStatusTable(std::string_view id, utils::Clock::WallTime at) {
  return "gnss_real_" + MonthText(at) + "_" + std::to_string(IdHashNumber(id) % kDeviceShards) + "_status";
}

namespace {

// The walk of one hour's rows over the stations from run.From() on that are
// not in `done`, in key order; a stop ends it between stations (each row is
// whole), a failed query at its station: both are recorded (JobRun).
void TrafficHourWalk(dbutils::DBConn& c, JobRun& run, const TrafficMoments& m, const std::set<std::string>& done,
                     int64_t* rows) {
  RowPusher out(run, "gnss_robot_traffic_hour", false);
  for (const std::string& id : StationKeys()) {
    if (id < run.From() || done.contains(id)) continue;
    if (run.EndBefore(id, m.H)) return;
    out.Before(id);
    // The table of P's month: the last hour of a month lies in that month's
    // table, whatever month the run or the record is in.
    const std::string sql = "select fid,fsendbyte,frecvbyte from " + TrafficStatusTable(id, m.pTime) +
                            " where ftime>=" + Lit(m.P) + " and ftime<" + Lit(m.H) + " and fid=" + Lit(id) +
                            " order by ftime2";
    dbutils::TraceStatement(sql);
    auto [found, err] = dbutils::GetRowList(c, sql);
    if (err) {
      LogJobStatementFailure(sql, err);
      out.Flush(id);
      run.Failed(id);
      return;
    }
    if (found.empty()) continue;
    TrafficCounterSum send, recv;
    for (const auto& r : found) {
      send.Add(r.size() > 1 ? TrafficCounterValue(r[1]) : 0);
      recv.Add(r.size() > 2 ? TrafficCounterValue(r[2]) : 0);
    }
    out.Add(id, send.Sum(), recv.Sum(), m.H);
    ++*rows;
  }
  out.Flush("");
  run.Finished();
}

// The connection of a run; without one the run is recorded as failed at its
// start.
dbutils::DBConn* RunConn(JobDAO& logs, JobRun& run) {
  dbutils::DBConn* c = Conn(logs);
  if (c == nullptr) run.Failed(run.From());
  return c;
}

void LogRunAgain(std::string_view job, std::string_view runOf, const std::string& from) {
  if (from.empty()) {
    utils::GlobalLogger()->InfoTypef("cron", "%s: computing again the run of %s", std::string(job),
                                     std::string(runOf));
  } else {
    utils::GlobalLogger()->InfoTypef("cron", "%s: computing again the run of %s from station %s", std::string(job),
                                     std::string(runOf), utils::LogText(from));
  }
}

}  // namespace

void Traffichourstatistics2Work(JobDAO& logs, const utils::Clock& clock) {
  const utils::Clock::WallTime now = clock.Now();
  JobRun run(kTrafficHourJob, now, "");
  dbutils::DBConn* c = RunConn(logs, run);
  if (c == nullptr) return;
  const TrafficMoments m = TrafficMomentsAt(now);
  int64_t rows = 0;
  TrafficHourWalk(*c, run, m, {}, &rows);
}

void Traffichourstatistics2Resume(JobDAO& logs, const UnfinishedRun& entry, int tries) {
  const TrafficMoments m = TrafficMomentsAt(entry.moment);
  JobRun run(kTrafficHourJob, entry.moment, entry.from, entry, tries);
  dbutils::DBConn* c = RunConn(logs, run);
  if (c == nullptr) return;
  // The stations whose row of the hour reached the table are not computed
  // again.
  const std::string sql = "select fname from gnss_robot_traffic_hour where ftime=" + Lit(m.H);
  auto [written, err] = dbutils::GetFirstColAsStringList(*c, sql);
  if (err) {
    LogJobStatementFailure(sql, err);
    run.Failed(entry.from);
    return;
  }
  const std::set<std::string> done(written.begin(), written.end());
  utils::GlobalLogger()->InfoTypef("cron", "%s: computing again the hour %s (%d rows written before)",
                                   std::string(kTrafficHourJob), m.H, static_cast<int64_t>(done.size()));
  int64_t rows = 0;
  TrafficHourWalk(*c, run, m, done, &rows);
  if (run.Result() == JobRun::Outcome::kFinished) {
    utils::GlobalLogger()->InfoTypef("cron", "%s: the hour %s computed again: %d rows", std::string(kTrafficHourJob),
                                     m.H, rows);
  }
}

namespace {

// The daily runs of each day in this process, by D0, so that the monthly
// run of that day reads their rows once written: how many are going on
// (a run whose failure is made up in this process stays counted), and
// whether one was left for the next start.
struct DayRuns {
  std::mutex mu;
  std::map<std::string, int> going;
  std::set<std::string> ended;
  std::set<std::string> left;
};
std::atomic<bool> dayRunsScheduled{false};
DayRuns& Days() {
  static auto* d = new DayRuns;
  return *d;
}

void DayRunEnded(const std::string& d0, JobRun::Outcome outcome) {
  if (outcome == JobRun::Outcome::kRetrying) return;
  {
    DayRuns& days = Days();
    std::lock_guard lk(days.mu);
    if (--days.going[d0] <= 0) days.going.erase(d0);
    days.ended.insert(d0);
    // A make-up that ended makes the day whole again.
    if (outcome == JobRun::Outcome::kFinished) days.left.erase(d0);
    else days.left.insert(d0);
  }
  NotifyJobRunWaiters();
}

// Writes the gathered rows of a daily or monthly run (*sql: texts run in
// order) in a transaction of its own; true when they landed. Otherwise the
// run is recorded as failed at first (with the session the transaction
// was lost on).
bool WriteRows(dbutils::DBConn& c, JobRun& run, std::vector<std::string>* sql, const std::string& first) {
  if (sql->empty()) return true;
  const JobTxOutcome tx = RunJobTransaction(c, [&](dbutils::Writer& conn) {
    for (const std::string& text : *sql) {
      auto [res, err] = conn.Exec(text);
      if (err) {
        LogJobStatementFailure(text, err);
        return err;
      }
    }
    return utils::Error();
  });
  sql->clear();
  if (tx.err) {
    utils::GlobalLogger()->WarnTypef("cron", "%s: the rows from station %s not written: %s", run.Job(),
                                     utils::LogText(first), dbutils::MaskSqlErrorForDiagnostics(tx.err.Text()));
    run.Failed(first, tx.lost);
    return false;
  }
  return true;
}

// The daily run of the entry's moment (from its station on), or a scheduled
// one (no entry). Its rows are written on its connection: the run ends
// once they are in the table. A make-up leaves the stations with a row of
// the run alone.
void TrafficDayRun(JobDAO& logs, utils::Clock::WallTime now, const std::optional<UnfinishedRun>& entry, int tries) {
  JobRun run(kTrafficDayJob, now, entry ? entry->from : "", entry, entry ? tries : kJobRunTries);
  const TrafficMoments m = TrafficMomentsAt(now);
  if (!entry) {
    {
      std::lock_guard lk(Days().mu);
      Days().going[m.D0]++;
    }
    NotifyJobRunWaiters();
  }
  struct End {
    JobRun& run;
    std::string d0;
    ~End() { DayRunEnded(d0, run.Result()); }
  } end{run, m.D0};
  dbutils::DBConn* c = RunConn(logs, run);
  if (c == nullptr) return;
  std::set<std::string> done;
  if (entry) {
    LogRunAgain(kTrafficDayJob, m.now, run.From());
    const std::string sql = "select fname from gnss_robot_traffic_data where ftime=" + Lit(m.now);
    auto [written, err] = dbutils::GetFirstColAsStringList(*c, sql);
    if (err) {
      LogJobStatementFailure(sql, err);
      run.Failed(run.From());
      return;
    }
    done.insert(written.begin(), written.end());
  }
  // Rows of up to kTrafficRowsPerInsert stations, written in a
  // transaction of their own: a text cut on the way lands whole or never.
  std::vector<std::string> rows;
  int n = 0;
  std::string first;  // the first station of rows
  for (const std::string& id : StationKeys()) {
    if (id < run.From() || done.contains(id)) continue;
    if (JobRunEndAsked()) {
      // The rows gathered first: the record then names this station.
      if (!WriteRows(*c, run, &rows, first)) return;
      n = 0;
      if (run.EndBefore(id, m.now)) return;
    }
    if (n >= kTrafficRowsPerInsert) {
      if (!WriteRows(*c, run, &rows, first)) return;
      n = 0;
    }
    const std::string sql = "select fname,fsendbyte,frecvbyte from gnss_robot_traffic_hour where ftime>=" +
                            Lit(m.D1) + " and ftime<" + Lit(m.D0) + " and fname=" + Lit(id);
    bool any = false;
    int64_t send = 0, recv = 0;
    if (!SumRows(*c, sql, &any, &send, &recv)) {
      // The rows gathered go first; the run goes on from here.
      if (WriteRows(*c, run, &rows, first)) run.Failed(id);
      return;
    }
    if (!any) continue;
    if (n == 0) {
      first = id;
      rows.emplace_back("INSERT INTO gnss_robot_traffic_data (fname,fsendbyte,frecvbyte,ftime) VALUES ");
    } else {
      rows.back() += ",";
    }
    rows.back() += "(" + Lit(id) + "," + std::to_string(send) + "," + std::to_string(recv) + "," + Lit(m.now) + ")";
    n++;
  }
  if (!WriteRows(*c, run, &rows, first)) return;
  run.Finished();
}

// The monthly run of the entry's moment (from its station on), or a
// scheduled one. It reads the daily rows once the daily runs of its day in
// this process have written them (a scheduled run first waits up to
// kMonWaitsForDayRun for the daily run of its second to start); when one
// was left for the next start, so is this run. A stop ends it before a
// station, whose delete and rows then come with the rest. Each station's
// rows replace those of the same periods: a make-up writes none twice.
void TrafficMonRun(JobDAO& logs, utils::Clock::WallTime now, const std::optional<UnfinishedRun>& entry, int tries) {
  JobRun run(kTrafficMonJob, now, entry ? entry->from : "", entry, entry ? tries : kJobRunTries);
  const TrafficMoments m = TrafficMomentsAt(now);
  {
    DayRuns& days = Days();
    auto going = [&] {
      std::lock_guard lk(days.mu);
      return days.going.contains(m.D0);
    };
    if (!entry && dayRunsScheduled.load()) {
      (void)WaitForJobRunState(std::chrono::steady_clock::now() + kMonWaitsForDayRun, [&] {
        std::lock_guard lk(days.mu);
        return days.going.contains(m.D0) || days.ended.contains(m.D0);
      });
    }
    if (going()) {
      // The daily rows stamped at D0 sum the day before.
      utils::GlobalLogger()->InfoTypef("cron", "%s: the run of %s waits for the daily rows of %s",
                                       std::string(kTrafficMonJob), m.now, m.D1.substr(0, 10));
      (void)WaitForJobRunState(std::chrono::steady_clock::now() + std::chrono::hours(24),
                               [&] { return !going(); });
    }
    bool left = false;
    {
      std::lock_guard lk(days.mu);
      left = days.left.contains(m.D0);
    }
    if (left) {
      run.LeaveForNextStart(run.From(), "the daily run of " + m.D0 + " was left for the next start");
      return;
    }
  }
  dbutils::DBConn* c = RunConn(logs, run);
  if (c == nullptr) return;
  if (entry) LogRunAgain(kTrafficMonJob, m.now, run.From());
  // The stations of up to kTrafficRowsPerInsert rows: their deletes and
  // rows in one transaction of their own, so that a delete held up on the
  // way never lands after the rows that replace it.
  std::vector<std::string> curKeys, prevKeys;
  std::string values;
  int n = 0;
  std::string first;
  auto write = [&] {
    if (n == 0) return true;
    std::vector<std::string> sql;
    auto in = [](const std::vector<std::string>& keys) {
      std::string t;
      for (const auto& k : keys) t += (t.empty() ? "" : ",") + k;
      return t;
    };
    if (!curKeys.empty()) {
      sql.push_back("delete from gnss_robot_traffic_mon where fname in (" + in(curKeys) + ") and ftime>=" + Lit(m.M1) +
                    " and ftime<=" + Lit(m.D0));
    }
    if (!prevKeys.empty()) {
      sql.push_back("delete from gnss_robot_traffic_mon where fname in (" + in(prevKeys) + ") and ftime=" + Lit(m.PML));
    }
    sql.push_back("INSERT INTO gnss_robot_traffic_mon (fname,fsendbyte,frecvbyte,ftime) VALUES " + values);
    curKeys.clear();
    prevKeys.clear();
    values.clear();
    n = 0;
    return WriteRows(*c, run, &sql, first);
  };
  auto add = [&](const std::string& id, int64_t send, int64_t recv, const std::string& ftime) {
    if (n == 0) first = id;
    values += (n == 0 ? "(" : ",(") + Lit(id) + "," + std::to_string(send) + "," + std::to_string(recv) + "," +
              Lit(ftime) + ")";
    n++;
  };
  for (const std::string& id : StationKeys()) {
    if (id < run.From()) continue;
    if (JobRunEndAsked()) {
      if (!write()) return;
      if (run.EndBefore(id, m.now)) return;
    }
    if (n >= kTrafficRowsPerInsert && !write()) return;
    const std::string key = Lit(id);
    bool cur = false, prev = false;
    int64_t curSend = 0, curRecv = 0, prevSend = 0, prevRecv = 0;
    // Month to date: the station's own rows of earlier days, and of this
    // day from a run that did not end, give way to the new one; other
    // stations' rows are theirs to replace. Previous month: one row,
    // replaced on every run.
    if (!SumRows(*c,
                 "select fname,fsendbyte,frecvbyte,ftime from gnss_robot_traffic_data where ftime>=" + Lit(m.M1) +
                     " and ftime<=" + Lit(m.D0) + " and fname=" + key,
                 &cur, &curSend, &curRecv) ||
        !SumRows(*c,
                 "select fname,fsendbyte,frecvbyte,ftime from gnss_robot_traffic_data where ftime>=" + Lit(m.PM1) +
                     " and ftime<=" + Lit(m.PML) + " and fname=" + key,
                 &prev, &prevSend, &prevRecv)) {
      // The stations gathered before it go first.
      if (write()) run.Failed(id);
      return;
    }
    if (cur) {
      curKeys.push_back(key);
      add(id, curSend, curRecv, m.D0);
    }
    if (prev) {
      prevKeys.push_back(key);
      add(id, prevSend, prevRecv, m.PML);
    }
  }
  if (!write()) return;
  run.Finished();
}

}  // namespace

void Trafficdaystatistics2Work(JobDAO& logs, const utils::Clock& clock) {
  TrafficDayRun(logs, clock.Now(), std::nullopt, kJobRunTries);
}
void Trafficdaystatistics2Resume(JobDAO& logs, const UnfinishedRun& entry, int tries) {
  TrafficDayRun(logs, entry.moment, entry, tries);
}
void SetTrafficDayRunsScheduled() { dayRunsScheduled.store(true); }
void ExpectTrafficDayRun(utils::Clock::WallTime moment) {
  {
    std::lock_guard lk(Days().mu);
    Days().going[TrafficMomentsAt(moment).D0]++;
  }
  NotifyJobRunWaiters();
}

bool TrafficMonMakeUpReady(const UnfinishedRun& entry) {
  std::lock_guard lk(Days().mu);
  return !Days().going.contains(TrafficMomentsAt(entry.moment).D0);
}

void Trafficmonstatistics2Work(JobDAO& logs, const utils::Clock& clock) {
  TrafficMonRun(logs, clock.Now(), std::nullopt, kJobRunTries);
}
void Trafficmonstatistics2Resume(JobDAO& logs, const UnfinishedRun& entry, int tries) {
  TrafficMonRun(logs, entry.moment, entry, tries);
}

}  // namespace tollgate
