#include <mutex>
#include <utility>

#include "jobs.h"

#include <string>

#include "logger.h"

namespace tollgate {

namespace {
std::mutex& FactoryMu() {
  static std::mutex mu;
  return mu;
}
CronOptionsFactory& Factory() {
  static CronOptionsFactory f;
  return f;
}
}  // namespace

void SetCronOptionsFactory(CronOptionsFactory f) {
  std::lock_guard lk(FactoryMu());
  Factory() = std::move(f);
}

std::shared_ptr<utils::Cron> NewProcessCron() {
  CronOptionsFactory f;
  {
    std::lock_guard lk(FactoryMu());
    f = Factory();
  }
  if (!f) return utils::Cron::NewCron();
  return utils::Cron::NewCron(f());
}

void LogJobStatementFailure(std::string_view sql, const utils::Error& err) {
  utils::GlobalLogger()->WarnTypef("SQL", "SQL(%s)执行异常:%s", dbutils::MaskSqlForDiagnostics(sql),
                                   dbutils::MaskSqlErrorForDiagnostics(err.Text()));
}

}  // namespace tollgate
