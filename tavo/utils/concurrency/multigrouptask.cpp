#include "multigrouptask.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <time.h>

#include "fmt.h"
#include "node_pool.h"
#include "numconv.h"
#include "ordinary_lines.h"
#include "panic_guard.h"
#include "scope_exit.h"
#include "time_routines.h"
#include "waitfor.h"

namespace utils {

std::atomic<bool> TaskChannelTrace{false};

namespace {

const Error& ErrPoolStopped() {
  static const Error* e = new Error("[停止工作]不能压入任务");
  return *e;
}

const Error& ErrWorkStopped() {
  static const Error* e = new Error("[工作停止]请勿执行耗时操作");
  return *e;
}

int64_t MonoNs(const Clock& c) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(c.Mono().time_since_epoch()).count();
}

// For the stamps that only note when a group was last pushed or popped: the
// system clock's coarse reading (same base as the steady clock, a few ms
// behind at most), which costs no clock-source read on every post.
int64_t StampNs(const Clock& c) {
  if (&c != &SystemClock::Instance()) return MonoNs(c);
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void WriteStderr(const std::string& s) { WriteOrdinaryLine(s); }

void onTaskFuncNoArgs(MultiGroupTaskRec& rec) {
  if (rec.Func) rec.Func();
}

using ArgsFunc = std::function<void(const std::vector<Any>&)>;

void onTaskFuncArgs(MultiGroupTaskRec& rec) {
  auto* fn = std::any_cast<ArgsFunc>(&rec.paramFunc);
  if (fn != nullptr && *fn) (*fn)(rec.Args);
}

}  // namespace

// ---- MultiGroupTaskRec ----

void MultiGroupTaskRec::CallBack() {
  if (!Cb) return;
  if (!CatchWorkerPanics.load()) {
    Cb(*this);
    return;
  }
  try {
    Cb(*this);
  } catch (...) {
    PanicHandler();
  }
}

// ---- GroupTaskQueue ----

GroupTask* GroupTask::New() { return NodePool<GroupTask>::Instance().Get(); }

void GroupTask::Free(GroupTask* t) {
  // What the task holds goes now, not when the node is used again.
  t->fn = nullptr;
  if (t->full != nullptr) {
    t->full->release2Pool();
    t->full = nullptr;
  }
  t->next = nullptr;
  NodePool<GroupTask>::Instance().Put(t);
}

GroupTaskQueue::~GroupTaskQueue() {
  for (Node* n = head_; n != nullptr;) {
    Node* next = n->next;
    GroupTask::Free(n);
    n = next;
  }
}

void GroupTaskQueue::Lock() {
  // Held for a few instructions: spin briefly, then give the core away.
  for (int spins = 0;;) {
    if (!locked_.exchange(true, std::memory_order_acquire)) return;
    while (locked_.load(std::memory_order_relaxed)) {
      if (++spins < 128) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      } else {
        std::this_thread::yield();
      }
    }
  }
}

// ---- multi_group_task_channel ----

void multi_group_task_channel::Trace(std::string line) {
  if (entryInfo) entryInfo->Push(std::move(line));
}

std::string multi_group_task_channel::LastPushCallStack() const {
  std::lock_guard lk(last_mu_);
  return last_push_callstack_;
}

std::string multi_group_task_channel::LastPushFailCallStack() const {
  std::lock_guard lk(last_mu_);
  if (!last_push_fail_callstack_.empty()) return last_push_fail_callstack_;
  return last_push_fail_stack_.ToString();
}

Error multi_group_task_channel::Push(GroupTask* t, const Clock& clock) {
  enum { kOk, kMarked, kFull } res;
  const std::string* callStack = t->full != nullptr ? &t->full->Value.CallStack : nullptr;
  bool noteStack = (callStack != nullptr && !callStack->empty()) ||
                   has_last_push_stack_.load(std::memory_order_relaxed);
  std::string stack = noteStack && callStack != nullptr ? *callStack : std::string();
  // The state test and the append happen under the queue's lock, the same
  // lock under which the cleaner marks the group: a post either lands before
  // the mark (and the group is not removed) or sees the mark.
  res = dataQueue.Locked([&] {
    if (state.load() != 0) return kMarked;
    if (queue_size.fetch_add(1) + 1 > max_queue_size) {
      queue_size.fetch_sub(1);
      return kFull;
    }
    dataQueue.LockedAppend(t);
    return kOk;
  });
  if (res == kOk) {
    last_push_T.store(StampNs(clock), std::memory_order_relaxed);
    if (!has_last_push_.load(std::memory_order_relaxed))
      has_last_push_.store(true, std::memory_order_relaxed);
    if (noteStack) {
      std::lock_guard lk(last_mu_);
      last_push_callstack_ = std::move(stack);
      has_last_push_stack_.store(!last_push_callstack_.empty(), std::memory_order_relaxed);
    }
    return {};
  }
  push_err_n.fetch_add(1);
  if (res == kFull) {
    std::lock_guard lk(last_mu_);
    last_push_fail_callstack_ = callStack != nullptr ? *callStack : std::string();
    last_push_fail_stack_ =
        last_push_fail_callstack_.empty() ? StackTrace::Capture(1) : StackTrace();
    has_last_push_fail_.store(true, std::memory_order_relaxed);
  }
  GroupTask::Free(t);
  if (res == kMarked) return Errorf("队列[%v]被标记为不可用,请重新进行压入！", id);
  return Errorf("队列[%v]超过堆积数量[%d]！", id, max_queue_size);
}

bool multi_group_task_channel::Pop(MultiGroupTaskRec& out, const Clock& clock) {
  int32_t n = 0;
  Node* t = dataQueue.Locked([&] { return dataQueue.LockedTake(1, n); });
  if (t == nullptr) return false;
  if (t->full != nullptr) {
    out = std::move(t->full->Value);
  } else {
    // The record a PostTaskFunc post stands for.
    out = MultiGroupTaskRec();
    out.groupID = id;
    out.Func = std::move(t->fn);
    out.Cb = onTaskFuncNoArgs;
  }
  GroupTask::Free(t);
  queue_size.fetch_sub(1);
  last_pop_T.store(StampNs(clock), std::memory_order_relaxed);
  return true;
}

multi_group_task_channel::Node* multi_group_task_channel::PopBatch(int32_t max, int32_t& n,
                                                                   const Clock& clock) {
  Node* first = dataQueue.Locked([&] { return dataQueue.LockedTake(max, n); });
  if (first != nullptr) last_pop_T.store(StampNs(clock), std::memory_order_relaxed);
  return first;
}

bool multi_group_task_channel::tryBeginWork() {
  if (queue_size.load() == 0) return false;
  int32_t max = work_max_cnt.load();
  if (max != 0 && task_current_work_cnt.load() >= max) return false;
  int32_t v = task_current_work_cnt.fetch_add(1) + 1;
  bool trace = entryInfo != nullptr;
  if (trace)
    Trace(Sprintf("+[%d]tryBeginWork :%d (%d)", GetCurrentGoRoutineID(), v,
                  task_current_work_cnt.load()));
  if (max == 0 || v <= max) return true;
  task_current_work_cnt.fetch_sub(1);
  if (trace)
    Trace(Sprintf("-[%d]tryBeginWork fail :%d (%d)", GetCurrentGoRoutineID(), v,
                  task_current_work_cnt.load()));
  return false;
}

bool multi_group_task_channel::endWork(const Clock& clock) {
  int32_t v = task_current_work_cnt.fetch_sub(1) - 1;
  bool trace = entryInfo != nullptr;
  if (trace)
    Trace(Sprintf("-[%d]endWork : %d -> %d (%d)", GetCurrentGoRoutineID(), v + 1, v,
                  task_current_work_cnt.load()));
  if (v == 0) last_activity.store(MonoNs(clock));
  if (v < 0) {
    if (trace) {
      std::string lines;
      entryInfo->Range([&](const SyncCycleList::Entry& e) {
        for (const Any& a : e)
          if (auto* s = std::any_cast<std::string>(&a)) lines += *s;
        lines += "\r\n";
        return true;
      });
      WriteStderr(Sprintf("[BUG][%v]endWork cnt err:%d, (%d), debuginfo \n %s\r\n", id, v,
                          task_current_work_cnt.load(), lines));
    } else {
      WriteStderr(
          Sprintf("[BUG][%v]endWork cnt err:%d, (%d)\r\n", id, v, task_current_work_cnt.load()));
    }
  }
  return true;
}

bool multi_group_task_channel::tryMarkCleanup(double timeoutSecs, const Clock& clock) {
  int64_t now = MonoNs(clock);
  int64_t limit = SaturatingCast<int64_t>(timeoutSecs * 1e9);
  return dataQueue.Locked([&] {
    if (queue_size.load() >= 1 || task_current_work_cnt.load() >= 1) return false;
    int64_t la = last_activity.load();
    if (la == kUnset || now - la <= limit) return false;
    int32_t expect = 0;
    if (!state.compare_exchange_strong(expect, 1)) return false;
    if (queue_size.load() >= 1) {
      state.store(0);
      return false;
    }
    return true;
  });
}

// ---- MultiGroupTask ----

MultiGroupTask::MultiGroupTask(Passkey) : clock_(&SystemClock::Instance()) {}

MultiGroupTask::~MultiGroupTask() {
  JoinFinished();
  // Empty: every running worker holds the pool.
  std::lock_guard lk(threads_mu_);
  for (auto& [n, t] : threads_) t.detach();
}

std::shared_ptr<MultiGroupTask> MultiGroupTask::NewMultiGroupTask() {
  return std::make_shared<MultiGroupTask>(Passkey{});
}

MultiGroupTask& MultiGroupTask::ConfigMinWork(int32_t n) {
  config_min_work_num.store(n);
  return *this;
}
MultiGroupTask& MultiGroupTask::ConfigMaxWork(int32_t n) {
  config_max_work_num.store(n);
  return *this;
}
MultiGroupTask& MultiGroupTask::ConfigGrowIfTaskPiled(int32_t n) {
  config_grow_work_if_task_num.store(n);
  return *this;
}
MultiGroupTask& MultiGroupTask::ConfigChannelMaxQueueSize(int32_t n) {
  channel_max_queue_size.store(n);
  return *this;
}
MultiGroupTask& MultiGroupTask::ConfigClock(Clock& clock) {
  clock_.store(&clock);
  return *this;
}
MultiGroupTask& MultiGroupTask::ConfigIdleSleep(Duration d) {
  idle_sleep_ns_.store(d.Nanoseconds());
  return *this;
}
MultiGroupTask& MultiGroupTask::ConfigDetachLeavers(bool on) {
  detach_leavers_.store(on);
  return *this;
}

MultiGroupTask& MultiGroupTask::ConfigChannelMaxWorkNum(const Key& groupID, int32_t n) {
  if (n < 0) n = 1;
  {
    std::lock_guard lk(config_mu_);
    config_channel_max_work_num[groupID] = n;
  }
  if (ChannelPtr ch = GetChannel(groupID)) ch->work_max_cnt.store(n);
  return *this;
}

void MultiGroupTask::Start() {
  isTerminated.store(0);
  while (worker_num.load() < config_min_work_num.load()) {
    if (!checkGrowWork()) break;
  }
}

void MultiGroupTask::Terminate() {
  isTerminated.store(1);
  {
    std::lock_guard lk(sleep_mu_);
    sleep_cv_.notify_all();
  }
  std::lock_guard lk(park_mu_);
  park_cv_.notify_all();
}

void MultiGroupTask::Stop() {
  Terminate();
  closeWg.Wait();
  JoinFinished();
}

void MultiGroupTask::JoinFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(threads_mu_);
    done.swap(finished_);
  }
  for (std::thread& t : done) {
    // The pool may go on the last of its own workers.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

MultiGroupTask::ChannelPtr MultiGroupTask::onNewChannel() {
  auto ch = std::make_shared<Channel>();
  ch->max_queue_size = channel_max_queue_size.load();
  if (TaskChannelTrace.load(std::memory_order_relaxed)) {
    ch->entryInfo = NewSyncCycleList();
    ch->entryInfo->ConfigMaxSize(20);
  }
  return ch;
}

void MultiGroupTask::releaseChannel(ChannelPtr ch) {
  int32_t n = ch->task_current_work_cnt.load();
  if (n != 0) WriteStderr(Sprintf("releaseChannel err: task_current_work_cnt(%d)", n));
  std::lock_guard lk(channel_pool_mu_);
  channelPool.push_back(std::move(ch));
}

MultiGroupTask::ChannelPtr MultiGroupTask::GetChannel(const Key& groupID) const {
  const Shard& sh = ShardOf(groupID);
  std::shared_lock lk(sh.mu);
  auto it = sh.map.find(groupID);
  return it == sh.map.end() ? nullptr : it->second;
}

MultiGroupTask::ChannelPtr MultiGroupTask::GetOrMakeChannel(const Key& groupID) {
  if (ChannelPtr ch = GetChannel(groupID)) return ch;
  ChannelPtr spare;
  {
    std::lock_guard lk(channel_pool_mu_);
    if (!channelPool.empty()) {
      spare = std::move(channelPool.back());
      channelPool.pop_back();
    }
  }
  if (!spare) spare = onNewChannel();
  // Fill in the record before another thread can see it.
  spare->id = groupID;
  spare->max_queue_size = channel_max_queue_size.load();
  {
    std::lock_guard lk(config_mu_);
    auto it = config_channel_max_work_num.find(groupID);
    spare->work_max_cnt.store(it == config_channel_max_work_num.end() ? 1 : it->second);
  }
  Shard& sh = ShardOf(groupID);
  ChannelPtr found;
  {
    std::unique_lock lk(sh.mu);
    auto [it, inserted] = sh.map.try_emplace(groupID, spare);
    if (inserted) {
      sh.count.fetch_add(1, std::memory_order_relaxed);
      channel_size.fetch_add(1);
      return spare;
    }
    found = it->second;
  }
  releaseChannel(std::move(spare));
  return found;
}

void MultiGroupTask::RangeChannels(const std::function<bool(const ChannelPtr&)>& fn) const {
  for (const Shard& sh : shards_) {
    std::vector<ChannelPtr> chans;
    {
      std::shared_lock lk(sh.mu);
      chans.reserve(sh.map.size());
      for (const auto& [k, ch] : sh.map) chans.push_back(ch);
    }
    for (const ChannelPtr& ch : chans)
      if (!fn(ch)) return;
  }
}

MultiGroupTask::ChannelPtr MultiGroupTask::PickChannel() {
  uint32_t start = pick_start_.fetch_add(1, std::memory_order_relaxed);
  for (size_t i = 0; i < kShards; i++) {
    Shard& sh = shards_[(start + i) % kShards];
    if (sh.count.load(std::memory_order_relaxed) == 0) continue;
    std::shared_lock lk(sh.mu);
    for (const auto& [k, ch] : sh.map)
      if (ch->tryBeginWork()) return ch;
  }
  return nullptr;
}

void MultiGroupTask::EndPost() {
  if (posting_.fetch_sub(1) == 1 && isTerminated.load() != 0) posting_.notify_all();
}

Error MultiGroupTask::PostTask(const Key& groupID, MultiGroupTaskRec rec) {
  return Post(groupID, nullptr, &rec);
}

Error MultiGroupTask::Post(const Key& groupID, std::function<void()>* fn, MultiGroupTaskRec* rec) {
  if (isTerminated.load() == 1) return ErrPoolStopped();
  // Counted before the second look at the flag: a worker of a stopped pool
  // leaves only when no post is between that look and its push, so a post
  // that gets past the look is run.
  posting_.fetch_add(1);
  ScopeExit endPost([this] { EndPost(); });
  if (isTerminated.load() == 1) return ErrPoolStopped();
  GroupTask* t = GroupTask::New();
  if (rec != nullptr) {
    if (TaskChannelTrace.load(std::memory_order_relaxed))
      rec->CallStack = StackTrace::Capture(2).ToString();
    rec->groupID = groupID;
    t->full = NewDlinknodeFromPool<MultiGroupTaskRec>();
    t->full->Value = std::move(*rec);
  } else {
    t->fn = std::move(*fn);
  }
  ChannelPtr ch = GetOrMakeChannel(groupID);
  taskcnt.fetch_add(1);
  if (Error err = ch->Push(t, *clock_.load())) {
    taskcnt.fetch_sub(1);
    pushfailcnt.fetch_add(1);
    return err;
  }
  pushcnt.fetch_add(1);
  // A worker holding the group drains it (and takes it again when a task
  // came after its last pop).
  int32_t max = ch->work_max_cnt.load();
  if (max != 0 && ch->task_current_work_cnt.load() >= max) return {};
  AskForWorker();
  return {};
}

void MultiGroupTask::AskForWorker() {
  // A worker looking for work takes it; else wake a sleeping one.
  post_epoch_.fetch_add(1);
  if (ClaimLooker() || WakeIdle()) return;
  // No worker can take the group now: start one, one start at a time.
  int32_t grow = config_grow_work_if_task_num.load();
  if (grow > 0 && taskcnt.load() > grow && starting_.load() == 0) checkGrowWork();
}

bool MultiGroupTask::ClaimLooker() {
  for (int32_t f = lookers_free_.load(); f > 0;)
    if (lookers_free_.compare_exchange_weak(f, f - 1)) return true;
  return false;
}

bool MultiGroupTask::WakeIdle() {
  if (sleepers_hint_.load() == 0) return false;
  {
    std::lock_guard lk(sleep_mu_);
    if (wakes_ >= sleepers_) return false;
    wakes_++;
  }
  sleep_cv_.notify_one();
  return true;
}

Error MultiGroupTask::PostTaskFunc(const Key& groupID, std::function<void()> fn) {
  if (TaskChannelTrace.load(std::memory_order_relaxed)) {
    // The trace keeps each post's call stack in a record.
    MultiGroupTaskRec rec;
    rec.Func = std::move(fn);
    rec.Cb = onTaskFuncNoArgs;
    return Post(groupID, nullptr, &rec);
  }
  return Post(groupID, &fn, nullptr);
}

Error MultiGroupTask::PostTaskFuncArgs(const Key& groupID, ArgsFunc fn, std::vector<Any> args) {
  MultiGroupTaskRec rec;
  rec.Args = std::move(args);
  rec.paramFunc = std::move(fn);
  rec.Cb = onTaskFuncArgs;
  return PostTask(groupID, std::move(rec));
}

Error MultiGroupTask::PostTaskArgs(const Key& groupID, std::function<void(MultiGroupTaskRec&)> cb,
                                   std::vector<Any> args) {
  MultiGroupTaskRec rec;
  rec.Args = std::move(args);
  rec.Cb = std::move(cb);
  return PostTask(groupID, std::move(rec));
}

Error MultiGroupTask::PostTaskArgsEx(const Key& groupID, ArgsFunc fn, std::vector<Any> args) {
  if (!fn) throw Panic("PostTaskArgsEx: fn must not be empty");
  MultiGroupTaskRec rec;
  rec.Args = std::move(args);
  rec.Cb = [fn = std::move(fn)](MultiGroupTaskRec& r) { fn(r.Args); };
  return PostTask(groupID, std::move(rec));
}

bool MultiGroupTask::WaitForFuncDone(const Key& groupID, Duration timeout,
                                     std::function<void()> fn) {
  auto wg = std::make_shared<WaitGroup>();
  wg->Add(1);
  PostTaskFunc(groupID, [wg, fn = std::move(fn)] {
    ScopeExit done([&] { wg->Done(); });
    if (fn) fn();
  });
  return WaitFor(*wg, timeout);
}

bool MultiGroupTask::checkGrowWork() {
  if (worker_num.fetch_add(1) + 1 > config_max_work_num.load()) {
    worker_num.fetch_sub(1);
    return false;
  }
  starting_.fetch_add(1);
  {
    // A parked thread takes the start: no thread is made.
    std::lock_guard lk(park_mu_);
    if (parked_ > handoffs_) {
      handoffs_++;
      workers_started_.fetch_add(1, std::memory_order_relaxed);
      park_cv_.notify_one();
      return true;
    }
  }
  JoinFinished();
  // Counted before the thread starts, so Stop never misses a new thread.
  closeWg.Add(1);
  try {
    // The thread files itself under finished_ (or detaches) as it ends,
    // which waits for this lock: the thread is in threads_ by then.
    std::lock_guard lk(threads_mu_);
    uint64_t n = next_thread_++;
    threads_.emplace(n, std::thread([self = shared_from_this(), n] { self->threadMain(n); }));
    workers_started_.fetch_add(1, std::memory_order_relaxed);
  } catch (const std::system_error& e) {
    worker_num.fetch_sub(1);
    starting_.fetch_sub(1);
    closeWg.Done();
    WriteStderr(Sprintf("[%s]MultiGroupTask: cannot start a worker: %s\n", NowString(), e.what()));
    return false;
  }
  return true;
}

MultiGroupTask::ChannelPtr MultiGroupTask::IdleSleep() {
  // Under load the next post comes within microseconds: look for it a short
  // while before lying down. A worker looking is idle: the first post that
  // needs a worker meanwhile counts on it, and neither wakes another nor
  // starts one. It walks the groups again only when a post asked for a
  // worker since its last walk.
  // A few lookers serve the posts; more would only take the cores from the
  // posters and the workers that run tasks.
  constexpr auto kLook = std::chrono::microseconds(30);
  constexpr int32_t kMaxLookers = 2;
  ChannelPtr ch;
  bool looked = lookers_.fetch_add(1) < kMaxLookers;
  if (looked) {
    lookers_free_.fetch_add(1);
    uint32_t seen = post_epoch_.load();
    ch = PickChannel();
    auto until = std::chrono::steady_clock::now() + kLook;
    while (!ch && isTerminated.load() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
      uint32_t e = post_epoch_.load();
      if (e == seen) continue;
      seen = e;
      ch = PickChannel();
    }
    if (ch) {
      ClaimLooker();
      lookers_.fetch_sub(1);
      return ch;
    }
  } else {
    lookers_.fetch_sub(1);
  }
  std::unique_lock lk(sleep_mu_);
  sleepers_++;
  sleepers_hint_.store(sleepers_);
  lk.unlock();
  if (auto hook = lieDownHook.load(std::memory_order_relaxed)) hook(*this);
  // Counted as asleep before it stops counting as looking.
  if (looked) {
    ClaimLooker();
    lookers_.fetch_sub(1);
  }
  // A post made before this worker counted as asleep did not wake it: look
  // once more now that posts will.
  ch = isTerminated.load() != 0 ? nullptr : PickChannel();
  lk.lock();
  if (!ch) {
    sleep_cv_.wait_for(lk, std::chrono::nanoseconds(idle_sleep_ns_.load()),
                       [&] { return wakes_ > 0 || isTerminated.load() != 0; });
    if (wakes_ > 0) wakes_--;
  }
  sleepers_--;
  sleepers_hint_.store(sleepers_);
  // Wake-ups that no worker still asleep can take were handed to this one
  // while it found work of its own on its last look: each stands for a post
  // that counts on a worker, so each is asked for again.
  int32_t handOn = wakes_ > sleepers_ ? wakes_ - sleepers_ : 0;
  wakes_ -= handOn;
  lk.unlock();
  for (; handOn > 0; handOn--) AskForWorker();
  return ch;
}

void MultiGroupTask::threadMain(uint64_t self) {
  SetCurrentThreadName("MultiGroupTask");
  ScopeExit end([&] {
    {
      std::lock_guard lk(threads_mu_);
      auto it = threads_.find(self);
      if (detach_leavers_.load())
        it->second.detach();
      else
        finished_.push_back(std::move(it->second));
      threads_.erase(it);
    }
    closeWg.Done();
  });
  do {
    doWorker();
  } while (Park());
}

bool MultiGroupTask::Park() {
  // Long enough to carry a thread from one burst of growth to the next.
  constexpr auto kPark = std::chrono::seconds(2);
  std::unique_lock lk(park_mu_);
  if (isTerminated.load() != 0) return false;
  parked_++;
  park_cv_.wait_for(lk, kPark, [&] { return handoffs_ > 0 || isTerminated.load() != 0; });
  parked_--;
  // A start handed over is taken even when the pool stopped meanwhile: the
  // worker is counted already, and leaves at once.
  if (handoffs_ == 0) return false;
  handoffs_--;
  return true;
}

void MultiGroupTask::doWorker() {
  auto loop = [this] {
    bool lowered = false;
    ScopeExit leave([&] {
      if (!lowered) worker_num.fetch_sub(1);
    });
    starting_.fetch_sub(1);
    int idle = 0;  // idle sleeps since the last work
    for (;;) {
      ChannelPtr ch = PickChannel();
      if (!ch && isTerminated.load() == 1) {
        // Posts past their stop check land before the last look.
        for (int32_t p = posting_.load(); p != 0; p = posting_.load()) posting_.wait(p);
        ch = PickChannel();
        if (!ch) return;
      }
      if (!ch) {
        if (idle > 0) {
          // Leaving and lowering the count are one step, so workers leaving
          // together never take the pool below its minimum.
          int32_t w = worker_num.load();
          while (w > config_min_work_num.load()) {
            if (worker_num.compare_exchange_weak(w, w - 1)) {
              lowered = true;
              return;
            }
          }
        }
        if (idle % 10 == 0 && worker_num.load() <= config_min_work_num.load()) doIdle();
        ch = IdleSleep();
        idle++;
        if (!ch) continue;
      }
      // Drain the group; take it again when a task came after the last pop.
      do {
        ScopeExit end([&] { ch->endWork(*clock_.load()); });
        doChannelWork(*ch);
      } while (ch->tryBeginWork());
      idle = 0;
    }
  };
  if (!CatchWorkerPanics.load()) {
    loop();
    return;
  }
  try {
    loop();
  } catch (...) {
    PanicHandler();
  }
}

void MultiGroupTask::doChannelWork(Channel& ch) {
  using Node = Channel::Node;
  Node* next = nullptr;
  // Tasks left behind by a failure outside the task guard are dropped.
  ScopeExit drop([&] {
    while (next != nullptr) {
      Node* n = next;
      next = n->next;
      GroupTask::Free(n);
      ch.queue_size.fetch_sub(1);
      taskcnt.fetch_sub(1);
    }
  });
  const Clock& clock = *clock_.load();
  for (;;) {
    // A group open to several workers hands out one task at a time.
    int32_t n = 0;
    next = ch.PopBatch(ch.work_max_cnt.load() == 1 ? 0 : 1, n, clock);
    if (next == nullptr) return;
    while (next != nullptr) {
      Node* t = next;
      next = t->next;
      // The next node was written on the poster's core: fetch it while
      // this task runs.
      if (next != nullptr) __builtin_prefetch(next);
      // A task counts as queued (in its group and the pool) until its turn.
      ch.queue_size.fetch_sub(1);
      taskcnt.fetch_sub(1);
      popcnt.fetch_add(1);
      if (t->full != nullptr) {
        MultiGroupTaskRec& rec = t->full->Value;
        if (isTerminated.load() == 1) rec.err = ErrWorkStopped();
        rec.CallBack();
      } else if (t->fn) {
        // As CallBack of the record would run onTaskFuncNoArgs.
        if (!CatchWorkerPanics.load()) {
          t->fn();
        } else {
          try {
            t->fn();
          } catch (...) {
            PanicHandler();
          }
        }
      }
      GroupTask::Free(t);
    }
  }
}

void MultiGroupTask::doIdle() {
  if (free_channel_timeout_secs <= 0) return;
  int32_t expect = 0;
  if (!free_channel_flag.compare_exchange_strong(expect, 1)) return;
  ScopeExit reset([&] { free_channel_flag.store(0); });
  int64_t now = MonoNs(*clock_.load());
  int64_t last = last_free_channel_t.load();
  if (last == Channel::kUnset ||
      now - last > SaturatingCast<int64_t>(free_channel_timeout_secs * 1e9)) {
    cleanup(free_channel_timeout_secs);
    last_free_channel_t.store(now);
  }
}

void MultiGroupTask::cleanup(double timeoutSecs) {
  const Clock& clock = *clock_.load();
  std::vector<ChannelPtr> removed;
  for (Shard& sh : shards_) {
    if (sh.count.load(std::memory_order_relaxed) == 0) continue;
    std::unique_lock lk(sh.mu);
    for (auto it = sh.map.begin(); it != sh.map.end();) {
      if (it->second->tryMarkCleanup(timeoutSecs, clock)) {
        removed.push_back(std::move(it->second));
        it = sh.map.erase(it);
        sh.count.fetch_sub(1, std::memory_order_relaxed);
        channel_size.fetch_sub(1);
      } else {
        ++it;
      }
    }
  }
  for (const ChannelPtr& ch : removed) {
    int32_t left = ch->queue_size.load();
    if (left > 0) {
      std::string text = Sprintf("[BUG][%s][%p]清理完后,队列中居然还有任务:%d\n", NowString(), ch->id, left);
      WriteStderr(text);
      doFatalCb(*ch, NewError(text));
    }
  }
}

void MultiGroupTask::doFatalCb(Channel& ch, const Error& err) {
  MultiGroupTaskRec rec;
  while (ch.Pop(rec, *clock_.load())) {
    taskcnt.fetch_sub(1);
    popcnt.fetch_add(1);
    if (OnFatalCallBack) {
      OnFatalCallBack(*this, rec, err);
      continue;
    }
    Key group = rec.groupID;
    if (Error e = PostTask(group, std::move(rec)))
      WriteStderr(Sprintf("[%s]MultiGroupTask: task of group [%v] lost: %s\n", NowString(), group, e.Text()));
  }
}

// ---- DefaultWorkers ----

MultiGroupTask* DefaultWorkers() {
  // Never destroyed: detached workers may outlive every static.
  static std::shared_ptr<MultiGroupTask>* holder = [] {
    auto* h = new std::shared_ptr<MultiGroupTask>(MultiGroupTask::NewMultiGroupTask());
    // Never stopped: nothing would join the thread of a surplus worker
    // that left after the last growth.
    (*h)->ConfigMaxWork(8192).ConfigMinWork(2).ConfigChannelMaxQueueSize(8192).ConfigDetachLeavers(true);
    (*h)->Start();
    return h;
  }();
  return holder->get();
}

bool checkDefaultWorkers() { return DefaultWorkers() != nullptr; }

}  // namespace utils
