#include "mp_offline.h"

#include <algorithm>
#include <map>
#include <set>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "failure_note.h"
#include "dbqueuetask.h"
#include "dbrows.h"
#include "logger.h"
#include "process.h"
#include "stats.h"
#include "registry.h"
#include "traffic.h"
#include "table_names.h"
#include "sqlval.h"
#include "sqlmask.h"
#include "consoletrace.h"
#include "dbpool.h"

namespace tollgate {

namespace {

std::string Lit(std::string_view text) { return dbutils::ToSQLVal(std::string(text)); }

std::string NowText(const utils::Clock& clock) { return TrafficMomentsAt(clock.Now()).now; }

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

void UpsertOfflineTimes(dbutils::Writer& c, const std::vector<OfflineTimeRow>& rows) {
  for (const auto& r : rows) {
    dbutils::RecUpdateUpbuilder b;
    b.SetValue("fmpid", r.fmpid);
    b.SetValue("flasttime", r.flasttime);
    b.SetValue("fmovetime", r.fmovetime);
    b.SetValue("fregion", r.fregion);
    auto [op, n, stmt, err] = dbutils::ExecuteUpOrInsertByDBEx(c, b, "fmpid", kMpOfflineTimeTable);
    // A transient failure rolls the whole batch back: the queue runs it again.
    if (dbutils::IsTransient(err)) return;
    if (err)
      utils::GlobalLogger()->WarnTypef("sql", "sql(%s)异常:%s", dbutils::MaskSqlForDiagnostics(stmt),
                                       dbutils::MaskSqlErrorForDiagnostics(err.Text()));
  }
}

// The rows' count when the queue refused them, else 0.
size_t PushOfflineTimes(std::vector<OfflineTimeRow> rows) {
  const size_t n = rows.size();
  if (n == 0) return 0;
  return logsDbExecQueue().PushDBExecQueue(
      [rows = std::move(rows)](dbutils::DBConn&, dbutils::Writer& w, PrjDBUtils::Db_exec_rec&) -> utils::Error {
        UpsertOfflineTimes(w, rows);
        return utils::Error();
      },
      // One key for the table: batches land in the order they were made.
      std::string(kMpOfflineTimeTable), PrjDBUtils::DBExecRerun::kWhenCut) ? 0 : n;
}

}  // namespace

std::string MpOfflineTable(std::string_view mountPoint, utils::Clock::WallTime at) {
  return std::string(kMpOfflineBase) + "_" + MonthText(at) + "_" +
         std::to_string(IdHashNumber(mountPoint) % kDeviceShards) + "_log";
}

namespace {

// The run of the hour of `moment` (a make-up when entry is given): every
// answer is read first, then all rows go in one transaction of their own.
// A make-up leaves alone the mount points whose interval of the hour is in
// the table.
void MpofflineRun(JobDAO& logs, utils::Clock::WallTime moment, utils::Clock::WallTime now,
                  const std::optional<UnfinishedRun>& entry, int tries) {
  JobRun run(kMpOfflineJob, moment, "", entry, tries);
  if (!logs.DBConn) {
    if (auto err = logs.PrepareDBConn()) {
      utils::GlobalLogger()->ErrTypef("DB", "重载数据库配置时出现了异常：%s", err.Text());
      run.Failed("");
      return;
    }
  }
  dbutils::DBConn& c = *logs.DBConn;
  const TrafficMoments m = TrafficMomentsAt(moment);
  std::set<std::string> done;
  if (entry) {
    utils::GlobalLogger()->InfoTypef("cron", "%s: computing again the run of %s", std::string(kMpOfflineJob), m.H);
    const std::string sql = "select fmpid from gnss_mp_offline_statistic_log where fofflinestart=" + Lit(m.P) +
                            " and fofflineend=" + Lit(m.H);
    auto [written, err] = dbutils::GetFirstColAsStringList(c, sql);
    if (err) {
      LogJobStatementFailure(sql, err);
      run.Failed("");
      return;
    }
    done.insert(written.begin(), written.end());
  }
  // Whether each mount point has reported since P, asked of the database so
  // that names compare as the session table's key does (case, accents,
  // trailing blanks); one statement per kMpSessionLookupsPerQuery mount
  // points. Every answer is in before the first write.
  const std::vector<std::string> mps = MountPointKeys();
  std::vector<bool> reported(mps.size(), false);
  for (size_t base = 0; base < mps.size(); base += kMpSessionLookupsPerQuery) {
    const size_t end = std::min(mps.size(), base + kMpSessionLookupsPerQuery);
    std::string sql;
    for (size_t i = base; i < end; ++i) {
      if (i > base) sql += " union all ";
      sql += "select " + std::to_string(i - base) + " from gnss_mp_sessions_test_log where fmpid=" + Lit(mps[i]) +
             " and flasttime>=" + Lit(m.P);
    }
    utils::Error rowErr;
    auto [n, err] = dbutils::RangeRows(
        c,
        [&](const std::optional<dbutils::SqlRow>& row, const utils::Error& e) {
          if (!row) {
            rowErr = e;
            return false;
          }
          if (row->empty()) return true;
          const int64_t at = (*row)[0].AsInt64(-1);
          if (at >= 0 && static_cast<size_t>(at) < end - base) reported[base + static_cast<size_t>(at)] = true;
          return true;
        },
        sql);
    if (!err && rowErr) err = rowErr;
    if (err) {
      LogJobStatementFailure(sql, err);
      run.Failed("");
      return;
    }
  }
  // The rows by table, as multi-row texts of their values.
  std::map<std::string, std::vector<std::vector<std::string>>> rows;
  auto add = [&](const std::string& table, const std::string& values) {
    auto& t = rows[table];
    if (t.empty() || static_cast<int>(t.back().size()) >= kMpOfflinetimePerCallback) t.emplace_back();
    t.back().push_back(values);
  };
  for (size_t i = 0; i < mps.size(); ++i) {
    if (reported[i] || done.contains(mps[i])) continue;
    const std::string& mp = mps[i];
    const std::string values = "(" + Lit(mp) + "," + Lit(m.P) + "," + Lit(m.H) + "," + Lit(m.H) + "," +
                               Lit(TrafficMomentsAt(now).now) + ",3600)";
    // The month of P: the 00:05 run on the 1st writes 23:00..00:00 into the
    // table of the month before, whatever month the record was loaded in.
    add("gnss_mp_offline_statistic_log", values);
    add(MpOfflineTable(mp, m.pTime), values);
  }
  if (run.EndBefore("", m.H)) return;
  if (!rows.empty()) {
    const JobTxOutcome tx = RunJobTransaction(c, [&](dbutils::Writer& conn) {
      // A row the table refuses for itself (an interval already there) is
      // told on standard output and the others go on; a refusal of the
      // link or the server ends the transaction.
      auto insert = [&](const std::string& table, const std::vector<std::string>& values, bool alone) {
        std::string sql = "INSERT INTO " + table + " (fmpid,fofflinestart,fofflineend,flasttime,ftime,fsec) VALUES ";
        for (size_t i = 0; i < values.size(); i++) sql += (i == 0 ? "" : ",") + values[i];
        // Answered here: a transient failure fails the run, a refused row
        // is tried alone.
        utils::FailureScope answered;
        auto [res, err] = conn.Exec(sql);
        if (err && (dbutils::IsTransient(err) || alone)) {
          if (dbutils::IsTransient(err)) LogJobStatementFailure(sql, err);
          else utils::ConsoleTrace(dbutils::MaskSqlErrorForDiagnostics(err.Text()));
        }
        return err;
      };
      for (const auto& [table, parts] : rows) {
        for (const auto& part : parts) {
          utils::Error err = insert(table, part, part.size() == 1);
          if (err && dbutils::IsTransient(err)) return err;
          if (!err || part.size() == 1) continue;
          for (const std::string& one : part) {
            err = insert(table, {one}, true);
            if (err && dbutils::IsTransient(err)) return err;
          }
        }
      }
      return utils::Error();
    });
    if (tx.err) {
      run.Failed("", tx.lost);
      return;
    }
  }
  run.Finished();
}

}  // namespace

void MpofflineWork(JobDAO& logs, const utils::Clock& clock) {
  const utils::Clock::WallTime now = clock.Now();
  MpofflineRun(logs, now, now, std::nullopt, kJobRunTries);
}

void MpofflineResume(JobDAO& logs, const UnfinishedRun& entry, int tries) {
  MpofflineRun(logs, entry.moment, std::chrono::system_clock::now(), entry, tries);
}

void MpofflinetimeWork(const utils::Clock& clock) {
  const TrafficMoments m = TrafficMomentsAt(clock.Now());
  std::vector<OfflineTimeRow> chunk;
  size_t refused = 0;
  DefaultRegistries().mpMsgMap.Range([&](const std::string& k, const std::shared_ptr<mpmsg>& rec) {
    OfflineTimeRow r;
    r.fmpid = k;
    if (rec) {
      auto lk = rec->Lock();
      r.fmpid = rec->mpid;
      r.fregion = rec->region;
    }
    r.flasttime = m.H;
    r.fmovetime = NowText(clock);
    chunk.push_back(std::move(r));
    if (static_cast<int>(chunk.size()) >= kMpOfflinetimePerCallback) {
      refused += PushOfflineTimes(std::move(chunk));
      chunk.clear();
    }
    return true;
  });
  refused += PushOfflineTimes(std::move(chunk));
  // Each row is the mount point's newest state, written whole by every
  // run: the next run stands in for a make-up.
  if (refused > 0) {
    utils::GlobalLogger()->WarnTypef("cron", "Mpofflinetime: the queue refused %d rows of %s; the next run writes them",
                                     static_cast<int64_t>(refused), m.H);
  }
}

}  // namespace tollgate
