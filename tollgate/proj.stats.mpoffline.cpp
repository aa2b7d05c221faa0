/*
 * Records mount points without a session row in the last hour, and queues time and region upserts
 * for the registered ones. Both works walk the same registry and take their moments from
 * TrafficMomentsAt. The first reads and inserts directly on the "logs" connection, while the
 * second hands its rows in chunks to the logs exec queue.
 */
#include "proj.stats.mpoffline.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dbqueuetask.h"
#include "dbrows.h"
#include "logger.h"
#include "proj.app.h"
#include "proj.jobs.h"
#include "proj.registry.h"
#include "proj.stats.traffic.h"
#include "proj.tablename.h"
#include "sqlval.h"

namespace tollgate {

namespace {

std::string Lit(std::string_view text) { return dbutils::ToSQLVal(std::string(text)); }

std::string NowText(const utils::Clock& clock) { return TrafficMomentsAt(clock.Now()).now; }

void Line(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Copies the keys out first, so that no insert runs inside the Range callback.
std::vector<std::string> MountPointKeys() {
  std::vector<std::string> keys;
  DefaultRegistries().mpMsgMap.Range([&](const std::string& k, const auto&) {
    keys.push_back(k);
    return true;
  });
  return keys;
}

struct OfflineTimeRow {
  std::string fmpid, flasttime, fmovetime, fregion;
};

// Runs one statement per row, keyed on fmpid; a failing row is logged and the rest still run.
void UpsertOfflineTimes(dbutils::DBConn& c, const std::vector<OfflineTimeRow>& rows) {
  for (const auto& r : rows) {
    dbutils::RecUpdateUpbuilder b;
    b.SetValue("fmpid", r.fmpid);
    b.SetValue("flasttime", r.flasttime);
    b.SetValue("fmovetime", r.fmovetime);
    b.SetValue("fregion", r.fregion);
    auto [op, n, stmt, err] = dbutils::ExecuteUpOrInsertByDBEx(c, b, "fmpid", kMpOfflineTimeTable);
    if (err)
      utils::GlobalLogger()->WarnTypef("sql", "sql(%s)异常:%s", dbutils::MaskSqlForDiagnostics(stmt),
                                       dbutils::MaskSqlErrorForDiagnostics(err.Text()));
  }
}

// The rows move into the queued task, which reports success even if some failed, since those are
// logged one by one. An empty list queues nothing.
void PushOfflineTimes(std::vector<OfflineTimeRow> rows) {
  if (rows.empty()) return;
  logsDbExecQueue().PushDBExecQueue(
      [rows = std::move(rows)](dbutils::DBConn& c, PrjDBUtils::Db_exec_rec&) -> utils::Error {
        UpsertOfflineTimes(c, rows);
        return utils::Error();
      });
}

}  // namespace

// The month comes from the moment passed in, not from the current time, and the hash keeps a mount
// point on the same shard number every month.
std::string MpOfflineTable(std::string_view mountPoint, utils::Clock::WallTime at) {
  return std::string(kMpOfflineBase) + "_" + MonthText(at) + "_" +
         std::to_string(IdHashNumber(mountPoint) % kDeviceShards) + "_log";
}

// Trailing spaces go and ASCII capitals are lowered, so "Ab1 " becomes "ab1"; leading spaces and
// other bytes stay. Registry names and table names must both pass through here, because the set
// lookup compares exact bytes.
std::string MpSessionKey(std::string_view name) {
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  std::string k(name);
  for (char& ch : k) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return k;
}

void MpofflineWork(JobDAO& logs, const utils::Clock& clock) {
  if (!logs.DBConn) {
    if (auto err = logs.PrepareDBConn()) {
      utils::GlobalLogger()->ErrTypef("DB", "重载数据库配置时出现了异常：%s", err.Text());
      return;
    }
  }
  dbutils::DBConn& c = *logs.DBConn;
  // Taken once, so every row of the run has the same P and H even if the inserts run past the next
  // hour.
  const TrafficMoments m = TrafficMomentsAt(clock.Now());
  // One read of the mount points seen since P in place of one query per
  // mount point (same answer, far fewer round trips); a failure ends the
  // walk before its first mount point.
  const std::string sql = "select fmpid from gnss_mp_sessions_test_log where flasttime>=" + Lit(m.P);
  std::unordered_set<std::string> reported;
  utils::Error rowErr;
  auto [n, err] = dbutils::RangeRows(
      c,
      [&](const std::optional<dbutils::SqlRow>& row, const utils::Error& e) {
        if (!row) {
          rowErr = e;
          return false;
        }
        if (!row->empty() && !(*row)[0].IsNull()) reported.insert(MpSessionKey((*row)[0].AsString("")));
        return true;
      },
      sql);
  // An error met during the row walk counts as a failed read. Going on with a partial set would
  // record mount points as offline although they had reported.
  if (!err && rowErr) err = rowErr;
  if (err) {
    LogJobStatementFailure(sql, err);
    return;
  }
  for (const std::string& mp : MountPointKeys()) {
    if (reported.count(MpSessionKey(mp)) > 0) continue;
    // The interval runs from P to H, which also serves as flasttime; ftime is read anew for each
    // mount point.
    const std::string values = "(" + Lit(mp) + "," + Lit(m.P) + "," + Lit(m.H) + "," + Lit(m.H) + "," +
                               Lit(NowText(clock)) + ",3600)";
    // The month of P: the 00:05 run on the 1st writes 23:00..00:00 into the
    // table of the month before, whatever month the record was loaded in.
    for (const std::string& table : {std::string("gnss_mp_offline_statistic_log"), MpOfflineTable(mp, m.pTime)}) {
      // The two inserts are independent: a failure is printed and the next table or mount point
      // still gets its row.
      auto [res, xerr] =
          c.Exec("INSERT INTO " + table + " (fmpid,fofflinestart,fofflineend,flasttime,ftime,fsec) VALUES " + values);
      if (xerr) Line(xerr.Text());
    }
  }
}

void MpofflinetimeWork(const utils::Clock& clock) {
  const TrafficMoments m = TrafficMomentsAt(clock.Now());
  std::vector<OfflineTimeRow> chunk;
  DefaultRegistries().mpMsgMap.Range([&](const std::string& k, const std::shared_ptr<mpmsg>& rec) {
    OfflineTimeRow r;
    r.fmpid = k;
    if (rec) {
      // Held only while mpid and region are copied, and released before any chunk is pushed.
      // Without a record, the map key stands as fmpid and the region stays empty.
      auto lk = rec->Lock();
      r.fmpid = rec->mpid;
      r.fregion = rec->region;
    }
    r.flasttime = m.H;
    r.fmovetime = NowText(clock);
    chunk.push_back(std::move(r));
    if (static_cast<int>(chunk.size()) >= kMpOfflinetimePerCallback) {
      PushOfflineTimes(std::move(chunk));
      // Brings the moved-from vector back to a known empty state before it is filled again.
      chunk.clear();
    }
    return true;
  });
  // Sends the last, partly filled chunk; it is empty when the final row completed a full one.
  PushOfflineTimes(std::move(chunk));
}

}  // namespace tollgate
