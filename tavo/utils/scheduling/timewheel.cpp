/*
 * Runs timed callbacks from a ring of slots that moves on by one slot per tick. Other threads do
 * not touch the slots: they queue a Command that lives on their own stack and wait until the loop
 * has finished it, so the slots need no lock and mu_ guards just the queue, the tick flag and the
 * loop's state. The loop carries out commands and scans one slot per tick; a due task goes to the
 * execution callback, and its aftercall, if it has one, puts it back. A wheel runs once and cannot
 * be restarted after Stop.
 */
#include "timewheel.h"

#include <cstdio>
#include <exception>
#include <thread>

#include "error.h"
#include "fmt.h"
#include "ordinary_lines.h"
#include "panic_guard.h"
#include "thread.h"
#include "time_routines.h"

namespace utils {

namespace {

void WriteTo(FILE* f, const std::string& s) {
  if (f == stderr) {
    WriteOrdinaryLine(s);
    return;
  }
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

constexpr Duration kDefaultTick{int64_t{100} * 1000000};

// A named, guarded thread that its owner joins.
std::thread StartOwnThread(std::string name, std::function<void()> fn) {
  return std::thread([name = std::move(name), fn = std::move(fn)] {
    SetCurrentThreadName(name);
    Guarded(fn, name);
  });
}

// A thread object that was never started or has been moved from is not joinable, so a repeated
// Stop passes straight through.
void JoinUnlessSelf(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();  // a thread cannot wait for itself; it is on its way out
  } else {
    t.join();
  }
}

}  // namespace

// ---- tick sources ----

struct IntervalTicker::State {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::function<void()> fire;
};

// A period of 0 or less becomes 100 ms; with a step of 0 the loop that skips missed ticks would
// never end.
IntervalTicker::IntervalTicker(Duration period)
    : period_(period > Duration() ? period : kDefaultTick), st_(std::make_shared<State>()) {}

IntervalTicker::~IntervalTicker() { Stop(); }

void IntervalTicker::Start(std::function<void()> fire) {
  {
    std::lock_guard lk(st_->mu);
    st_->fire = std::move(fire);
  }
  auto period = period_.ToChrono();
  std::lock_guard lk(threadMu_);
  // The thread captures the shared state and not this, so what it uses does not depend on the
  // lifetime of the ticker object.
  thread_ = StartOwnThread("tw-ticker", [st = st_, period] {
    using SC = std::chrono::steady_clock;
    auto next = SC::now() + period;
    std::unique_lock lk(st->mu);
    while (!st->stopped) {
      if (st->cv.wait_until(lk, next, [&] { return st->stopped; })) break;
      // Called under the lock, so no tick is delivered once Stop returns.
      if (st->fire) st->fire();
      // Counted from the planned moment, not from the wake-up, so small delays do not add up. With
      // a 100 ms period, a tick planned for 200 but delivered at 350 moves next to 300 and then,
      // as that has passed, to 400.
      next += period;
      auto now = SC::now();
      while (next <= now) next += period;  // a late ticker drops ticks
    }
  });
}

void IntervalTicker::Stop() {
  {
    std::lock_guard lk(st_->mu);
    st_->stopped = true;
    st_->fire = nullptr;
    st_->cv.notify_all();
  }
  std::thread t;
  {
    std::lock_guard lk(threadMu_);
    // Taken out under the lock so that just one of several concurrent Stop calls joins the thread.
    // The join itself runs with no lock held, because the ticker thread needs st_->mu to see
    // stopped.
    t = std::move(thread_);
  }
  JoinUnlessSelf(t);
}

void ManualTicker::Start(std::function<void()> fire) {
  std::lock_guard lk(mu_);
  fire_ = std::move(fire);
}

void ManualTicker::Stop() {
  std::lock_guard lk(mu_);
  fire_ = nullptr;
}

// Runs the callback on the caller's thread with mu_ held, so a Stop from another thread returns
// only after a running tick is over.
void ManualTicker::Tick() {
  std::lock_guard lk(mu_);
  if (fire_) fire_();
}

// ---- tasks ----

void TWTaskRec::DoTask() {
  // The flag is set by a repeating callback that returned false. That may happen after the loop
  // has already put the task back; the extra run then ends here, and aftercall does not insert the
  // task again.
  if (breakflag.load() == 1) return;
  auto run = [this] {
    if (auto* once = std::get_if<OnceFunc>(&cb)) {
      if (*once) (*once)();
    } else if (auto* rep = std::get_if<RepeatFunc>(&cb)) {
      if (*rep && !(*rep)()) breakflag.store(1);
    }
  };
  // A caught exception leaves breakflag alone, so a repeating task that throws stays on the wheel.
  // Without catching, the exception goes on to whoever called DoTask.
  if (CatchWorkerPanics.load()) {
    try {
      run();
    } catch (...) {
      PanicHandler();
    }
  } else {
    run();
  }
}

void Func_ExecTask_ASync(const TWTaskPtr& task) {
  // The copied pointer keeps the task alive for the run, even once the wheel has let go of it.
  GoFunc2([task] { task->DoTask(); });
}

// ---- routines ----

std::pair<int64_t, int64_t> CalcuTWSlot(int64_t slotIdx, int64_t slotNum, const Time& now,
                                        const Time& next, Duration rollt) {
  if (now.After(next)) throw Panic::Format("next_t(%s) must after now time(%s)", next.String(), now.String());
  auto fail = [&](int64_t idx) {
    return Panic::Format("idx:%d, n:%d, now:%s, next_t:%s, roll_t:%s", idx, 0,
                         now.Format(kDateTimeLayout), next.Format(kDateTimeLayout), rollt.String());
  };
  if (rollt <= Duration() || slotNum <= 0) throw fail(slotIdx);
  // Whole ticks, rounded down, so a task can come due up to one tick early.
  int64_t t = next.Sub(now) / rollt;
  // The current slot has been scanned already: a distance of 0 would land there and wait a full
  // turn.
  if (t < 1) t = 1;
  // Example with slot 58 of 60, a 100 ms tick and a task 12.5 s ahead: t is 125, the slot (58 +
  // 125) % 60 = 3, and the turns to let pass 124 / 60 = 2. Slot 3 is reached after 5, 65 and 125
  // ticks, and the third visit runs the task.
  int64_t idx = (slotIdx + t) % slotNum;
  if (idx < 0) throw fail(idx);
  // The 1 is taken off because a distance of exactly slotNum ticks is met on the first visit: for
  // 60 of 60 slots, 59 / 60 gives 0 turns, while 60 / 60 would run it a turn late.
  return {idx, (t - 1) / slotNum};
}

// The first moment of the grid start + k * interval that is not before now. With start 10:00 and
// 10 minutes, 10:25 gives 10:30 and 10:20 gives 10:20 itself; only now equal to start moves on a
// full interval.
Time NextTime(const Time& start, const Time& now, Duration interval) {
  if (interval <= Duration()) return now;
  Duration d = now.Sub(start);
  if (d == Duration()) return start.Add(interval);
  int64_t q = d / interval;
  Time t = start.Add(interval * q);
  if ((d - interval * q) > Duration()) t = t.Add(interval);
  return t;
}

void WaitForStartOfNextSecond(Clock& clock) {
  for (;;) {
    Time now = Now(clock);
    Time next = FixintervalOffsetTime(now, Second, 1);
    Duration d = next.Sub(now);
    if (d > Duration()) {
      clock.SleepFor(d.ToChrono());
      return;
    }
  }
}

void WaitForStartOfNextSecond() { WaitForStartOfNextSecond(SystemClock::Instance()); }

// ---- the wheel ----

struct TimeWheel::Command {
  enum Code { kStop = -1, kOnce = 0, kInterval = 1, kFixed = 2, kRemoveID = 10, kRemoveHandle = 11 };
  Code code = kStop;
  uint32_t handle = 0;
  Key id;
  TWTaskRec::OnceFunc once;
  TWTaskRec::RepeatFunc repeat;
  Time due;
  Duration interval;
  // A Time is the start moment of the series, a Duration a delay counted from when the loop takes
  // the command.
  std::variant<Time, Duration> start;
  // Points to the stack of RemoveByHandleAndWait; Execute counts it down after the removal.
  WaitGroup* wg = nullptr;
  // 0 pending, 1 carried out, 2 dropped (the loop ended). Set under the
  // wheel's mutex as the loop's last touch of a command whose sender is not
  // asleep, since the sender may return at once.
  std::atomic<int> state{0};
  bool sleeping = false;  // guarded by the wheel's mutex
  std::condition_variable cv;

  // Under the wheel's mutex.
  void Finish(int result) {
    // Copied before the store: after it, a sender that is still polling may have left Send, and
    // the command with it.
    bool wake = sleeping;
    state.store(result, std::memory_order_release);
    if (wake) cv.notify_one();  // the sleeper needs the mutex to return
  }
};

TimeWheel::TimeWheel(Duration rollt) : TimeWheel(rollt, Options{}) {}

TimeWheel::TimeWheel(Duration rollt, Options opts)
    : clock_(opts.clock ? opts.clock : &SystemClock::Instance()),
      rollt_(rollt > Duration() ? rollt : kDefaultTick),
      ticker_(opts.ticker ? std::move(opts.ticker) : std::make_unique<IntervalTicker>(rollt_)),
      exec_task_cb_(Func_ExecTask_ASync) {
  slots_.reserve(kSlotNum);
  for (int i = 0; i < kSlotNum; i++) slots_.push_back(std::make_unique<DLinklist<TWTaskPtr>>());
  // Ticks arrive from here on, before any loop runs; until then they merge into the single pending
  // one.
  ticker_->Start([this] { OnTick(); });
}

TimeWheel::~TimeWheel() {
  Stop();
  // Covers a loop that was run by calling Start on a thread the wheel does not own, which Stop
  // cannot join.
  cw_.Wait();
  ticker_->Stop();
  DropAll();
}

std::unique_ptr<TimeWheel> NewTW(Duration rollt) { return std::make_unique<TimeWheel>(rollt); }

// Takes no lock although RunDue reads the callback on the loop, so call it before Start. An empty
// callback means Func_ExecTask_ASync.
void TimeWheel::ConfigExecTaskFunc(ExecTaskFunc cb) { exec_task_cb_ = std::move(cb); }

Time TimeWheel::ClockNow() const { return Now(*clock_); }

Time TimeWheel::GridAfter(const Time& x, Duration interval) const {
  return FixintervalOffsetTime(x, interval, 1);
}

void TimeWheel::OnTick() {
  std::lock_guard lk(mu_);
  tickPending_ = true;  // at most one undelivered tick
  loopCv_.notify_one();
}

// Runs the loop on the calling thread until a stop command or an exception ends it. A second call,
// or one after Stop, returns at once.
void TimeWheel::Start() {
  {
    std::lock_guard lk(mu_);
    if (started_ || ended_) return;
    started_ = true;
    activeflag_.store(1);
    cw_.Add(1);
  }
  // A destructor does the clean-up so that it also happens when a command or a due task throws.
  struct Exit {
    TimeWheel* w;
    ~Exit() {
      w->ticker_->Stop();
      w->DropAll();
      w->activeflag_.store(0);
      {
        std::lock_guard lk(w->mu_);
        // Set in the same locked section that empties the queue: a later Send sees ended_ and
        // refuses, so no sender is left waiting for a loop that is gone.
        w->ended_ = true;
        // A queued stop has got what it asked for; the senders of other commands learn that theirs
        // were dropped.
        for (Command* c : w->cmds_) c->Finish(c->code == Command::kStop ? 1 : 2);
        w->cmds_.clear();
        w->doneCv_.notify_all();
      }
      // Last, because the destructor waits for it and may then tear down the members used above.
      w->cw_.Done();
    }
  } exit{this};

  WaitFirstSecond();
  for (;;) {
    Command* c = nullptr;
    {
      std::unique_lock lk(mu_);
      loopCv_.wait(lk, [&] { return !cmds_.empty() || tickPending_; });
      // Commands go before a pending tick. Ticks that come while the loop is busy merge into one,
      // so a slow loop makes tasks late and does not scan several slots to catch up.
      if (!cmds_.empty()) {
        c = cmds_.front();
        cmds_.pop_front();
      } else {
        tickPending_ = false;
      }
    }
    if (c) {
      auto finish = [&] {
        std::lock_guard lk(mu_);
        c->Finish(1);
      };
      if (c->code == Command::kStop) {
        finish();
        return;
      }
      try {
        Execute(*c);
      } catch (...) {
        // The command has already left the queue, so Exit would not find it and its sender would
        // wait forever.
        finish();
        throw;
      }
      finish();
    } else {
      Scan();
      {
        std::lock_guard lk(mu_);
        // Counted after the scan: WaitTicksDone then knows that the tick's due tasks were handed
        // over, though not that their runs have ended.
        ticksDone_++;
      }
      doneCv_.notify_all();
    }
  }
}

// Blocks until the loop has finished or dropped c, which is why c may live on the caller's stack.
// Not for use on the loop thread, which would wait for itself. False means the command was not
// carried out.
bool TimeWheel::Send(Command& c) {
  {
    std::lock_guard lk(mu_);
    if (ended_) return false;
    cmds_.push_back(&c);
  }
  loopCv_.notify_one();
  // The loop carries a command out within microseconds when it is not
  // busy: look a few times before going to sleep (saves it a wake-up call).
  for (int i = 0; i < 50 && c.state.load(std::memory_order_acquire) == 0; i++) {
    std::this_thread::yield();
  }
  if (c.state.load(std::memory_order_acquire) == 0) {
    std::unique_lock lk(mu_);
    // Set under the same mutex that Finish runs under, so either Finish sees the sleeper and
    // notifies it, or the state is already set when the wait first checks it.
    c.sleeping = true;
    c.cv.wait(lk, [&] { return c.state.load(std::memory_order_relaxed) != 0; });
  }
  return c.state.load(std::memory_order_acquire) == 1;
}

void TimeWheel::WaitFirstSecond() {
  if (clock_ != &SystemClock::Instance()) {
    WaitForStartOfNextSecond(*clock_);  // a test clock can only sleep
    return;
  }
  for (;;) {
    Time now = ClockNow();
    Duration d = FixintervalOffsetTime(now, Second, 1).Sub(now);
    if (d <= Duration()) continue;
    std::unique_lock lk(mu_);
    // Stop cuts this wait short. A new command wakes it too but stays queued, since the predicate
    // looks at stopAsked_ alone.
    loopCv_.wait_for(lk, d.ToChrono(), [&] { return stopAsked_; });
    return;
  }
}

void TimeWheel::StartOnThread(std::string name) {
  std::lock_guard lk(mu_);
  // The joinable check covers the gap in which the thread exists but its Start has not yet set
  // started_.
  if (started_ || ended_ || loopThread_.joinable()) return;
  loopThread_ = StartOwnThread(std::move(name), [this] { Start(); });
}

void TimeWheel::Stop() {
  bool running, neverRan = false;
  {
    std::lock_guard lk(mu_);
    stopAsked_ = true;
    running = started_ && !ended_;
    // Marking the wheel as ended makes a later Start return at once and a later Send refuse.
    if (!started_ && !ended_) {
      // No loop yet: none will run, and waiting senders get their refusal.
      ended_ = neverRan = true;
      for (Command* c : cmds_) c->Finish(2);
      cmds_.clear();
      doneCv_.notify_all();
    }
    loopCv_.notify_all();
  }
  if (neverRan) ticker_->Stop();
  if (running) {
    Command c;
    c.code = Command::kStop;
    // Another Stop may get there first; then Send refuses or Exit finishes this command, so the
    // call returns either way.
    Send(c);
  }
  std::thread t;
  {
    std::lock_guard lk(mu_);
    // Moved out under the lock so that one caller joins; the join is done without it because the
    // ending loop still needs mu_.
    t = std::move(loopThread_);
  }
  JoinUnlessSelf(t);
}

void TimeWheel::WaitFor() { cw_.Wait(); }

uint64_t TimeWheel::TicksDone() const {
  std::lock_guard lk(mu_);
  return ticksDone_;
}

bool TimeWheel::WaitTicksDone(uint64_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // The end of the loop also ends the wait, hence the second comparison: the result is true only
  // if n ticks were really done.
  return doneCv_.wait_for(lk, timeout, [&] { return ticksDone_ >= n || ended_; }) && ticksDone_ >= n;
}

uint32_t TimeWheel::AddTaskNextTime(const Key& id, TWTaskRec::OnceFunc cb, const Time& t) {
  Command c;
  c.code = Command::kOnce;
  c.handle = ++handlecnt_;
  c.id = id;
  c.once = std::move(cb);
  c.due = t;
  return Send(c) ? c.handle : 0;
}

// Inserts directly, since a command sent from the loop would wait for itself. It must run on the
// loop thread, as the slots have no lock.
uint32_t TimeWheel::AddTaskNextTimeOnLoop(const Key& id, TWTaskRec::OnceFunc cb, const Time& t) {
  auto task = NewTask(++handlecnt_, id);
  task->cb = std::move(cb);
  InsertTask(task, t);
  return task->handle;
}

uint32_t TimeWheel::SendRepeating(int code, const Key& id, TWTaskRec::RepeatFunc cb,
                                  Duration interval, std::variant<Time, Duration> start) {
  Command c;
  c.code = static_cast<Command::Code>(code);
  c.handle = ++handlecnt_;
  c.id = id;
  c.repeat = std::move(cb);
  c.interval = interval;
  c.start = start;
  return Send(c) ? c.handle : 0;
}

bool TimeWheel::RefuseShortInterval(Duration interval) const {
  // A shorter interval could not be kept: InsertTask places a task at least one tick ahead.
  if (interval >= rollt_) return false;
  WriteTo(stderr, Sprintf("interval must be > roll time[%s]", rollt_.String()));
  return true;
}

uint32_t TimeWheel::AddTaskInterval(const Key& id, TWTaskRec::RepeatFunc cb, Duration interval,
                                    const Time& start) {
  if (RefuseShortInterval(interval)) return 0;
  return SendRepeating(Command::kInterval, id, std::move(cb), interval, start);
}

uint32_t TimeWheel::AddTaskAfterInterval(const Key& id, Duration after, Duration interval,
                                         TWTaskRec::RepeatFunc cb) {
  if (RefuseShortInterval(interval)) return 0;
  return SendRepeating(Command::kInterval, id, std::move(cb), interval, after);
}

// A past t sets the time of day for the first run: with t yesterday at 08:00 and now 09:30,
// NextTime gives tomorrow 08:00. Later runs are due 24 hours after the previous hand-over.
uint32_t TimeWheel::AddTaskEveryDayTime(const Key& id, TWTaskRec::RepeatFunc cb, const Time& t) {
  return SendRepeating(Command::kInterval, id, std::move(cb), 24 * Hour, t);
}

uint32_t TimeWheel::AddTaskFixedInterval(const Key& id, Duration interval, TWTaskRec::RepeatFunc cb) {
  if (interval < Second || interval < rollt_) {
    WriteTo(stderr, Sprintf("interval must be > roll time[%s] and a second", rollt_.String()));
    return 0;
  }
  return SendRepeating(Command::kFixed, id, std::move(cb), interval, Duration());
}

void TimeWheel::RemoveByID(const Key& id) {
  Command c;
  c.code = Command::kRemoveID;
  c.id = id;
  Send(c);
}

void TimeWheel::RemoveByHandle(uint32_t handle) {
  Command c;
  c.code = Command::kRemoveHandle;
  c.handle = handle;
  Send(c);
}

void TimeWheel::RemoveByHandleAndWait(uint32_t handle) {
  WaitGroup wg;
  wg.Add(1);
  Command c;
  c.code = Command::kRemoveHandle;
  c.handle = handle;
  c.wg = &wg;
  // If the command was dropped, nobody counts wg down, so waiting would never end. The wait covers
  // the removal from the slots, not a run that was already handed over.
  if (Send(c)) wg.Wait();
}

// ---- on the loop ----

TWTaskPtr TimeWheel::NewTask(uint32_t handle, const Key& id) {
  auto task = std::make_shared<TWTaskRec>();
  task->handle = handle;
  task->id = id;
  return task;
}

void TimeWheel::Execute(Command& c) {
  switch (c.code) {
    case Command::kOnce: {
      auto task = NewTask(c.handle, c.id);
      task->cb = std::move(c.once);
      InsertTask(task, c.due);
      return;
    }
    case Command::kInterval: {
      auto task = NewTask(c.handle, c.id);
      task->cb = std::move(c.repeat);
      Duration interval = c.interval;
      // The aftercall is stored in the task itself; a shared pointer in it would form a cycle and
      // the task would never be freed.
      std::weak_ptr<TWTaskRec> self = task;
      task->aftercall = [this, self, interval] {
        auto t = self.lock();
        // Counted from the clock after the hand-over, so delays shift the later runs, unlike
        // kFixed, which returns to its grid.
        if (t && activeflag_.load() == 1 && t->breakflag.load() == 0) InsertTask(t, ClockNow().Add(interval));
      };
      Time now = ClockNow();
      Time due;
      if (auto* d = std::get_if<Duration>(&c.start)) {
        // The extra tick keeps even a delay of 0 ahead of the clock when InsertTask compares the
        // two.
        due = now.Add(rollt_).Add(*d);
      } else {
        const Time& start = std::get<Time>(c.start);
        if (TimeIsUnixZero(start)) {
          due = now.Add(interval);
        } else if (start.After(now)) {
          due = start;
        } else {
          due = NextTime(start, now, interval);
        }
      }
      InsertTask(task, due);
      return;
    }
    case Command::kFixed: {
      auto task = NewTask(c.handle, c.id);
      task->cb = std::move(c.repeat);
      Duration interval = c.interval;
      // Rounding down to whole ticks can run a task just before its grid moment. With a 10 s
      // interval, a run at 11:59:59.95 would be given 12:00:00 again; looking from one second
      // later gives 12:00:10.
      Duration step = rollt_ >= Second ? rollt_ : Second;
      std::weak_ptr<TWTaskRec> self = task;
      task->aftercall = [this, self, interval, step] {
        auto t = self.lock();
        if (t && activeflag_.load() == 1 && t->breakflag.load() == 0)
          InsertTask(t, GridAfter(ClockNow().Add(step), interval));
      };
      InsertTask(task, GridAfter(ClockNow().Add(rollt_), interval));
      return;
    }
    case Command::kRemoveID: {
      const Key id = c.id;
      // Ids are not checked for duplicates when tasks are added, so this can remove several tasks
      // at once.
      RemoveWhere([&](const TWTaskRec& t) { return t.id == id; });
      if (c.wg) c.wg->Done();
      return;
    }
    case Command::kRemoveHandle: {
      const uint32_t h = c.handle;
      RemoveWhere([&](const TWTaskRec& t) { return t.handle == h; });
      if (c.wg) c.wg->Done();
      return;
    }
    case Command::kStop:
      return;
  }
}

void TimeWheel::InsertTask(const TWTaskPtr& task, Time due) {
  int64_t idx = 0, turns = 0;
  try {
    Time now = ClockNow();
    // A due time that has passed, perhaps while the command was queued, is not skipped: the task
    // runs one tick from now.
    if (!due.After(now)) {
      Time next = now.Add(rollt_);
      WriteTo(stderr, Sprintf("[时间轮]插入任务时间(%s)比当前时(%s)间更早, 自动往后到下一个时间点触发(%s)\r\n",
                              DateTimeString3(due), DateTimeString3(now), DateTimeString3(next)));
      due = next;
    }
    auto [slot, n] = CalcuTWSlot(slotIdx_, kSlotNum, now, due, rollt_);
    idx = slot;
    turns = n;
    task->n = n;
    task->info_idx = slot;
    slots_[static_cast<size_t>(slot)]->AppendPooled(task);
  } catch (...) {
    // The error is logged and not passed on, so a failed insertion does not end the loop.
    WriteTo(stdout, Sprintf("[TimeWheel-insertTask]idx:%d, nc:%d, err:%v\n", idx, turns,
                            DescribeCurrentException("").text));
  }
}

void TimeWheel::Scan() {
  // Moves on before scanning, so slotIdx_ names the slot scanned last; CalcuTWSlot counts its
  // distance from there.
  slotIdx_ = static_cast<uint16_t>((slotIdx_ + 1) % kSlotNum);
  auto& list = *slots_[slotIdx_];
  // Tasks that the scan puts back into this slot come after `last` and wait
  // for the next turn.
  auto* last = list.Last();
  if (!last) return;
  for (auto* node = list.First(); node;) {
    // Read before the node can go back to the pool.
    auto* next = node == last ? nullptr : node->next;
    if (node->Value->n > 0) {
      node->Value->n--;
    } else {
      TWTaskPtr task = node->Value;
      // The node is taken out before the task runs, because aftercall may append the same task to
      // this very slot with a new node.
      list.Remove(node);
      node->release2Pool();
      RunDue(task);
    }
    node = next;
  }
}

void TimeWheel::RunDue(const TWTaskPtr& task) {
  if (exec_task_cb_) {
    exec_task_cb_(task);
  } else {
    Func_ExecTask_ASync(task);
  }
  // Only repeating tasks have one; a one-time task is done with the wheel here. An exception from
  // the execution callback skips this step and ends the loop through Exit in Start.
  if (task->aftercall) task->aftercall();
}

// Nothing leads from an id or a handle to a slot, so each removal walks the whole wheel.
void TimeWheel::RemoveWhere(const std::function<bool(const TWTaskRec&)>& match) {
  for (auto& slot : slots_) {
    slot->RangeEx(
        [&](int, const TWTaskPtr& t, bool& remove) {
          remove = match(*t);
          return true;
        },
        [](DLinkNode<TWTaskPtr>* n) { n->release2Pool(); });
  }
}

// Called by the loop as it ends and by the destructor once no loop runs, so it takes no lock.
void TimeWheel::DropAll() {
  for (auto& slot : slots_) {
    while (auto* n = slot->RemoveFirst()) n->release2Pool();
  }
}

}  // namespace utils
