/*
 * Creates the tables of the clock's current month. Three jobs each hand their own list of table
 * families to one shared pass, which opens the "logs" connection and then runs one create
 * statement per table. A single failed statement is logged and the pass goes on.
 */
#include "proj.jobs.montable.h"

#include <string>

#include "dbpool.h"
#include "logger.h"
#include "proj.jobs.h"
#include "proj.tablename.h"

namespace tollgate {
namespace {

void RunPass(JobDAO& logs, const utils::Clock& clock, std::span<const MonthlyFamily> families) {
  if (auto err = logs.PrepareDBConn()) {
    utils::GlobalLogger()->ErrTypef("DB", "重载数据库配置时出现了异常：%s", err.Text());
    return;
  }
  // The returned counts are dropped here, as each failed statement has already been logged inside
  // the pass.
  CreateMonthTables(*logs.DBConn, families, clock.Now());
}

}  // namespace

MontablePass CreateMonthTables(dbutils::DBConn& c, std::span<const MonthlyFamily> families,
                               utils::Clock::WallTime at) {
  MontablePass pass;
  const std::string month = MonthText(at);
  for (MonthlyFamily family : families) {
    for (const std::string& table : MonthlyTablesOfMonth(family, month)) {
      ++pass.tables;
      auto [stmt, err] = CreateMonthlyTable(c, family, table);
      if (!err) continue;
      ++pass.failed;
      LogJobStatementFailure(stmt, err);
      // A lost connection would fail the remaining tables too, so the pass stops, with this table
      // already counted in both tables and failed.
      if (dbutils::IsNetworkError(err)) {
        pass.ended = true;
        return pass;
      }
    }
  }
  return pass;
}

void DeviceMontableWork(JobDAO& logs, const utils::Clock& clock) { RunPass(logs, clock, kDeviceMontableFamilies); }

void MpMontableWork(JobDAO& logs, const utils::Clock& clock) { RunPass(logs, clock, kMpMontableFamilies); }

void CasterMontableWork(JobDAO& logs, const utils::Clock& clock) { RunPass(logs, clock, kCasterMontableFamilies); }

}  // namespace tollgate
