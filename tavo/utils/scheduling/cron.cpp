#include "cron.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "fmt.h"
#include "multigrouptask.h"
#include "ordinary_lines.h"
#include "thread.h"
#include "time_routines.h"

namespace utils {

namespace {

constexpr Duration kCronTick{int64_t{200} * 1000000};

void WriteTo(FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

std::atomic<void (*)(std::string_view)> noticeSink{nullptr};

void Notice(const std::string& line) {
  if (auto* sink = noticeSink.load()) {
    sink(line);
  } else {
    WriteTo(stdout, line + "\n");
  }
}

// The Cron whose run the calling thread is carrying out (a worker cannot
// wait for its own pool to stop).
thread_local const Cron* tls_running_cron = nullptr;

struct RunningCron {
  explicit RunningCron(const Cron* c) : prev(tls_running_cron) { tls_running_cron = c; }
  ~RunningCron() { tls_running_cron = prev; }
  const Cron* prev;
};

// The wheel callback of a schedule; the execution callback finds the
// schedule through it when a run has to be re-armed on the loop.
struct ScheduleRun {
  CronSchedulePtr schedule;
  void operator()() const { schedule->onRun(); }
};

}  // namespace

// ---- schedule ----

Time CronSchedule::GetNextTime() const {
  std::lock_guard lk(mu_);
  return nextT;
}

void SetCronNoticeSink(void (*sink)(std::string_view line)) { noticeSink.store(sink); }

void CronSchedule::Stop() {
  terminated.store(true);
  std::shared_ptr<Cron> c;
  {
    std::lock_guard lk(mu_);
    c = cron.lock();
    cron.reset();
  }
  if (c) c->tw->RemoveByID(WheelId());
}

void CronSchedule::insertNext(Duration d) {
  std::shared_ptr<Cron> c;
  {
    std::lock_guard lk(mu_);
    c = cron.lock();
  }
  if (c) Arm(*c, d, false);
}

void CronSchedule::Arm(Cron& c, Duration d, bool onLoop) {
  if (terminated.load()) return;
  const Duration tick = c.Tick();
  Time base = getTimeFunc().Add(tick);
  if (d > Duration()) base = base.Add(d);
  const Time due = exp.GetNextTime(base).Truncate(tick);
  {
    std::lock_guard lk(mu_);
    nextT = due.Truncate(Second);
    dueT_ = due;
  }
  Place(c, due, onLoop);
}

void CronSchedule::Place(Cron& c, const Time& due, bool onLoop) {
  ScheduleRun run{shared_from_this()};
  if (onLoop) {
    c.tw->AddTaskNextTimeOnLoop(WheelId(), run, due);
  } else {
    c.tw->AddTaskNextTime(WheelId(), run, due);
  }
}

void CronSchedule::onRun() {
  if (terminated.load()) return;
  std::shared_ptr<Cron> c;
  {
    std::lock_guard lk(mu_);
    c = cron.lock();
  }
  const Time now = getTimeFunc();
  Time next, due;
  {
    std::lock_guard lk(mu_);
    next = nextT;
    due = dueT_;
  }
  if (now.Before(next)) {
    // Handed over before its second: the wheel runs a task up to two ticks
    // early, and a stepped or slewed wall clock moves against its ticks.
    // The same due time is placed again (a tick from now at the least), not
    // one worked out anew from a later look at the clock, which could pass
    // over it: the second runs once, neither skipped nor twice.
    if (c) Place(*c, now.Add(c->Tick()).After(due) ? now.Add(c->Tick()) : due, false);
    Notice(Sprintf("before task time, ignore, now:%s, next:%s", DateTimeString3(now), DateTimeString3(next)));
    return;
  }
  if (c) Arm(*c, Second, false);
  c.reset();
  if (taskfn) taskfn();
}

// ---- cron ----

std::shared_ptr<Cron> Cron::NewCron() { return NewCron(Options{}); }

std::shared_ptr<Cron> Cron::NewCron(Options opts) {
  auto c = std::make_shared<Cron>(Passkey{}, std::move(opts));
  c->start();
  return c;
}

Cron::Cron(Passkey, Options opts) : clock_(opts.clock ? opts.clock : &SystemClock::Instance()) {
  TimeWheel::Options wo;
  wo.clock = clock_;
  wo.ticker = std::move(opts.ticker);
  tw = std::make_unique<TimeWheel>(kCronTick, std::move(wo));
  workers = MultiGroupTask::NewMultiGroupTask();
  workers->ConfigMinWork(2).ConfigMaxWork(8192).ConfigChannelMaxQueueSize(8192);
  tw->ConfigExecTaskFunc([this](const TWTaskPtr& task) { func_ExecTask_GroupSync(task); });
}

Cron::~Cron() { Stop(); }

void Cron::start() {
  workers->Start();
  tw->StartOnThread("cron-tw");
}

void Cron::Stop() {
  if (stopped_.exchange(true)) return;
  tw->Stop();  // the loop's and the ticker's threads have ended
  tw->WaitFor();
  if (tls_running_cron == this) {
    workers->Terminate();  // the workers leave once the queues are drained
  } else {
    workers->Stop();
  }
}

void Cron::func_ExecTask_GroupSync(const TWTaskPtr& task) {
  Error err = workers->PostTaskFunc(task->id, [this, task] {
    RunningCron running(this);
    task->DoTask();
  });
  if (!err) return;
  WriteOrdinaryLine(Sprintf("[%s]投递异步任务到组[%p]出现异常:%s, 任务未被执行!\n", NowString(*clock_),
                            task->id, err.Text()));
  // A schedule re-arms only when it runs: arm the next occurrence here, on
  // the loop, so one refused post does not end it.
  if (auto* once = std::get_if<TWTaskRec::OnceFunc>(&task->cb)) {
    if (auto* run = once->target<ScheduleRun>()) run->schedule->Arm(*this, Second, true);
  }
}

std::pair<CronSchedulePtr, Error> Cron::AddSchedule(std::string_view text, std::function<void()> fn) {
  auto s = std::make_shared<CronSchedule>(CronSchedule::Passkey{});
  s->cron = weak_from_this();
  s->taskfn = std::move(fn);
  Clock* clk = clock_;
  s->getTimeFunc = [clk] { return Now(*clk); };
  Error err = s->exp.ParseText(text);
  if (!err) s->Arm(*this, Second, false);
  return {s, err};
}

}  // namespace utils
