#include "site_failure.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dbrows.h"
#include "fmt.h"
#include "logger.h"
#include "process.h"
#include "stats.h"
#include "registry.h"
#include "run_stop.h"
#include "traffic.h"
#include "sqlval.h"
#include "timeutil.h"

namespace tollgate {

namespace {

constexpr int64_t kUsPerSec = 1000000;

int WholeSecs(int64_t us) {
  const int64_t s = us / kUsPerSec;
  return s > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(s);
}

int AddSat(int a, int b) {
  const int64_t s = static_cast<int64_t>(a) + b;
  return s > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(s);
}

std::string Lit(std::string_view text) { return dbutils::ToSQLVal(std::string(text)); }

// A date-time column as Unix microseconds of the local time it holds.
std::optional<int64_t> TimeUs(const dbutils::DbValue& v) {
  utils::Time t;
  if (const auto* b = std::get_if<std::string>(&v)) {
    t = utils::TryStrToTime(*b, utils::Location::Local(), utils::ZeroTime);
  } else {
    t = dbutils::ToSqlValue(v).AsDateTime(utils::ZeroTime);
  }
  if (t.IsZero()) return std::nullopt;
  return t.UnixMicro();
}

// A flag column as SqlValue::AsInt64 reads it.
int64_t FlagOf(const dbutils::DbValue& v) {
  if (const auto* n = std::get_if<int64_t>(&v)) return *n;
  return dbutils::ToSqlValue(v).AsInt64(-1);
}

struct StationRow {
  std::string fcode, fname, fnetprovider;
};

// Rows of gnss_sitefailure_list gathered into multi-row INSERT texts.
class SiteRowPusher {
 public:
  SiteRowPusher() = default;
  SiteRowPusher(const SiteRowPusher&) = delete;
  SiteRowPusher& operator=(const SiteRowPusher&) = delete;
  // What is gathered and not pushed is dropped.
  ~SiteRowPusher() = default;

  // A text is full: the walk pushes before the next station.
  bool Full() const { return !held_.empty(); }
  void Flush() {
    close();
    // A refused text is lost; the queue counts it.
    for (auto& sql : held_) (void)logDbQueue().Push(SqlTexts{std::move(sql)});
    held_.clear();
  }

  void Add(const StationRow& s, const SiteFailureCounts& c, std::string_view day) {
    sql_ += rows_ == 0 ? std::string("INSERT INTO gnss_sitefailure_list (fcode,fproject,fnetprovider,fofflinenum,"
                                     "fofflineduration,fbatterynum,fbatteryduration,fgnsssatnum,"
                                     "fgnsssatduration,flongtime,ftime) VALUES ")
                       : std::string(",");
    sql_ += utils::Sprintf("(%s,%s,%s,%d,%d,%d,%d,%d,%d,%d,%s)", Lit(s.fcode), Lit(s.fname), Lit(s.fnetprovider),
                           c.offlinenum, c.offlineduration, c.batterynum, c.batteryduration, c.gnsssatnum,
                           c.gnsssatduration, c.maxtime, Lit(day));
    if (++rows_ >= kSiteFailureRowsPerInsert) close();
  }

 private:
  void close() {
    if (rows_ == 0) return;
    held_.push_back(std::move(sql_));
    sql_.clear();
    rows_ = 0;
  }

  std::string sql_;
  int rows_ = 0;
  std::vector<std::string> held_;
};

}  // namespace

void SiteFailureWalk::gap(SiteFailureCounts& c, int64_t fromUs, int64_t toUs) const {
  const int64_t d = toUs - fromUs;
  if (d < kSiteOfflineGapSecs * kUsPerSec) return;
  const int secs = WholeSecs(d);
  c.offlinenum = AddSat(c.offlinenum, 1);
  c.offlineduration = AddSat(c.offlineduration, secs);
  if (secs > c.maxtime) c.maxtime = secs;
}

void SiteFailureWalk::Add(int64_t timeUs, int64_t battery, int64_t sats) {
  if (n_ > 0) {
    gap(c_, prevT_, timeUs);
    if (prevBattery_ == 1 && battery == 0) {
      c_.batterynum = AddSat(c_.batterynum, 1);
      if (batteryStart_) c_.batteryduration = AddSat(c_.batteryduration, WholeSecs(timeUs - batteryFirst_));
    } else if (prevBattery_ == 0 && battery == 1) {
      batteryStart_ = true;
      batteryFirst_ = timeUs;
    }
    if (prevSats_ != 0 && sats == 0) {
      satStart_ = true;
      satFirst_ = timeUs;
    } else if (prevSats_ == 0 && sats != 0) {
      c_.gnsssatnum = AddSat(c_.gnsssatnum, 1);
      if (satStart_) c_.gnsssatduration = AddSat(c_.gnsssatduration, WholeSecs(timeUs - satFirst_));
    }
  }
  prevT_ = timeUs;
  prevBattery_ = battery;
  prevSats_ = sats;
  n_++;
}

SiteFailureCounts SiteFailureWalk::Finish(int64_t nowUs) const {
  SiteFailureCounts c = c_;
  if (n_ >= 2) gap(c, prevT_, nowUs);
  return c;
}

SiteFailurePeriod SiteFailurePeriodAt(utils::Clock::WallTime at) {
  const TrafficMoments m = TrafficMomentsAt(at);
  SiteFailurePeriod p;
  if (m.H == m.D0) {
    p.start = m.D1;
    p.end = m.D0;
    p.day = m.D1;
    p.dayTime = at - std::chrono::hours(1);
  } else {
    p.start = m.D0;
    p.end = m.H;
    p.day = m.D0;
    p.dayTime = at;
  }
  return p;
}

namespace {

// Rows of gnss_sitefailure_list pushed through the run (JobRun::Push).
void PushSiteRows(JobRun& run, SiteRowPusher& out, std::string_view nextKey) {
  (void)run.Push([&] { out.Flush(); }, nextKey);
}

// The run at `now` over the stations from the run's station on, in key
// order; a stop ends it before a station (the row of each station visited
// is whole), a failed query at its station: both are recorded (JobRun).
void SiteFailureRun(JobDAO& logs, JobRun& run) {
  const utils::Clock::WallTime now = run.Moment();
  const std::string& from = run.From();
  if (!logs.DBConn) {
    if (auto err = logs.PrepareDBConn()) {
      utils::GlobalLogger()->ErrTypef("DB", "重载数据库配置时出现了异常：%s", err.Text());
      run.Failed(from);
      return;
    }
  }
  dbutils::DBConn& c = *logs.DBConn;
  const int64_t nowUs = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const SiteFailurePeriod p = SiteFailurePeriodAt(now);

  std::vector<std::pair<std::string, std::shared_ptr<devicemsg>>> stations;
  DefaultRegistries().deviceMsgMap.Range([&](const std::string& k, const std::shared_ptr<devicemsg>& r) {
    if (k >= from) stations.emplace_back(k, r);
    return true;
  });
  // In key order, so that a run that ends early goes on where it ended.
  std::sort(stations.begin(), stations.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (!from.empty()) {
    utils::GlobalLogger()->InfoTypef("cron", "%s: computing again the run of %s from station %s (%d stations)",
                                     std::string(kSiteFailureJob), p.end, utils::LogText(from),
                                     static_cast<int64_t>(stations.size()));
  }

  SiteRowPusher out;
  for (const auto& [id, rec] : stations) {
    if (run.EndBefore(id, p.end)) {
      PushSiteRows(run, out, id);
      return;
    }
    if (out.Full()) PushSiteRows(run, out, id);
    StationRow s;
    if (rec) {
      auto lk = rec->Lock();
      s.fcode = rec->fcode;
      s.fname = rec->fname;
      s.fnetprovider = rec->fnetprovider;
    }
    // The table of the period's month, not the one the record was loaded
    // with: the run at 00:00 on the 1st counts the last day of the month
    // before, and a record loaded in an earlier month names a stale table.
    const std::string sql = "select ftime2,fbatteryflag,fgnsssat from " + TrafficStatusTable(id, p.dayTime) +
                            " where ftime2>=" + Lit(p.start) + " and ftime2<" + Lit(p.end) + " and fid=" + Lit(id) +
                            " and fbatteryflag is not null and fgnsssat is not null order by ftime2";
    SiteFailureWalk walk;
    // Streamed: a station's rows are walked as they arrive, none kept.
    utils::Error err = c.QueryEach(sql, [&](const std::vector<dbutils::DbValue>& row) {
      if (row.size() < 3) return true;
      const std::optional<int64_t> t = TimeUs(row[0]);
      if (!t) return true;
      walk.Add(*t, FlagOf(row[1]), FlagOf(row[2]));
      return true;
    });
    if (err) {
      LogJobStatementFailure(sql, err);
      // Passed on first: the rows of the stations before it still go.
      run.Failed(id);
      PushSiteRows(run, out, id);
      return;
    }
    if (walk.Reports() == 0) continue;
    out.Add(s, walk.Finish(nowUs), p.day);
  }
  PushSiteRows(run, out, "");
  run.Finished();
}

}  // namespace

void SitefailureWork(JobDAO& logs, const utils::Clock& clock) {
  JobRun run(kSiteFailureJob, clock.Now(), "");
  SiteFailureRun(logs, run);
}

void SitefailureResume(JobDAO& logs, const UnfinishedRun& entry, int tries) {
  JobRun run(kSiteFailureJob, entry.moment, entry.from, entry, tries);
  SiteFailureRun(logs, run);
}

}  // namespace tollgate
