/*
 * Keeps one process-wide timing wheel behind an atomic pointer and hands its due tasks to the
 * worker pool. The scheduling helpers reach it through Wheel(), which makes it on demand, so
 * callers need no set-up step. The pointer is published before the loop thread starts; commands
 * sent in between wait in the wheel's queue.
 */
#include "default_timewheel.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "error.h"
#include "fmt.h"
#include "multigrouptask.h"
#include "ordinary_lines.h"
#include "thread.h"
#include "time_routines.h"

namespace utils {

namespace {

std::atomic<TimeWheel*> g_defaultTW{nullptr};
std::once_flag g_defaultTWOnce;

TimeWheel& Wheel() {
  checkDefaultTimeWheel();
  return *g_defaultTW.load(std::memory_order_acquire);
}

}  // namespace

TimeWheel* DefaultTimeWheel() { return g_defaultTW.load(std::memory_order_acquire); }

bool checkDefaultTimeWheel() {
  if (g_defaultTW.load(std::memory_order_acquire)) return false;
  bool made = false;
  // Callers that lose the race wait here until the wheel exists, however
  // long making it takes.
  std::call_once(g_defaultTWOnce, [&] {
    // The zero duration makes the constructor fall back to its 100 ms tick.
    auto* w = new TimeWheel(Duration());  // never destroyed: detached threads use it
    // Must come before the store and the thread start: the loop reads the callback without a lock.
    w->ConfigExecTaskFunc(Func_ExecTask_GroupSync);
    g_defaultTW.store(w, std::memory_order_release);
    StartThread("DefaultTimeWheel", [w] { w->Start(); });
    made = true;
  });
  return made;
}

void Func_ExecTask_GroupSync(const TWTaskPtr& task) {
  MultiGroupTask* pool = DefaultWorkers();
  if (!pool) throw Panic("DefaultWorkers创建失败!!!");
  // The captured pointer keeps the task alive until its run, even if it is removed from the wheel
  // meanwhile.
  Error err = pool->PostTaskFunc(task->id, [task] { task->DoTask(); });
  if (err) {
    // Only this run is lost: a repeating task is still put back by its aftercall.
    WriteOrdinaryLine(Sprintf("[%s]投递异步任务到组[%p]出现异常:%s, 任务未被执行!\n", NowString(), task->id,
                              err.Text()));
  }
}

bool AddTaskAfterInterval(const Key& id, Duration after, Duration interval,
                          std::function<bool()> cb) {
  Wheel().AddTaskAfterInterval(id, after, interval, std::move(cb));
  return true;
}

bool AddTaskFxiedInterval(const Key& id, Duration interval, std::function<bool()> cb) {
  Wheel().AddTaskFixedInterval(id, interval, std::move(cb));
  return true;
}

void AfterExecute(const Key& id, Duration delay, std::function<void()> fn) {
  TimeWheel& w = Wheel();
  // The due time is fixed before the command is queued, so time spent waiting for the loop counts
  // towards the delay.
  w.AddTaskNextTime(id, std::move(fn), Now().Add(delay));
}

MonitorCenter& DefaultMonitorCenter() {
  static auto* mc = new MonitorCenter(
      [](const Key& id, Duration after, Duration interval, std::function<bool()> run) {
        AddTaskAfterInterval(id, after, interval, std::move(run));
      },
      SystemClock::Instance());
  return *mc;
}

}  // namespace utils
