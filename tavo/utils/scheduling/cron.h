// Cron: runs functions at the moments that CronExp expressions allow, on a
// timing wheel (200 ms tick) and a worker pool of its own (2..8192 workers,
// 8192 queued runs per schedule). A CronSchedule is one expression with its
// function; each run first arms the next occurrence (from now + 1.2 s), then
// calls the function on a worker, under the schedule's own group, so runs
// of one schedule never overlap. A run that the wheel hands over before its
// second writes a notice (on standard output, or where SetCronNoticeSink
// says) and waits for its due time (the same one, placed again); so each due
// second runs once, early or late.
//
// A Cron is shared (NewCron); Stop ends its wheel thread and its pool, and
// dropping the last reference stops it. Schedules hold their Cron weakly.
// Time comes from the Options' clock and ticks from its tick source, so
// tests drive both by hand.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "clock.h"
#include "cronexp.h"
#include "error.h"
#include "key.h"
#include "timeutil.h"
#include "timewheel.h"

namespace utils {

class Cron;
class MultiGroupTask;

class CronSchedule : public std::enable_shared_from_this<CronSchedule> {
  struct Passkey {};

 public:
  explicit CronSchedule(Passkey) {}

  // Ends the schedule for good: a run already waiting does nothing, and its
  // wheel entry is removed.
  void Stop();
  // The moment of the next run, to the whole second.
  Time GetNextTime() const;
  bool Terminated() const { return terminated.load(); }
  const CronExp& Exp() const { return exp; }

  // Arms the next occurrence from now + tick + d (d only when above 0).
  void insertNext(Duration d);
  // A run, on a worker of the Cron's pool.
  void onRun();

 private:
  friend class Cron;

  // Arms on c's wheel; onLoop when called on the wheel's own loop.
  void Arm(Cron& c, Duration d, bool onLoop);
  // Puts the run on c's wheel at due.
  void Place(Cron& c, const Time& due, bool onLoop);
  Key WheelId() const { return Key::Object(this, "*utils.CronSchedule"); }

  std::atomic<bool> terminated{false};
  mutable std::mutex mu_;  // cron, nextT, dueT_
  std::weak_ptr<Cron> cron;
  std::function<void()> taskfn;
  CronExp exp;
  Time nextT;
  Time dueT_;  // the wheel's due time of the armed run (nextT to the tick)
  std::function<Time()> getTimeFunc;
};

using CronSchedulePtr = std::shared_ptr<CronSchedule>;

class Cron : public std::enable_shared_from_this<Cron> {
  struct Passkey {};

 public:
  struct Options {
    Clock* clock = nullptr;               // SystemClock when none
    std::unique_ptr<TickSource> ticker;   // a real 200 ms ticker when none
  };

  static std::shared_ptr<Cron> NewCron();
  static std::shared_ptr<Cron> NewCron(Options opts);

  Cron(Passkey, Options opts);
  ~Cron();
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  // A schedule of text running fn. A text that does not parse gives its
  // error and a schedule that is never armed.
  std::pair<CronSchedulePtr, Error> AddSchedule(std::string_view text, std::function<void()> fn);
  // Ends the wheel's loop and the pool's workers: when it returns, the
  // wheel's threads have ended and no worker runs for this Cron (unless
  // called from a run of this Cron, which cannot wait for its own worker;
  // the workers then leave once the queued runs are done).
  void Stop();

  Duration Tick() const { return tw->Tick(); }
  // The clock the schedules read.
  Clock& GetClock() const { return *clock_; }
  TimeWheel& Wheel() { return *tw; }
  MultiGroupTask& Workers() { return *workers; }

 private:
  friend class CronSchedule;

  void start();
  void func_ExecTask_GroupSync(const TWTaskPtr& task);

  Clock* clock_;
  std::unique_ptr<TimeWheel> tw;
  std::shared_ptr<MultiGroupTask> workers;
  std::atomic<bool> stopped_{false};
};

// Where the early-run notices go (one line each, without its line end);
// nullptr: standard output. A program with a log sends them there. Any
// thread; set once at start-up.
void SetCronNoticeSink(void (*sink)(std::string_view line));

}  // namespace utils
