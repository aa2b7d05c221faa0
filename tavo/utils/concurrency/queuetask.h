// QueueTask: a bounded first-in first-out work queue served by worker
// threads started on demand. Producers push without waiting; a push into a
// full queue is refused and the item is lost. Each worker hands items to the
// work callback (or the plain one), or calls the interval callback, which
// drains the queue itself (PopTaskArgMaxFunc). An idle worker sleeps up to
// interval_idle_sleep between passes. Without an interval callback a push
// whose items outnumber the workers already on their way to the queue wakes
// one sleeping worker; only when none sleeps does a push that leaves more
// than grow_worker_if_task_num items queued start one more worker (up to
// max_work_cnt). Queues with an interval callback are not woken by pushes,
// so they keep batching. A worker beyond min_work_cnt leaves after more than
// a second of idle sleep. When no thread can be had for a new worker, the
// failure is written as an ordinary line (ordinary_lines.h) and the item
// stays queued.
//
// Configure before Start; pushes may come from any thread. Workers run under
// the failure guard: a failing callback ends its worker, and a later push
// starts a replacement. Whichever way a worker ends, its leaving call (the
// idle callback with State() 0) runs and its record is destroyed before the
// worker stops counting. Stop refuses further pushes, lets the workers
// finish what was queued and returns once every worker has ended; a push
// racing Stop either runs or is refused. With an interval callback, a
// stopping worker leaves once a call takes nothing; under StopUntil it
// instead tries again after each idle sleep, at most kDrainRetryPace apart
// (a call that cannot get at its target, e.g. a database away), until the
// queue is empty, and once more when the deadline has passed. A take check
// (ConfigTakeCheck) keeps a worker that takes items from taking one while
// its target is away: the item stays queued. An item that cannot be done
// yet may be deferred (PushLater): workers put it back at the head once its
// wait has passed on the queue's clock, and a stopping worker goes on while
// deferred items remain (see PushLater). Workers keep the queue alive, so
// make it with NewQueueTaskFunc. The idle sleep runs on an injectable Clock,
// which pushes and Stop wake.
#pragma once

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clock.h"
#include "error.h"
#include "failure_note.h"
#include "fmt.h"
#include "jsonbuilder.h"
#include "ordinary_lines.h"
#include "panic_guard.h"
#include "speed_monitor.h"
#include "syncqueue.h"
#include "thread.h"
#include "time_routines.h"
#include "timeutil.h"

namespace utils {

template <class T>
class QueueTask;

// One worker of a QueueTask, made by the worker itself.
template <class T>
class QueueWorkerRec {
 public:
  explicit QueueWorkerRec(QueueTask<T>* owner) : owner_(owner) {}

  QueueTask<T>& Owner() const { return *owner_; }
  // 1 while the worker runs, 0 once it is leaving.
  uint8_t State() const { return state_; }
  // Idle sleep since the worker last took an item itself.
  Duration IdleTime() const { return idletime_; }

  // The caller's per-worker object (e.g. the worker's own connection).
  std::any TagPtr;

 private:
  friend class QueueTask<T>;
  QueueTask<T>* owner_;
  Duration idletime_;
  uint8_t state_ = 1;
};

// The longest wait between tries of a worker draining under StopUntil.
inline constexpr Duration kDrainRetryPace = Second;
// How long StopUntil waits by default for the last tries begun at its
// deadline.
inline constexpr std::chrono::seconds kStopLastTryFor{2};

template <class T>
class QueueTask : public std::enable_shared_from_this<QueueTask<T>> {
 public:
  using WorkerRec = QueueWorkerRec<T>;
  using TaskFunc = std::function<void(T&)>;
  using WorkFunc = std::function<void(WorkerRec&, T&)>;
  using IdleFunc = std::function<void(WorkerRec&)>;
  using IntervalFunc = std::function<void()>;
  using MonitorPtr = std::shared_ptr<MonitorSpeedNTimeRec>;
  using StartFunc = std::function<void(std::function<void()>)>;

  QueueTask() = default;
  QueueTask(const QueueTask&) = delete;
  QueueTask& operator=(const QueueTask&) = delete;

  QueueTask& ConfigWorkNum(int32_t min, int32_t max) {
    min_work_cnt_ = min;
    max_work_cnt_ = max;
    return *this;
  }
  QueueTask& ConfigMaxQueueSize(int64_t n) {
    max_queue_size_ = n;
    return *this;
  }
  // Weighs each item: the bound, the growth threshold and Weight() then
  // count weights instead of items (an item of many parts counts for each).
  QueueTask& ConfigWeigh(std::function<int64_t(const T&)> fn) {
    weigh_ = std::move(fn);
    return *this;
  }
  // Bounds the queued bytes too (sizeOf of each item): a push is refused
  // while they reach max (0 or less: no such bound).
  QueueTask& ConfigMaxQueueBytes(int64_t max, std::function<int64_t(const T&)> sizeOf) {
    max_queue_bytes_ = max;
    size_of_ = std::move(sizeOf);
    return *this;
  }
  QueueTask& ConfigIdleSleepTime(Duration d) {
    interval_idle_sleep_ = d;
    return *this;
  }
  // The interval callback takes precedence over the other callbacks.
  QueueTask& ConfigIntervalCallBack(IntervalFunc fn, Duration d) {
    onIntervalCb_ = std::move(fn);
    return ConfigIdleSleepTime(d);
  }
  QueueTask& ConfigWorkCallBackCallBackFunc(WorkFunc fn) {
    on_work_task_cb_ = std::move(fn);
    return *this;
  }
  QueueTask& ConfigTaskCallBackFunc(TaskFunc fn) {
    ontaskcb_ = std::move(fn);
    return *this;
  }
  QueueTask& ConfigIdleCallBackFunc(IdleFunc fn) {
    on_idle_cb_ = std::move(fn);
    return *this;
  }
  // A worker that takes items (work or plain callback) calls check before
  // it takes one; false: it takes none and calls check again after retry on
  // the queue's clock (Stop cuts that wait short). A stopping worker whose
  // check fails leaves, or under StopUntil tries again as a draining
  // interval callback does.
  QueueTask& ConfigTakeCheck(std::function<bool(WorkerRec&)> check, Duration retry) {
    take_check_ = std::move(check);
    take_retry_ = retry;
    return *this;
  }
  QueueTask& ConfigMonitor(MonitorPtr pop, MonitorPtr push) {
    monitor_pop_ = std::move(pop);
    monitor_push_ = std::move(push);
    return *this;
  }
  // 0 or less turns growth at push time off.
  QueueTask& ConfigGrowWorkerIfTaskNum(int32_t n) {
    grow_worker_if_task_num_ = n;
    return *this;
  }
  // Idle sleeps run on this clock (it must outlive the workers).
  QueueTask& ConfigClock(Clock& clock) {
    clock_ = &clock;
    return *this;
  }
  // Starts worker threads with fn instead of GoFunc2; fn throws when no
  // thread can be had.
  QueueTask& ConfigWorkerStarter(StartFunc fn) {
    start_worker_ = std::move(fn);
    return *this;
  }

  // Marks the queue running, raises both worker limits to at least 1 and
  // starts workers up to the minimum (fewer when no thread can be had).
  QueueTask& Start() {
    isTerminated_.store(0);
    if (!ontaskcb_ && !onIntervalCb_ && !on_work_task_cb_)
      WriteOrdinaryLine("[QueueTask.Start()]回调事件没有赋值！");
    if (min_work_cnt_ < 1) min_work_cnt_ = 1;
    if (max_work_cnt_ < 1) max_work_cnt_ = 1;
    while (worker_num_.load() < min_work_cnt_) {
      if (!checkGrowWork()) break;
    }
    return *this;
  }

  // Refuses further pushes, wakes the workers and waits until every worker
  // has ended; the workers first finish the queued items (when they have a
  // callback). Not from a worker.
  void Stop() {
    {
      std::lock_guard lk(sleepMu_);
      drainRetry_ = false;
      // Under the queue's lock, so a push is either in before or refused.
      dataQueue_.WithWriteLock([&](DLinklist<T>&) { isTerminated_.store(1); });
    }
    sleepCv_.notify_all();
    if (clock_ != nullptr) clock_->WakeSleepers();
    closeWg_.Wait();
  }

  // Queues the item. When a thread for a new worker cannot be had, the
  // failure is written as an ordinary line and the item stays queued.
  Error Push(T item) {
    if (isTerminated_.load() == 1) return stoppedRefusal();
    const int64_t w = Weigh(item);
    const int64_t b = SizeOf(item);
    auto* node = NewDlinknodeFromPool<T>();
    node->Value = std::move(item);
    // One lock for the stop test, the bound, the append, the count and the
    // workers on their way to the queue.
    int32_t looking = 0;
    const int64_t queued = dataQueue_.WithWriteLock([&](DLinklist<T>& l) -> int64_t {
      if (isTerminated_.load() == 1) return kStopped;
      if (weigh_ ? weight_.load() >= max_queue_size_ : l.Count() >= max_queue_size_) return kFull;
      if (size_of_ && max_queue_bytes_ > 0 && bytes_.load() >= max_queue_bytes_) return kFullBytes;
      l.Append(node);
      bytes_.fetch_add(b);
      looking = looking_.load();
      if (weigh_) return weight_.fetch_add(w) + w;
      return l.Count();
    });
    if (queued < 0) {
      node->release2Pool();
      if (queued == kStopped) return stoppedRefusal();
      push_fail_cnt_.fetch_add(1);
      Error full = queued == kFullBytes ? Errorf("队列超过堆积字节数[%d]！", max_queue_bytes_)
                                        : Errorf("队列超过堆积数量[%d]！", max_queue_size_);
      NoteFailure(FailureKind::kRefused, full);
      return full;
    }
    if (monitor_push_) monitor_push_->Delta(1);
    if (takesItems()) {
      // Every queued item has a worker on its way to take it.
      if (queued <= looking) return Error();
      if (wakeIdleWorker()) return Error();
    }
    if (grow_worker_if_task_num_ > 0 && queued > grow_worker_if_task_num_) checkGrowWork();
    return Error();
  }

  // Puts an item taken by a worker and not done back at the head, before
  // everything queued since. The bound does not apply (the item held a
  // place before) and a stopped queue takes it too; wakes nobody: the
  // worker that took it is still on its way.
  void PushFront(T item) {
    const int64_t w = Weigh(item);
    const int64_t b = SizeOf(item);
    auto* node = NewDlinknodeFromPool<T>();
    node->Value = std::move(item);
    dataQueue_.WithWriteLock([&](DLinklist<T>& l) {
      l.InsertToFirst(node);
      weight_.fetch_add(w);
      bytes_.fetch_add(b);
    });
  }

  // Defers an item a worker took and could not do yet: it goes back to the
  // head of the queue once after has passed on the queue's clock (an idle
  // worker's sleep ends when the first is due). Not bounded, not weighed; a stopped queue takes it too. Stop and
  // StopUntil wait for deferred items as for queued ones: a stopping worker
  // sleeps until the first is due (at most kDrainRetryPace) and goes on;
  // at the bound of StopUntil each worker gives every deferred item one
  // last try at once, then leaves; what is deferred then stays so.
  void PushLater(T item, Duration after) {
    const auto at = Mono() + after.ToChrono();
    {
      std::lock_guard lk(laterMu_);
      later_.emplace(at, std::move(item));
      laterCount_.fetch_add(1);
    }
  }
  // Deferred items not yet back in the queue.
  int32_t LaterCount() const { return laterCount_.load(); }

  // Pops items into fn until max were popped, the queue is empty or fn
  // returned false (that item counts); the number popped.
  // Nothing once a StopUntil gave up.
  template <class F>
  int PopTaskArgMaxFunc(int max, F&& fn) {
    int k = 0;
    T item;
    while (k < max && popFirst(item)) {
      k++;
      if (monitor_pop_) monitor_pop_->Delta(1);
      weight_.fetch_sub(Weigh(item));
      bytes_.fetch_sub(SizeOf(item));
      if (!fn(item)) break;
    }
    return k;
  }
  // The oldest item; false when the queue is empty (or a StopUntil gave up).
  bool PopTaskArg(T& out) {
    if (!popFirst(out)) return false;
    if (monitor_pop_) monitor_pop_->Delta(1);
    weight_.fetch_sub(Weigh(out));
    bytes_.fetch_sub(SizeOf(out));
    return true;
  }

  // Counts n items that were queued and then dropped undone as refused
  // pushes (they show in push_fail_cnt).
  void CountRefused(int32_t n) { push_fail_cnt_.fetch_add(n); }

  int32_t Count() const { return dataQueue_.Count(); }
  // The queued weight (ConfigWeigh); without a weigh function, 0.
  int64_t Weight() const { return weight_.load(); }
  // The queued bytes (ConfigMaxQueueBytes); without a size function, 0.
  int64_t Bytes() const { return bytes_.load(); }
  // fn(acc, item) over the queued items, oldest first, under the queue's
  // lock (fn must not use the queue); the last acc.
  template <class R, class F>
  R FoldQueued(R acc, F&& fn) const {
    return dataQueue_.WithReadLock([&](const DLinklist<T>& l) {
      for (auto* n = l.Head()->next; n != l.Tail(); n = n->next) acc = fn(std::move(acc), n->Value);
      return acc;
    });
  }
  int32_t WorkerNum() const { return worker_num_.load(); }
  int32_t PushFailCnt() const { return push_fail_cnt_.load(); }
  // Pushes refused because the queue was stopped (not in PushFailCnt).
  int64_t StoppedRefusals() const { return stopped_refusals_.load(); }
  int32_t MinWorkCnt() const { return min_work_cnt_; }
  int32_t MaxWorkCnt() const { return max_work_cnt_; }
  int64_t MaxQueueSize() const { return max_queue_size_; }
  bool IsTerminated() const { return isTerminated_.load() == 1; }

  // {"max_size":..,"remain":..,"worknum":..} with "push_fail_cnt" when
  // pushes were refused and "pop"/"push" when the monitors are set.
  std::string String() const {
    JSONBuilder jb;
    jb.ObjectBegin();
    jb.Add("max_size", max_queue_size_).Spliter();
    jb.Add("remain", dataQueue_.Count()).Spliter();
    jb.Add("worknum", worker_num_.load());
    if (int32_t f = push_fail_cnt_.load(); f > 0) jb.Spliter().Add("push_fail_cnt", f);
    if (monitor_pop_) jb.Spliter().Add("pop", monitor_pop_->SpeedIO());
    if (monitor_push_) jb.Spliter().Add("push", monitor_push_->SpeedIO());
    jb.ObjectEnd();
    return jb.Take();
  }

  // A label; the queue never reads it.
  std::string Id;

 private:
  static constexpr int64_t kFull = -1;
  static constexpr int64_t kStopped = -2;
  static constexpr int64_t kFullBytes = -3;

  Error stoppedRefusal() {
    stopped_refusals_.fetch_add(1);
    Error stopped("任务已经请求停止！");
    NoteFailure(FailureKind::kRefused, stopped);
    return stopped;
  }

  // Starts one more worker unless max_work_cnt already run or the queue is
  // stopped; true when one was started.
  bool checkGrowWork() {
    {
      // Stop closes under this lock, so it waits for every worker counted.
      std::lock_guard lk(sleepMu_);
      if (isTerminated_.load() == 1) return false;
      if (worker_num_.fetch_add(1) + 1 > max_work_cnt_) {
        worker_num_.fetch_sub(1);
        return false;
      }
      closeWg_.Add(1);
      looking_.fetch_add(1);  // on its way to the queue
    }
    try {
      auto run = [self = this->shared_from_this()] { self->doWorker(); };
      if (start_worker_) {
        start_worker_(std::move(run));
      } else {
        GoFunc2(std::move(run));
      }
    } catch (const std::exception& e) {
      looking_.fetch_sub(1);
      worker_num_.fetch_sub(1);
      closeWg_.Done();
      WriteOrdinaryLine(Sprintf("[%s]QueueTask: cannot start a worker: %s\n", NowString(), e.what()));
      return false;
    }
    return true;
  }

  // Lowers worker_num when more than min_work_cnt run, in one step.
  bool tryLeave() {
    int32_t cur = worker_num_.load();
    while (cur > min_work_cnt_) {
      if (worker_num_.compare_exchange_weak(cur, cur - 1)) return true;
    }
    return false;
  }

  // A surplus worker leaves only while the queue is empty, under its lock,
  // so that a push never counts on a worker that is gone.
  bool leaveIfEmpty() {
    return dataQueue_.WithWriteLock([&](DLinklist<T>& l) {
      if (l.Count() > 0 || !tryLeave()) return false;
      looking_.fetch_sub(1);
      return true;
    });
  }

  // Workers take items themselves (no interval callback, an item callback).
  bool takesItems() const { return !onIntervalCb_ && (on_work_task_cb_ || ontaskcb_); }

  // Gives one sleeping worker that has no wake-up yet a wake-up; false when
  // none sleeps. A busy queue pays one atomic load.
  bool wakeIdleWorker() {
    if (sleepers_.load() == 0) return false;
    {
      std::lock_guard lk(sleepMu_);
      if (sleepers_.load() <= wakeups_) return false;
      wakeups_++;
      looking_.fetch_add(1);  // for the worker it wakes
    }
    if (clock_ != nullptr) {
      clock_->WakeSleepers();
    } else {
      sleepCv_.notify_one();
    }
    return true;
  }

  // Sleeps up to d; true when a push, Stop or a queued item cut it short.
  // The worker is on its way to the queue again when it returns.
  bool idleSleep(Duration d) {
    std::unique_lock lk(sleepMu_);
    // Under the queue's lock: a push after this sees the worker asleep.
    const bool stay = dataQueue_.WithWriteLock([&](DLinklist<T>& l) {
      if (isTerminated_.load() == 1 || (takesItems() && l.Count() > 0)) return true;
      sleepers_.fetch_add(1);
      looking_.fetch_sub(1);
      return false;
    });
    if (stay) return true;
    bool counted = true;  // still in sleepers
    auto woken = [&] {    // under sleepMu_
      if (isTerminated_.load() == 1) return true;
      if (wakeups_ == 0) return false;
      // The waker counted this worker as on its way already.
      wakeups_--;
      sleepers_.fetch_sub(1);
      counted = false;
      return true;
    };
    bool byWake;
    if (clock_ == nullptr) {
      byWake = sleepCv_.wait_for(lk, d.ToChrono(), woken);
    } else {
      lk.unlock();
      byWake = clock_->SleepForOrUntil(d.ToChrono(), [&] {
        std::lock_guard g(sleepMu_);
        return woken();
      });
      lk.lock();
    }
    if (counted) {
      sleepers_.fetch_sub(1);
      if (wakeups_ > sleepers_.load()) {
        // A wake-up given to a sleeper that woke anyway: take it over.
        wakeups_--;
      } else {
        looking_.fetch_add(1);
      }
    }
    return byWake;
  }

  // One wait of a stopping worker between tries that took nothing: up to
  // pace (at most kDrainRetryPace), cut short when the bound of StopUntil
  // passes; true to try again, false under Stop or once StopUntil gave up.
  bool drainSleep(Duration pace) {
    {
      std::lock_guard lk(sleepMu_);
      if (!drainRetry_) return false;
      if (pastBound_) return true;
    }
    sleepUnless(std::min(pace, kDrainRetryPace).ToChrono(), [this] { return !drainRetry_ || pastBound_; });
    std::lock_guard lk(sleepMu_);
    return drainRetry_;
  }

  // Sleeps up to d on the queue's clock, cut short once cut (called under
  // sleepMu_) holds.
  template <class Cut>
  void sleepUnless(std::chrono::nanoseconds d, Cut cut) {
    if (clock_ != nullptr) {
      clock_->SleepForOrUntil(d, [&] {
        std::lock_guard lk(sleepMu_);
        return cut();
      });
    } else {
      std::unique_lock lk(sleepMu_);
      sleepCv_.wait_for(lk, d, cut);
    }
  }

  // The deadline of StopUntil has passed: a try begun now is the last.
  bool pastBound() {
    std::lock_guard lk(sleepMu_);
    return pastBound_;
  }

  Clock::MonoTime Mono() const { return clock_ != nullptr ? clock_->Mono() : std::chrono::steady_clock::now(); }

  // Moves deferred items that are due (all of them: every one) to the head
  // of the queue, the earliest first; none once a StopUntil gave up.
  void moveDue(bool all) {
    if (laterCount_.load() == 0) return;
    std::vector<T> due;
    {
      std::lock_guard lk(laterMu_);
      const auto now = Mono();
      auto end = all ? later_.end() : later_.upper_bound(now);
      for (auto it = later_.begin(); it != end; ++it) due.push_back(std::move(it->second));
      later_.erase(later_.begin(), end);
      laterCount_.fetch_sub(static_cast<int32_t>(due.size()));
    }
    if (due.empty()) return;
    const bool gaveUp = dataQueue_.WithWriteLock([&](DLinklist<T>&) { return closed_; });
    if (gaveUp) {
      // Stays deferred: counted as left.
      std::lock_guard lk(laterMu_);
      for (auto& i : due) later_.emplace(Clock::MonoTime::max(), std::move(i));
      laterCount_.fetch_add(static_cast<int32_t>(due.size()));
      return;
    }
    for (auto it = due.rbegin(); it != due.rend(); ++it) PushFront(std::move(*it));
  }

  // How long until the first deferred item is due (d when none is sooner).
  Duration untilDue(Duration d) {
    if (laterCount_.load() == 0) return d;
    std::lock_guard lk(laterMu_);
    if (later_.empty()) return d;
    const auto left = later_.begin()->first - Mono();
    if (left <= std::chrono::steady_clock::duration::zero()) return Duration();
    return std::min(d, Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count()));
  }

  // A stopping worker's wait for deferred items: until the first is due, at
  // most kDrainRetryPace; the bound of StopUntil cuts it short.
  void laterWait() {
    const auto d = untilDue(kDrainRetryPace).ToChrono();
    if (d <= std::chrono::nanoseconds::zero()) return;
    sleepUnless(d, [this] { return pastBound_; });
  }

  // The wait of a worker whose take check failed; Stop cuts it short.
  void takeRetrySleep() {
    if (clock_ != nullptr) {
      clock_->SleepForOrUntil(take_retry_.ToChrono(), [this] { return isTerminated_.load() == 1; });
    } else {
      std::unique_lock lk(sleepMu_);
      sleepCv_.wait_for(lk, take_retry_.ToChrono(), [this] { return isTerminated_.load() == 1; });
    }
  }

  // The call of this thread's worker: its queue, and whether it took items.
  struct CallMark {
    const QueueTask* queue = nullptr;
    bool took = false;
  };
  static CallMark& thisCall() {
    thread_local CallMark mark;
    return mark;
  }
  // Runs a worker's call; the items it takes count it in holding_ until it
  // returns.
  template <class F>
  void markedCall(F&& f) {
    thisCall() = CallMark{this, false};
    struct End {
      QueueTask* q;
      ~End() {
        if (thisCall().took) q->holding_.fetch_sub(1);
        thisCall() = CallMark{};
      }
    } end{this};
    f();
  }

  // Pops the oldest item into out under the queue's lock (none once a
  // StopUntil gave up), counting the worker's call as holding items.
  bool popFirst(T& out) {
    auto* node = dataQueue_.WithWriteLock([&](DLinklist<T>& l) -> DLinkNode<T>* {
      if (closed_) return nullptr;
      auto* n = l.RemoveFirst();
      if (n != nullptr) {
        if (auto& c = thisCall(); c.queue == this && !c.took) {
          c.took = true;
          holding_.fetch_add(1);
        }
      }
      return n;
    });
    if (node == nullptr) return false;
    out = std::move(node->Value);
    node->release2Pool();
    return true;
  }

  // Takes one item and hands it to call: kTook, or kEmpty when the queue
  // was empty. Unchecked (the take check passed over an empty queue), it
  // takes nothing and tells kUnchecked when an item came meanwhile: the
  // check runs first. looking tells whether the worker counts in looking_.
  enum TakeResult { kEmpty, kTook, kUnchecked };
  template <class Call>
  TakeResult takeOne(WorkerRec& w, bool& looking, bool checked, Call&& call) {
    bool unchecked = false;
    auto* node = dataQueue_.WithWriteLock([&](DLinklist<T>& l) -> DLinkNode<T>* {
      if (closed_) return nullptr;
      if (!checked && l.Count() > 0) {
        unchecked = true;
        return nullptr;
      }
      auto* n = l.RemoveFirst();
      if (n != nullptr) {
        looking_.fetch_sub(1);
        weight_.fetch_sub(Weigh(n->Value));
        bytes_.fetch_sub(SizeOf(n->Value));
        holding_.fetch_add(1);
      }
      return n;
    });
    if (node == nullptr) return unchecked ? kUnchecked : kEmpty;
    looking = false;
    T item = std::move(node->Value);
    node->release2Pool();
    if (monitor_pop_) monitor_pop_->Delta(1);
    w.idletime_ = Duration();
    {
      struct End {
        std::atomic<int32_t>& h;
        ~End() { h.fetch_sub(1); }
      } end{holding_};
      call(item);
    }
    looking_.fetch_add(1);
    looking = true;
    return kTook;
  }

  // Passes until Stop (after the queued items) or until this surplus worker
  // leaves; counted is cleared when it lowered worker_num itself, looking
  // when it no longer counts in looking_.
  void workLoop(WorkerRec& w, bool& counted, bool& looking) {
    bool lastLater = false;  // deferred items had their last try at the bound
    for (;;) {
      const bool stopping = isTerminated_.load() == 1;
      if (takesItems()) moveDue(false);
      if (onIntervalCb_) {
        if (stopping) {
          const int32_t before = dataQueue_.Count();
          if (before == 0) break;
          const bool last = pastBound();
          markedCall(onIntervalCb_);
          if (dataQueue_.Count() < before) continue;
          // The callback took nothing: a bounded stop tries again, at most
          // at the idle pace, until a try begun past its deadline; any other
          // leaves.
          if (!last && drainSleep(interval_idle_sleep_)) continue;
          break;
        }
        markedCall(onIntervalCb_);
        if (dataQueue_.Count() > 0) continue;
      } else {
        // No check for an empty queue: an item pushed meanwhile is then
        // not taken before the check ran.
        bool checked = !(take_check_ && takesItems());
        if (take_check_ && takesItems() && dataQueue_.Count() > 0) {
          checked = true;
          const bool last = stopping && pastBound();
          if (!take_check_(w)) {
            // The target is away: the items stay queued.
            if (!stopping) {
              takeRetrySleep();
              continue;
            }
            if (!last && drainSleep(take_retry_)) continue;
            break;
          }
        }
        if (on_work_task_cb_) {
          if (takeOne(w, looking, checked, [&](T& item) { on_work_task_cb_(w, item); }) != kEmpty) continue;
        } else if (ontaskcb_) {
          if (takeOne(w, looking, checked, [&](T& item) { ontaskcb_(item); }) != kEmpty) continue;
        }
      }
      if (stopping) {
        if (laterCount_.load() == 0 || !takesItems()) break;
        if (pastBound()) {
          if (lastLater) break;
          lastLater = true;
          moveDue(true);
          continue;
        }
        laterWait();
        continue;
      }
      if (w.idletime_ > Second && laterCount_.load() == 0 && leaveIfEmpty()) {
        counted = false;
        looking = false;
        break;
      }
      if (on_idle_cb_) on_idle_cb_(w);
      // Woken for a deferred item as it comes due.
      const Duration sleep = takesItems() ? untilDue(interval_idle_sleep_) : interval_idle_sleep_;
      if (sleep > Duration() && !idleSleep(sleep)) w.idletime_ += sleep;
    }
  }

  void doWorker() {
    SetCurrentThreadName("queuetask");
    std::optional<WorkerRec> w(std::in_place, this);
    bool counted = true;  // still in worker_num
    bool looking = true;  // still in looking_ (counted when it was started)
    // The leaving call, then the record (and what its TagPtr holds), then
    // the counts: Stop returns only after all of it.
    auto leave = [&] {
      w->state_ = 0;
      if (on_idle_cb_) {
        if (CatchWorkerPanics.load()) {
          try {
            on_idle_cb_(*w);
          } catch (...) {
            PanicHandler();
          }
        } else {
          on_idle_cb_(*w);
        }
      }
      w.reset();
      if (looking) looking_.fetch_sub(1);
      if (counted) worker_num_.fetch_sub(1);
      closeWg_.Done();
    };
    try {
      workLoop(*w, counted, looking);
    } catch (...) {
      if (!CatchWorkerPanics.load()) {
        leave();
        throw;
      }
      PanicHandler();
    }
    leave();
  }

  std::atomic<int32_t> worker_num_{0};
  int32_t min_work_cnt_ = 0;
  int32_t max_work_cnt_ = 0;
  std::atomic<int32_t> push_fail_cnt_{0};
  std::atomic<int64_t> stopped_refusals_{0};
  int32_t grow_worker_if_task_num_ = 1;
  std::atomic<uint8_t> isTerminated_{0};
  TaskFunc ontaskcb_;
  WorkFunc on_work_task_cb_;
  IdleFunc on_idle_cb_;
  Duration interval_idle_sleep_ = 100 * Millisecond;
  IntervalFunc onIntervalCb_;
  SyncQueue<T> dataQueue_;
  WaitGroup closeWg_;
  int64_t max_queue_size_ = 8192;
  std::function<int64_t(const T&)> weigh_;
  // The weights of the queued items; changed under the queue's lock by
  // pushes, after the pop by PopTaskArgMaxFunc and PopTaskArg.
  std::atomic<int64_t> weight_{0};
  int64_t Weigh(const T& item) const { return weigh_ ? weigh_(item) : 0; }
  int64_t max_queue_bytes_ = 0;
  std::function<int64_t(const T&)> size_of_;
  // The queued bytes, kept as weight_ is.
  std::atomic<int64_t> bytes_{0};
  int64_t SizeOf(const T& item) const { return size_of_ ? size_of_(item) : 0; }
  MonitorPtr monitor_pop_;
  MonitorPtr monitor_push_;
  Clock* clock_ = nullptr;
  StartFunc start_worker_;
  // Sleeping workers and the wake-ups given to them (wakeups_ <= sleepers_).
  // sleepers_ changes under sleepMu_ and is read without it by Push.
  std::mutex sleepMu_;
  std::condition_variable sleepCv_;
  std::atomic<int32_t> sleepers_{0};
  int32_t wakeups_ = 0;
  // Workers on their way to the queue: started or woken and not yet in a
  // callback or asleep; each takes one queued item before it sleeps.
  // Lowered under the queue's lock when a worker takes an item, sleeps or
  // leaves; read there by Push.
  std::atomic<int32_t> looking_{0};
  // A StopUntil waits: stopping workers whose interval callback (or take
  // check) took nothing try again; pastBound_ once its deadline passed
  // (both under sleepMu_).
  bool drainRetry_ = false;
  bool pastBound_ = false;
  // Set for good (under the queue's lock) when a StopUntil gave up: no more
  // items are taken, so what it counted as queued stays so.
  bool closed_ = false;
  // Workers in a call that took items (takeOne, or the interval callback's
  // pops); changed under the queue's lock when they take, after the call
  // when they end.
  std::atomic<int32_t> holding_{0};
  std::function<bool(WorkerRec&)> take_check_;
  Duration take_retry_ = Second;
  // Deferred items by the time they are due (PushLater).
  std::mutex laterMu_;
  std::multimap<Clock::MonoTime, T> later_;
  std::atomic<int32_t> laterCount_{0};

 public:
  // Stop bounded by deadline: refuses further pushes, wakes the workers and
  // waits until every worker has ended or deadline passed. Until then
  // workers whose interval callback (or take check) took nothing keep
  // trying, at most kDrainRetryPace apart, while items remain. At the
  // deadline each worker still there makes one last try (begun past it)
  // and leaves unless it took items; those are waited for up to lastTryEnd
  // (deadline + kStopLastTryFor by default; at least a moment more when
  // that has passed already). Then no more items are taken: what is queued
  // stays queued. True when every worker ended, or none of those left is
  // in a call that took items.
  bool StopUntil(std::chrono::steady_clock::time_point deadline,
                 std::chrono::steady_clock::time_point lastTryEnd = {}) {
    using std::chrono::steady_clock;
    if (lastTryEnd == steady_clock::time_point{}) lastTryEnd = deadline + kStopLastTryFor;
    const bool past = steady_clock::now() >= deadline;
    {
      std::lock_guard lk(sleepMu_);
      drainRetry_ = true;
      pastBound_ = past;
      dataQueue_.WithWriteLock([&](DLinklist<T>&) { isTerminated_.store(1); });
    }
    sleepCv_.notify_all();
    if (clock_ != nullptr) clock_->WakeSleepers();
    if (!past) {
      if (closeWg_.WaitFor(deadline - steady_clock::now())) return true;
      {
        std::lock_guard lk(sleepMu_);
        pastBound_ = true;
      }
      sleepCv_.notify_all();
      if (clock_ != nullptr) clock_->WakeSleepers();
    }
    // The last tries, and the leaving calls of workers that were waiting.
    const auto left = std::max<steady_clock::duration>(lastTryEnd - steady_clock::now(), std::chrono::milliseconds(500));
    if (closeWg_.WaitFor(left)) return true;
    int32_t holding;
    {
      std::lock_guard lk(sleepMu_);
      drainRetry_ = false;
      holding = dataQueue_.WithWriteLock([&](DLinklist<T>&) {
        closed_ = true;
        return holding_.load();
      });
    }
    sleepCv_.notify_all();
    if (clock_ != nullptr) clock_->WakeSleepers();
    return holding == 0;
  }
};

// An unstarted queue: at most 8192 items, growth above 1 queued item, 100 ms
// idle sleep, no callbacks, no monitors.
template <class T>
std::shared_ptr<QueueTask<T>> NewQueueTaskFunc() {
  return std::make_shared<QueueTask<T>>();
}

}  // namespace utils
