#include "fault_report.h"

#include <charconv>
#include <functional>
#include <cmath>
#include <ctime>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "dbconn.h"
#include "dbpool.h"
#include "fmt.h"
#include "logger.h"
#include "process.h"
#include "stats.h"
#include "registry.h"
#include "run_stop.h"
#include "table_names.h"
#include "sqlval.h"

namespace tollgate {

namespace {

constexpr const char* kFaultTable = "gnss_faultreport_list";

std::string Lit(std::string_view text) { return dbutils::ToSQLVal(std::string(text)); }

std::tm LocalTm(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string HourText(const std::tm& tm) {
  return utils::Sprintf("%04d-%02d-%02d %02d:00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour);
}

std::string NowText(utils::Clock::WallTime t) {
  const std::tm tm = LocalTm(std::chrono::system_clock::to_time_t(t));
  return utils::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                        tm.tm_min, tm.tm_sec);
}

int64_t TextInt(std::string_view s) {
  int64_t i = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
  if (ec == std::errc() && p == s.data() + s.size()) return i;
  return 0;
}

// An integer column: 0 for NULL and for what is not a number.
int64_t IntOf(const dbutils::DbValue& v) {
  return std::visit(
      [](const auto& x) -> int64_t {
        using T = std::remove_cvref_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return TextInt(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return x;
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          return static_cast<int64_t>(x);
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          return std::isfinite(x) && std::fabs(x) < 9e18 ? static_cast<int64_t>(x) : 0;
        } else {
          return 0;
        }
      },
      v);
}

std::string TextOf(const dbutils::DbValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return {};
}

// What a station's reports gave.
struct FaultStation {
  std::string id;
  int power = 0;
  bool noSat = false;
};

// The pair walk over one shard's rows, fed in order.
class FaultWalk {
 public:
  void Add(std::string fid, int64_t battery, int64_t sats) {
    if (n_ > 0) pair(fid, battery);
    prevId_ = std::move(fid);
    prevBattery_ = battery;
    prevSats_ = sats;
    n_++;
  }
  // The last pair ends B's station; its satellites count too.
  void Finish() {
    if (n_ < 2) return;
    if (prevSats_ == 0) noSat_ = true;
    end(prevId_);
  }
  std::vector<FaultStation>& Done() { return done_; }

 private:
  void pair(const std::string& bId, int64_t bBattery) {
    const bool same = prevId_ == bId;
    if (same && prevBattery_ == 1 && !seen_) {
      seen_ = true;
      power_++;
    } else if (same && prevBattery_ != bBattery && bBattery == 1 && seen_) {
      power_++;
    }
    if (prevSats_ == 0) noSat_ = true;
    if (!same) end(prevId_);
  }
  void end(const std::string& id) {
    done_.push_back(FaultStation{id, power_, noSat_});
    power_ = 0;
    seen_ = false;
    noSat_ = false;
  }

  int64_t n_ = 0;
  std::string prevId_;
  int64_t prevBattery_ = 0;
  int64_t prevSats_ = 0;
  int power_ = 0;
  bool seen_ = false;
  bool noSat_ = false;
  std::vector<FaultStation> done_;
};

// A failed read is the shard's failure: the row needs its values.
std::pair<FaultNetwork, utils::Error> Network(dbutils::DBConn& c, const std::string& mountpoint,
                                              const std::string& H2, const std::string& H, const std::string& now) {
  const std::string sql = FaultIntervalSql(mountpoint, H2, now);
  auto [rows, err] = c.Query(sql);
  if (err) {
    LogJobStatementFailure(sql, err);
    return {{}, err};
  }
  std::vector<std::pair<std::string, std::string>> intervals;
  while (rows->Next()) intervals.emplace_back(TextOf(rows->Value(1)), TextOf(rows->Value(2)));
  rows->Close();
  return {FaultNetworkOf(intervals, H), {}};
}

std::string RowText(const std::string& id, const GnssDevice& d, int power, const FaultNetwork& net, bool noSat,
                    const std::string& H) {
  return utils::Sprintf(
      "INSERT INTO %s (fcode,fbatteryvoltage,fbelong,fnetprovider,faultpowernum,faultnetworknum,fbatteryflag,"
      "fgnssnosat,fnetworkbreak,fnetworkwarn,ftime) VALUES (%s,%s,%s,%s,%d,%d,%d,%d,%d,%d,%s)",
      kFaultTable, Lit(id), Lit(utils::Sprintf("%.6f", d.batteryV)), Lit(d.belong), Lit(d.netprovider), power,
      net.count, d.batteryflag, noSat ? 1 : 0, net.breakFlag, net.warnFlag, Lit(H));
}

// The rows of the stations the registry holds, pushed as one queue item
// through the run (nextKey: the shard after); nothing when a station's
// intervals cannot be read (that error).
utils::Error WriteStations(dbutils::DBConn& c, JobRun& run, const std::vector<FaultStation>& stations,
                           const FaultReportMoments& m, utils::Clock::WallTime now, const std::string& nextKey) {
  SqlTexts texts;
  for (const FaultStation& s : stations) {
    std::shared_ptr<GnssDevice> d = gnssDeviceMap().Get(s.id, nullptr);
    if (!d) continue;
    std::string mountpoint;
    {
      auto lock = d->Lock();
      mountpoint = d->mountpoint;
    }
    auto [net, err] = Network(c, mountpoint, m.H2, m.H, NowText(now));
    if (err) return err;
    auto lock = d->Lock();
    texts.push_back(RowText(s.id, *d, s.power, net, s.noSat, m.H));
  }
  // A refused item is lost; the queue counts it.
  if (!texts.empty()) (void)run.Push([&] { (void)logDbQueue().Push(std::move(texts)); }, nextKey);
  return {};
}

}  // namespace

FaultReportMoments FaultReportMomentsAt(utils::Clock::WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  FaultReportMoments m;
  m.H = HourText(LocalTm(secs));
  const std::tm h2 = LocalTm(secs - 2 * 3600);
  m.H2 = HourText(h2);
  m.month = utils::Sprintf("%04d_%02d", h2.tm_year + 1900, h2.tm_mon + 1);
  return m;
}

std::string FaultIntervalSql(const std::string& mountpoint, const std::string& H2, const std::string& now) {
  // One interval per start; the longest stands for it.
  return "SELECT fmpid,DATE_FORMAT(fofflinestart,'%Y-%m-%d %H:%i:%s'),"
         "DATE_FORMAT(MAX(fofflineend),'%Y-%m-%d %H:%i:%s'),MAX(ftime) FROM gnss_mp_offline_statistic_log "
         "WHERE fmpid=" + Lit(mountpoint) + " AND fofflinestart>=" + Lit(H2) + " AND fofflineend<=" + Lit(now) +
         " GROUP BY fmpid,fofflinestart ORDER BY fofflinestart";
}

FaultNetwork FaultNetworkOf(const std::vector<std::pair<std::string, std::string>>& intervals,
                            const std::string& H) {
  FaultNetwork n;
  n.count = static_cast<int>(intervals.size());
  if (intervals.empty()) return n;
  // Texts of one fixed form compare as the moments they name.
  const auto& [start, end] = intervals.back();
  const bool spans = end >= H && start <= H;
  if (n.count < 3) n.breakFlag = spans ? 1 : 0;
  else n.warnFlag = spans ? 1 : 0;
  return n;
}

namespace {

std::string ShardKey(int shard) { return utils::Sprintf("%02d", shard); }

// The run of `moment` over the shards from the run's on (keys "00", "01",
// ...); a stop ends it before a shard, a failed shard or interval query at
// its shard, both recorded (JobRun). now: the moment the offline intervals
// must have ended by.
void FaultReportRun(JobDAO& logs, JobRun& run, const std::function<utils::Clock::WallTime()>& now) {
  if (!logs.DBConn) {
    if (auto err = logs.PrepareDBConn()) {
      utils::GlobalLogger()->ErrTypef("DB", "重载数据库配置时出现了异常：%s", err.Text());
      run.Failed(run.From());
      return;
    }
  }
  dbutils::DBConn& c = *logs.DBConn;
  const FaultReportMoments m = FaultReportMomentsAt(run.Moment());
  for (int shard = 0; shard < kDeviceShards; shard++) {
    const std::string key = ShardKey(shard);
    if (key < run.From()) continue;
    if (run.EndBefore(key, m.H)) return;
    const std::string table = "gnss_real_" + m.month + "_" + std::to_string(shard) + "_status";
    const std::string sql = "SELECT fid,ftime2,fbatteryflag,fgnsssat from " + table + " WHERE ftime2>='" + m.H2 +
                            "' and ftime2<'" + m.H + "' ORDER BY fid,ftime2";
    // Rows streamed: only the finished stations are kept, and their
    // interval queries wait until the shard's rows are read.
    FaultWalk walk;
    auto err = c.QueryEach(sql, [&](const std::vector<dbutils::DbValue>& row) {
      if (row.size() >= 4) walk.Add(TextOf(row[0]), IntOf(row[2]), IntOf(row[3]));
      return true;
    });
    if (err) {
      LogJobStatementFailure(sql, err);
      run.Failed(key);
      return;
    }
    walk.Finish();
    if (WriteStations(c, run, walk.Done(), m, now(), shard + 1 < kDeviceShards ? ShardKey(shard + 1) : "")) {
      run.Failed(key);
      return;
    }
  }
  run.Finished();
}

}  // namespace

void FaultreportWork(JobDAO& logs, const utils::Clock& clock) {
  JobRun run(kFaultReportJob, clock.Now(), "");
  FaultReportRun(logs, run, [&clock] { return clock.Now(); });
}

void FaultreportResume(JobDAO& logs, const UnfinishedRun& entry, int tries) {
  utils::GlobalLogger()->InfoTypef("cron", "%s: computing again the run of %s from shard %s",
                                   std::string(kFaultReportJob), FaultReportMomentsAt(entry.moment).H,
                                   utils::LogText(entry.from));
  JobRun run(kFaultReportJob, entry.moment, entry.from, entry, tries);
  FaultReportRun(logs, run, [] { return std::chrono::system_clock::now(); });
}

}  // namespace tollgate
