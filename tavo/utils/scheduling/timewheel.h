// The scheduling unit (utils_scheduling): timing wheels (the process-wide
// one, DefaultTimeWheel, with the monitor centre it drives), cron
// expressions and the cron scheduler. Uses the units below it, up to
// concurrency, whose pools run its due tasks.
//
// TimeWheel: a hashed timing wheel of 1024 slots owned by one thread, the
// loop (Start). Tasks run once at a time, repeatedly after an interval, or
// on a grid of whole seconds. Every change to the slots travels as a command
// to the loop, and a caller's add/remove returns once the loop has carried
// it out; the slots need no lock. On each tick the loop advances one slot
// and hands every due task to the execution callback, which runs it
// elsewhere (by default on a new thread). A task runs on the tick its due
// time, rounded down to whole ticks and at least one tick ahead, falls on:
// up to one tick early, never late unless ticks were dropped.
//
// Any thread may add, remove, Stop and WaitFor; code running on the loop
// (execution callbacks, aftercalls) must not, as it would wait for itself.
//
// Time comes from an injectable Clock and ticks from an injectable
// TickSource, so tests drive both by hand (ManualClock, ManualTicker).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "clock.h"
#include "dlinklist.h"
#include "key.h"
#include "thread.h"
#include "timeutil.h"

namespace utils {

// Calls fire once per tick from any thread. A tick that comes while the
// previous one is still undelivered is dropped by the receiver.
class TickSource {
 public:
  virtual ~TickSource() = default;
  virtual void Start(std::function<void()> fire) = 0;
  // No fire call runs or begins once Stop has returned.
  virtual void Stop() = 0;
};

// Ticks every period of steady time on a thread of its own ("tw-ticker"),
// which has ended when Stop returns (unless Stop is called by a tick).
class IntervalTicker final : public TickSource {
 public:
  explicit IntervalTicker(Duration period);
  ~IntervalTicker() override;
  void Start(std::function<void()> fire) override;
  void Stop() override;

 private:
  struct State;
  Duration period_;
  std::shared_ptr<State> st_;
  std::mutex threadMu_;
  std::thread thread_;
};

// Ticks when the test says so.
class ManualTicker final : public TickSource {
 public:
  void Start(std::function<void()> fire) override;
  void Stop() override;
  void Tick();

 private:
  std::mutex mu_;
  std::function<void()> fire_;
};

class TimeWheel;

// One task of a wheel.
class TWTaskRec {
 public:
  using OnceFunc = std::function<void()>;
  using RepeatFunc = std::function<bool()>;  // false ends the repetition

  uint32_t handle = 0;
  Key id;
  int64_t n = 0;  // full turns still to pass over the task's slot
  std::variant<std::monostate, OnceFunc, RepeatFunc> cb;
  std::function<void()> aftercall;  // re-arming step of a repeating task
  int64_t info_idx = 0;             // the slot the task was last put in
  std::atomic<int> breakflag{0};    // 1 once the callback returned false

  // Runs the callback once unless it has answered false before; guarded by
  // the failure guard while CatchWorkerPanics is on.
  void DoTask();
  // The id in its default text form.
  std::string String() const { return id.String(); }
};

using TWTaskPtr = std::shared_ptr<TWTaskRec>;
using ExecTaskFunc = std::function<void(const TWTaskPtr&)>;

// The default execution callback: DoTask on a new thread.
void Func_ExecTask_ASync(const TWTaskPtr& task);

class TimeWheel {
 public:
  static constexpr uint16_t kSlotNum = 1024;

  struct Options {
    Clock* clock = nullptr;               // SystemClock when none
    std::unique_ptr<TickSource> ticker;   // IntervalTicker(tick) when none
  };

  // A tick of 0 or less becomes 100 ms. The tick source starts at once; the
  // loop does not.
  explicit TimeWheel(Duration rollt);
  TimeWheel(Duration rollt, Options opts);
  ~TimeWheel();
  TimeWheel(const TimeWheel&) = delete;
  TimeWheel& operator=(const TimeWheel&) = delete;

  // Replaces the execution callback (call before Start).
  void ConfigExecTaskFunc(ExecTaskFunc cb);
  // Runs the loop on the calling thread until Stop. Not restartable; after
  // Stop it returns at once. A thread of the caller's that will call Start
  // must do so before the wheel is destroyed: prefer StartOnThread.
  void Start();
  // Runs Start on a thread of the wheel's own, named name; Stop and the
  // destructor wait for that thread to end, also when it has not got going.
  void StartOnThread(std::string name);
  // Ends the loop; tasks still in the slots are dropped without running.
  // Before the loop has begun it returns at once, and the loop never runs.
  // Returns once the loop has ended when it runs on the wheel's own thread.
  void Stop();
  // Waits until the loop has ended (at once when none runs).
  void WaitFor();

  // Each add returns the new handle, or 0 when refused (then nothing is
  // sent). Refusals and late due times are reported as ordinary lines
  // (ordinary_lines.h).
  uint32_t AddTaskNextTime(const Key& id, TWTaskRec::OnceFunc cb, const Time& t);
  // Refused when interval < tick.
  uint32_t AddTaskInterval(const Key& id, TWTaskRec::RepeatFunc cb, Duration interval,
                           const Time& start);
  // First due one tick plus after from now; refused when interval < tick.
  uint32_t AddTaskAfterInterval(const Key& id, Duration after, Duration interval,
                                TWTaskRec::RepeatFunc cb);
  // Every 24 h from t; never refused.
  uint32_t AddTaskEveryDayTime(const Key& id, TWTaskRec::RepeatFunc cb, const Time& t);
  // On the grid of whole multiples of interval since the Unix epoch;
  // refused when interval < 1 s or < tick.
  uint32_t AddTaskFixedInterval(const Key& id, Duration interval, TWTaskRec::RepeatFunc cb);

  // For code running on the loop (execution callbacks, aftercalls), which
  // must not send commands to its own wheel: inserts a one-shot task at
  // once, as AddTaskNextTime does, and returns its handle.
  uint32_t AddTaskNextTimeOnLoop(const Key& id, TWTaskRec::OnceFunc cb, const Time& t);

  // Removes every task with this id.
  void RemoveByID(const Key& id);
  void RemoveByHandle(uint32_t handle);
  // Returns once the removal is done.
  void RemoveByHandleAndWait(uint32_t handle);

  Duration Tick() const { return rollt_; }
  bool Active() const { return activeflag_.load() == 1; }
  // Ticks the loop has finished scanning (for tests driving ticks).
  uint64_t TicksDone() const;
  // Waits until TicksDone() >= n; false on timeout.
  bool WaitTicksDone(uint64_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct Command;

  // Hands the command to the loop and waits until it is carried out; false
  // when the loop has ended.
  bool Send(Command& c);
  uint32_t SendRepeating(int code, const Key& id, TWTaskRec::RepeatFunc cb, Duration interval,
                         std::variant<Time, Duration> start);
  // Writes the refusal and answers true when interval is under the tick.
  bool RefuseShortInterval(Duration interval) const;
  static TWTaskPtr NewTask(uint32_t handle, const Key& id);
  void OnTick();
  // Waits for the next whole second of the clock; Stop cuts it short on
  // the system clock.
  void WaitFirstSecond();
  void Execute(Command& c);
  void Scan();
  void RunDue(const TWTaskPtr& task);
  void InsertTask(const TWTaskPtr& task, Time due);
  void RemoveWhere(const std::function<bool(const TWTaskRec&)>& match);
  void DropAll();
  Time ClockNow() const;
  Time GridAfter(const Time& x, Duration interval) const;

  Clock* clock_;
  const Duration rollt_;
  std::unique_ptr<TickSource> ticker_;
  std::atomic<uint32_t> handlecnt_{0};
  uint16_t slotIdx_ = 0;
  std::vector<std::unique_ptr<DLinklist<TWTaskPtr>>> slots_;
  std::atomic<uint8_t> activeflag_{0};
  ExecTaskFunc exec_task_cb_;
  WaitGroup cw_;

  mutable std::mutex mu_;
  std::condition_variable loopCv_;
  std::condition_variable doneCv_;  // ticks done, loop ended
  std::deque<Command*> cmds_;
  bool tickPending_ = false;
  bool started_ = false;    // Start has begun the loop
  bool stopAsked_ = false;  // cuts the wait for the first whole second short
  bool ended_ = false;      // the loop has ended, or was stopped before it began
  uint64_t ticksDone_ = 0;
  std::thread loopThread_;  // of StartOnThread
};

// Makes a wheel with the system clock and a real ticker.
std::unique_ptr<TimeWheel> NewTW(Duration rollt);

// The slot and remaining turns of a task due at next (see the wheel's
// insertion rule). next before now, a slot below 0, or a tick or slot count
// of 0 or less are unhandled failures (Panic).
std::pair<int64_t, int64_t> CalcuTWSlot(int64_t slotIdx, int64_t slotNum, const Time& now,
                                        const Time& next, Duration rollt);

// The first point of the grid start + k*interval (k >= 1) at or after now.
// An interval of 0 or less has no grid: now is returned.
Time NextTime(const Time& start, const Time& now, Duration interval);

// Waits until the next whole second of the clock.
void WaitForStartOfNextSecond();
void WaitForStartOfNextSecond(Clock& clock);

}  // namespace utils
