#include "traffic.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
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
// pushed as each text fills or, when held, all after the walk.
class RowPusher {
 public:
  RowPusher(std::string table, bool hold) : table_(std::move(table)), hold_(hold) {}
  RowPusher(const RowPusher&) = delete;
  RowPusher& operator=(const RowPusher&) = delete;
  ~RowPusher() {
    close();
    for (auto& sql : held_) push(std::move(sql));
  }

  void Add(std::string_view id, int64_t send, int64_t recv, std::string_view ftime) {
    sql_ += rows_ == 0 ? "INSERT INTO " + table_ + " (fname,fsendbyte,frecvbyte,ftime) VALUES " : ",";
    sql_ += "(" + Lit(id) + "," + std::to_string(send) + "," + std::to_string(recv) + "," + Lit(ftime) + ")";
    if (++rows_ >= kTrafficRowsPerInsert) close();
  }

 private:
  void close() {
    if (rows_ == 0) return;
    if (hold_) held_.push_back(std::move(sql_));
    else push(std::move(sql_));
    sql_.clear();
    rows_ = 0;
  }
  static void push(std::string sql) {
    // A refused text is lost; the queue counts it.
    (void)logDbQueue().Push(SqlTexts{std::move(sql)});
  }

  std::string table_;
  bool hold_;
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

bool ExecNow(dbutils::DBConn& c, const std::string& sql) {
  auto [res, err] = c.Exec(sql);
  if (err) {
    LogJobStatementFailure(sql, err);
    return false;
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

// The walk of one hour's rows over the stations not in `done`; false when
// a stop ended it (between stations: each row is whole) before its end. A
// failed query ends it as finished.
bool TrafficHourWalk(dbutils::DBConn& c, const TrafficMoments& m, const std::set<std::string>& done,
                     int64_t* rows) {
  RowPusher out("gnss_robot_traffic_hour", false);
  for (const std::string& id : StationKeys()) {
    if (done.contains(id)) continue;
    if (JobRunEndAsked()) return false;
    // The table of P's month: the last hour of a month lies in that month's
    // table, whatever month the run or the record is in.
    const std::string sql = "select fid,fsendbyte,frecvbyte from " + TrafficStatusTable(id, m.pTime) +
                            " where ftime>=" + Lit(m.P) + " and ftime<" + Lit(m.H) + " and fid=" + Lit(id) +
                            " order by ftime2";
    dbutils::TraceStatement(sql);
    auto [found, err] = dbutils::GetRowList(c, sql);
    if (err) {
      LogJobStatementFailure(sql, err);
      return true;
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
  return true;
}

void RecordHourCutShort(const TrafficMoments& m, utils::Clock::WallTime moment, int64_t rows) {
  utils::GlobalLogger()->InfoTypef(
      "cron", "%s: the stop ended the run of %s after %d rows; the rest is computed at the next start",
      std::string(kTrafficHourJob), m.H, rows);
  RecordUnfinishedRun(kTrafficHourJob, moment);
}

}  // namespace

void Traffichourstatistics2Work(JobDAO& logs, const utils::Clock& clock) {
  dbutils::DBConn* c = Conn(logs);
  if (c == nullptr) return;
  const utils::Clock::WallTime now = clock.Now();
  const TrafficMoments m = TrafficMomentsAt(now);
  int64_t rows = 0;
  if (!TrafficHourWalk(*c, m, {}, &rows)) RecordHourCutShort(m, now, rows);
}

void Traffichourstatistics2Resume(JobDAO& logs, utils::Clock::WallTime moment) {
  const TrafficMoments m = TrafficMomentsAt(moment);
  dbutils::DBConn* c = Conn(logs);
  if (c == nullptr) {
    RecordUnfinishedRun(kTrafficHourJob, moment);  // tried again at the next start
    return;
  }
  // The stations whose row of the hour reached the table are not computed
  // again.
  const std::string sql = "select fname from gnss_robot_traffic_hour where ftime=" + Lit(m.H);
  auto [written, err] = dbutils::GetFirstColAsStringList(*c, sql);
  if (err) {
    LogJobStatementFailure(sql, err);
    RecordUnfinishedRun(kTrafficHourJob, moment);
    return;
  }
  const std::set<std::string> done(written.begin(), written.end());
  utils::GlobalLogger()->InfoTypef("cron",
                                   "%s: computing again the hour %s that a stop cut short (%d rows written before)",
                                   std::string(kTrafficHourJob), m.H, static_cast<int64_t>(done.size()));
  int64_t rows = 0;
  if (!TrafficHourWalk(*c, m, done, &rows)) {
    RecordHourCutShort(m, moment, rows);
    return;
  }
  utils::GlobalLogger()->InfoTypef("cron", "%s: the hour %s computed again: %d rows", std::string(kTrafficHourJob),
                                   m.H, rows);
}

namespace {

// The open connection of a run; without one, a run going on from a point
// is recorded again for the next start.
dbutils::DBConn* RunConn(JobDAO& logs, std::string_view job, utils::Clock::WallTime moment, const std::string& from) {
  dbutils::DBConn* c = Conn(logs);
  if (c == nullptr && !from.empty()) RecordUnfinishedRun(job, moment, from);
  return c;
}

void LogRunAgain(std::string_view job, std::string_view runOf, const std::string& from) {
  utils::GlobalLogger()->InfoTypef("cron", "%s: computing again the run of %s that a stop cut short, from station %s",
                                   std::string(job), std::string(runOf), utils::LogText(from));
}

// The daily run at now over the stations from `from` on, in key order.
void TrafficDayRun(JobDAO& logs, utils::Clock::WallTime now, const std::string& from) {
  dbutils::DBConn* c = RunConn(logs, kTrafficDayJob, now, from);
  if (c == nullptr) return;
  const TrafficMoments m = TrafficMomentsAt(now);
  if (!from.empty()) LogRunAgain(kTrafficDayJob, m.now, from);
  RowPusher out("gnss_robot_traffic_data", false);
  for (const std::string& id : StationKeys()) {
    if (id < from) continue;
    if (EndRunBefore(kTrafficDayJob, m.now, now, id)) return;
    const std::string sql = "select fname,fsendbyte,frecvbyte from gnss_robot_traffic_hour where ftime>=" +
                            Lit(m.D1) + " and ftime<" + Lit(m.D0) + " and fname=" + Lit(id);
    bool any = false;
    int64_t send = 0, recv = 0;
    if (!SumRows(*c, sql, &any, &send, &recv)) return;
    if (any) out.Add(id, send, recv, m.now);
  }
}

// The monthly run at now over the stations from `from` on, in key order; a
// stop ends it before a station, whose delete and rows then come with the
// rest.
void TrafficMonRun(JobDAO& logs, utils::Clock::WallTime now, const std::string& from) {
  dbutils::DBConn* c = RunConn(logs, kTrafficMonJob, now, from);
  if (c == nullptr) return;
  const TrafficMoments m = TrafficMomentsAt(now);
  if (!from.empty()) LogRunAgain(kTrafficMonJob, m.now, from);
  // Held until the walk ends: the deletes on the connection would otherwise
  // meet the queue's inserts of this run's rows in the same index and
  // deadlock, and a failed delete ends the walk.
  RowPusher out("gnss_robot_traffic_mon", true);
  for (const std::string& id : StationKeys()) {
    if (id < from) continue;
    if (EndRunBefore(kTrafficMonJob, m.now, now, id)) return;
    const std::string key = Lit(id);
    bool any = false;
    int64_t send = 0, recv = 0;
    // Month to date: the station's own rows of earlier days give way to the
    // new one; other stations' rows are theirs to replace.
    std::string sql = "select fname,fsendbyte,frecvbyte,ftime from gnss_robot_traffic_data where ftime>=" +
                      Lit(m.M1) + " and ftime<=" + Lit(m.D0) + " and fname=" + key;
    if (!SumRows(*c, sql, &any, &send, &recv)) return;
    if (any) {
      if (!ExecNow(*c, "delete from gnss_robot_traffic_mon where fname=" + key + " and ftime>=" + Lit(m.M1) +
                           " and ftime<=" + Lit(m.D1))) {
        return;
      }
      out.Add(id, send, recv, m.D0);
    }
    // Previous month: one row, replaced on every run.
    sql = "select fname,fsendbyte,frecvbyte,ftime from gnss_robot_traffic_data where ftime>=" + Lit(m.PM1) +
          " and ftime<=" + Lit(m.PML) + " and fname=" + key;
    if (!SumRows(*c, sql, &any, &send, &recv)) return;
    if (any) {
      if (!ExecNow(*c, "delete from gnss_robot_traffic_mon where fname=" + key + " and ftime=" + Lit(m.PML))) return;
      out.Add(id, send, recv, m.PML);
    }
  }
}

}  // namespace

void Trafficdaystatistics2Work(JobDAO& logs, const utils::Clock& clock) { TrafficDayRun(logs, clock.Now(), ""); }
void Trafficdaystatistics2Resume(JobDAO& logs, utils::Clock::WallTime moment, const std::string& from) {
  TrafficDayRun(logs, moment, from);
}

void Trafficmonstatistics2Work(JobDAO& logs, const utils::Clock& clock) { TrafficMonRun(logs, clock.Now(), ""); }
void Trafficmonstatistics2Resume(JobDAO& logs, utils::Clock::WallTime moment, const std::string& from) {
  TrafficMonRun(logs, moment, from);
}

}  // namespace tollgate
