// The job schedule: thirteen starters, each with a Cron of its own whose
// runs start on tasks of their own, and the frame the runs share.
#include <mutex>
#include <tuple>
#include <utility>

#include "logger.h"
#include "panic_guard.h"
#include "thread.h"
#include "db_reach.h"
#include "jobs.h"

namespace tollgate {
namespace {

std::mutex& CronsMu() {
  static std::mutex mu;
  return mu;
}
// Never destroyed: the schedules live as long as the process.
std::vector<std::shared_ptr<utils::Cron>>& Crons() {
  static auto* crons = new std::vector<std::shared_ptr<utils::Cron>>;
  return *crons;
}

// The runs of job schedules started and not yet ended.
utils::WaitGroup& Runs() {
  static auto* runs = new utils::WaitGroup;
  return *runs;
}

// Starts run on a task of its own, counted in Runs() until it ends.
void StartCountedRun(const PlainWork& run, const utils::Clock* clock) {
  Runs().Add();
  try {
    utils::GoFunc2([run, clock] {
      struct End {
        ~End() { Runs().Done(); }
      } end;
      run(*clock);
    });
  } catch (...) {
    Runs().Done();
    throw;
  }
}

// The Cron of a new schedule (kept for the process), or null after a parse
// error.
std::shared_ptr<utils::Cron> StartCron(std::string_view exp, PlainWork run, utils::CronSchedulePtr& sched,
                                       utils::Error& err) {
  auto cron = NewProcessCron();
  utils::Clock* clock = &cron->GetClock();
  std::tie(sched, err) = cron->AddSchedule(RewriteJobExpression(exp), [run = std::move(run), clock] {
    // Each run on a task of its own: the schedule's group is never held.
    StartCountedRun(run, clock);
  });
  if (err) {
    cron->Stop();
    return nullptr;
  }
  std::lock_guard lk(CronsMu());
  Crons().push_back(cron);
  return cron;
}

}  // namespace

std::string RewriteJobExpression(std::string_view exp) {
  std::string out;
  int field = 0;
  size_t i = 0;
  while (i <= exp.size()) {
    size_t j = exp.find(' ', i);
    if (j == std::string_view::npos) j = exp.size();
    std::string_view piece = exp.substr(i, j - i);
    if (!piece.empty()) {
      if (field < 3 && piece.starts_with("*/")) {
        out += "0";
        out += piece.substr(1);
      } else {
        out += piece;
      }
      field++;
    }
    if (j < exp.size()) out += ' ';
    i = j + 1;
  }
  return out;
}

void RunJobFrame(const FrameWork& work, const utils::Clock& clock) {
  try {
    JobDAO logs;
    logs.datasourceid = "logs";
    if (auto err = PrepareReachableDBConn(logs)) {
      utils::GlobalLogger()->ErrTypef("DB", "重载数据库配置时出现了异常：%s", err.Text());
    } else {
      work(logs, clock);
    }
    (void)logs.Close();
  } catch (...) {
    utils::PanicHandler();
  }
}

void RunGuardedWork(const PlainWork& work, const utils::Clock& clock) {
  try {
    work(clock);
  } catch (...) {
    utils::PanicHandler();
  }
}

std::pair<utils::CronSchedulePtr, utils::Error> StartJobSchedule(std::string_view exp, PlainWork run) {
  utils::CronSchedulePtr sched;
  utils::Error err;
  StartCron(exp, std::move(run), sched, err);
  return {sched, err};
}

void JobRunBegins() { Runs().Add(); }
void JobRunEnds() { Runs().Done(); }

int64_t WaitJobRuns(utils::Duration limit) {
  (void)Runs().WaitFor(limit.ToChrono());
  return Runs().Count();
}

std::vector<std::shared_ptr<utils::Cron>> JobCrons() {
  std::lock_guard lk(CronsMu());
  return Crons();
}

void StopJobCrons() {
  std::vector<std::shared_ptr<utils::Cron>> crons;
  {
    std::lock_guard lk(CronsMu());
    crons.swap(Crons());
  }
  for (auto& c : crons) c->Stop();
}

void StartJob(std::string_view exp, PlainWork run) {
  utils::CronSchedulePtr sched;
  utils::Error err;
  if (!StartCron(exp, std::move(run), sched, err)) {
    utils::GlobalLogger()->ErrTypef("cron", "%s:%s", std::string(exp), err.Text());
  }
}

PlainWork InFrame(FrameWork work) {
  return [work = std::move(work)](const utils::Clock& clock) { RunJobFrame(work, clock); };
}
PlainWork Guarded(PlainWork work) {
  return [work = std::move(work)](const utils::Clock& clock) { RunGuardedWork(work, clock); };
}

}  // namespace tollgate
