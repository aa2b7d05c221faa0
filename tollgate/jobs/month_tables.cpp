/*
 * Creates the monthly tables of the running month and of the one after it. The scheduled works and
 * the start-up both end in the CreateMonthTables that takes a month text, which walks the families
 * and their tables and counts calls and failures. A failed table is logged and passed over, while
 * a network error stops the pass and, through its ended mark, the following month too. The
 * start-up spreads the families over threads and repeats once if the month turns meanwhile.
 */
#include "month_tables.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "dbpool.h"
#include "fmt.h"
#include "logger.h"
#include "db_reach.h"
#include "jobs.h"
#include "table_names.h"

namespace tollgate {
namespace {

bool RunPass(JobDAO& logs, const utils::Clock& clock, std::span<const MonthlyFamily> families) {
  if (auto err = logs.PrepareDBConn()) {
    utils::GlobalLogger()->ErrTypef("DB", "重载数据库配置时出现了异常：%s", err.Text());
    return false;
  }
  const MontablePass pass = CreateMonthTablesAhead(*logs.DBConn, families, clock.Now());
  return pass.failed == 0;
}

// Every family at once, each over a connection of its own (the first on
// logs): at start-up on a fresh database the tables are made in about the
// time of one family instead of seven one after another.
bool RunFamiliesAtOnce(JobDAO& logs, const utils::Clock& clock, std::span<const MonthlyFamily> families) {
  if (families.size() < 2) return RunPass(logs, clock, families);
  // One char per family, since the threads write their own elements at once; vector<bool> packs
  // its bits, so such writes would race.
  std::vector<char> ok(families.size(), 0);
  std::vector<std::thread> others;
  others.reserve(families.size() - 1);
  for (size_t i = 1; i < families.size(); i++) {
    // i is copied because the loop goes on changing it; the references hold because the threads
    // are joined before this function returns.
    others.emplace_back([&, i] {
      // An exception that left the thread's function would terminate the program.
      try {
        JobDAO own;
        own.datasourceid = logs.datasourceid;
        ok[i] = RunPass(own, clock, families.subspan(i, 1)) ? 1 : 0;
        (void)own.Close();
      } catch (...) {
        ok[i] = 0;
      }
    });
  }
  ok[0] = RunPass(logs, clock, families.subspan(0, 1)) ? 1 : 0;
  for (auto& t : others) t.join();
  return std::find(ok.begin(), ok.end(), 0) == ok.end();
}

}  // namespace

// Text of another length or form gives an empty string; "2024_12" counts up to month 13 and
// becomes "2025_01".
std::string NextMonthText(std::string_view month) {
  int year = 0, mon = 0;
  if (month.size() != 7 || std::sscanf(std::string(month).c_str(), "%4d_%2d", &year, &mon) != 2) return {};
  if (++mon > 12) {
    mon = 1;
    ++year;
  }
  return utils::Sprintf("%04d_%02d", year, mon);
}

MontablePass CreateMonthTables(dbutils::DBConn& c, std::span<const MonthlyFamily> families,
                               utils::Clock::WallTime at) {
  return CreateMonthTables(c, families, MonthText(at));
}

MontablePass CreateMonthTablesAhead(dbutils::DBConn& c, std::span<const MonthlyFamily> families,
                                    utils::Clock::WallTime at) {
  const std::string month = MonthText(at);
  MontablePass pass = CreateMonthTables(c, families, month);
  if (pass.ended) return pass;
  const MontablePass next = CreateMonthTables(c, families, NextMonthText(month));
  pass.tables += next.tables;
  pass.failed += next.failed;
  pass.ended = next.ended;
  return pass;
}

bool MakeMonthTablesAtStart(const utils::Clock& clock) {
  JobDAO logs;
  logs.datasourceid = "logs";
  if (auto err = PrepareReachableDBConn(logs)) {
    utils::GlobalLogger()->ErrTypef("DB", "重载数据库配置时出现了异常：%s", err.Text());
    (void)logs.Close();
    return false;
  }
  // A month that changed meanwhile gets its next month's tables too (the
  // schedule may have missed its midnight).
  bool made = false;
  // For example, a pass that read 2024_01 and ended in 2024_02 made the tables of 01 and 02; the
  // second makes those of 02 and 03.
  for (int pass = 0; pass < 2; pass++) {
    const std::string month = MonthText(clock.Now());
    made = RunFamiliesAtOnce(logs, clock, kAllMonthlyFamilies);
    if (MonthText(clock.Now()) == month) break;
  }
  (void)logs.Close();
  return made;
}

MontablePass CreateMonthTables(dbutils::DBConn& c, std::span<const MonthlyFamily> families,
                               std::string_view monthText) {
  MontablePass pass;
  const std::string month(monthText);
  for (MonthlyFamily family : families) {
    for (const std::string& table : MonthlyTablesOfMonth(family, month)) {
      ++pass.tables;
      auto [stmt, err] = CreateMonthlyTable(MonthTablesKey(), c, family, table);
      if (!err) continue;
      // Counted before the network test, so an ended pass has failed above zero and RunPass, which
      // looks at failed alone, returns false.
      ++pass.failed;
      LogJobStatementFailure(stmt, err);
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
