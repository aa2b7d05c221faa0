// The concurrency unit (utils_concurrency): threads and wait groups, the
// worker pools, queues and lists (locked and unlocked), concurrent maps,
// object pools, counters and speed monitors, the reading filters, and
// publish/subscribe. Uses text, errors, time and values.
//
// MultiGroupTask: a pool of worker threads running posted tasks, each tagged
// with a group id (a Key). Tasks of one group run one at a time in posting
// order (unless the group is given more workers with
// ConfigChannelMaxWorkNum); groups run in parallel. A worker that takes a
// group drains it, tasks posted meanwhile included; from a group of one
// worker it unlinks all queued tasks at a time, each of which counts as
// queued (queue_size, taskcnt) until its turn.
//
// Workers: Start brings them to the minimum. A worker out of work looks for
// more for 30 us, then sleeps. A post to a group that no worker holds counts
// on one looking worker that no earlier post counts on, else wakes one
// sleeping worker; only when none sleeps or looks free,
// no started worker is still on its way to its first look, and more than
// config_grow_work_if_task_num tasks are pending does the post start one more
// worker (up to the maximum). Sleeping workers wake on such a post or when
// the idle interval (100 ms) ends; a surplus worker leaves when an idle sleep
// brought it nothing. A worker within the minimum runs the idle cleaner, which
// removes groups that have been empty and unworked for longer than
// free_channel_timeout_secs (60 s; measured on the pool's Clock, so tests
// drive it with a ManualClock and call doIdle/cleanup themselves).
//
// Stop/Terminate refuse further posts; a post either lands before the refusal
// and runs (queued tasks still run, with GetError() set to
// "[工作停止]请勿执行耗时操作") or is refused with "[停止工作]不能压入任务".
// Stop waits until every worker has left and its thread (unless detached)
// has ended; a task must not Stop its own pool.
//
// Threads: every operation may be called from any thread. The pool owns its
// worker threads. The thread of a worker that left stays parked for 2 s, and
// a worker start in that time runs on it instead of a new thread (a thread
// start costs the poster far more than a post); then it ends. Stop and
// Terminate end parked threads at once. An ended thread is joined by Stop,
// by the next thread start, or when the pool goes. A pool made with
// ConfigDetachLeavers(true) instead detaches each thread as it ends: for a
// pool that is never stopped, where a thread that ended would otherwise stay
// unjoined until the next growth, or for good.
// Pools are made by NewMultiGroupTask and shared: each worker holds the pool,
// so Stop a pool before dropping the last reference to it. DefaultWorkers()
// is the process-wide pool (2..8192 workers, 8192 tasks per group), made and
// started once, never stopped or destroyed; its workers detach as they
// leave.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "clock.h"
#include "error.h"
#include "key.h"
#include "synccyclelist.h"
#include "syncmap.h"
#include "dlinklist.h"
#include "syncqueue.h"
#include "thread.h"
#include "timeutil.h"

namespace utils {

class MultiGroupTask;
class MultiGroupTaskSignGroup;
struct MultiGroupTaskSignRec;

// Process-wide switch (off): with it on, each post records the poster's call
// stack and each new group keeps a trace of 20 lines of its work counts.
extern std::atomic<bool> TaskChannelTrace;

// One posted task.
struct MultiGroupTaskRec {
  Key groupID;
  Error err;  // set when the task is taken after the pool was stopped
  std::vector<Any> Args;
  Any paramFunc;
  std::function<void(MultiGroupTaskRec&)> Cb;
  std::string CallStack;
  // The function of PostTaskFunc, kept here rather than in paramFunc: a
  // std::function does not fit std::any's inline storage (a heap block per
  // post, freed on a worker's thread).
  std::function<void()> Func;

  const Key& GetGroupID() const { return groupID; }
  const Error& GetError() const { return err; }
  // Runs Cb with this record, guarded when CatchWorkerPanics is on.
  void CallBack();
};

// One queued task: the function of a PostTaskFunc post, or the full record
// of any other post (a pooled node). 48 bytes, from a pool of its own: the
// common post writes and the worker reads this node and no more.
struct GroupTask {
  GroupTask* next = nullptr;
  std::function<void()> fn;
  DLinkNode<MultiGroupTaskRec>* full = nullptr;

  // A node from the pool; Free gives it (and its record) back.
  static GroupTask* New();
  static void Free(GroupTask* t);
};

// The queue of one group: task nodes linked first to last through `next`
// under a short spin lock. Every step under the lock is O(1): a post appends
// one node, a worker takes the whole queue at once, so neither holds the
// lock while it touches the other's nodes.
// Threads: the Locked* members only inside Locked(); Locked() from any thread.
class GroupTaskQueue {
 public:
  using Node = GroupTask;

  GroupTaskQueue() = default;
  ~GroupTaskQueue();  // gives queued nodes back to the pool
  GroupTaskQueue(const GroupTaskQueue&) = delete;
  GroupTaskQueue& operator=(const GroupTaskQueue&) = delete;

  template <class F>
  decltype(auto) Locked(F&& fn) {
    Lock();
    struct Unlock {
      std::atomic<bool>& l;
      ~Unlock() { l.store(false, std::memory_order_release); }
    } unlock{locked_};
    return fn();
  }

  void LockedAppend(Node* n) {
    n->next = nullptr;
    if (tail_ != nullptr) {
      tail_->next = n;
    } else {
      head_ = n;
    }
    tail_ = n;
    cnt_++;
  }
  // Unlinks up to max nodes (all when max <= 0); returns the first of them,
  // linked through `next` and ended by nullptr, and their number in n.
  Node* LockedTake(int32_t max, int32_t& n) {
    Node* first = head_;
    if (first == nullptr) {
      n = 0;
      return nullptr;
    }
    if (max <= 0 || max >= cnt_) {
      n = cnt_;
      head_ = tail_ = nullptr;
      cnt_ = 0;
      return first;
    }
    Node* last = first;
    for (int32_t i = 1; i < max; i++) last = last->next;
    head_ = last->next;
    last->next = nullptr;
    cnt_ -= max;
    n = max;
    return first;
  }
  int32_t LockedCount() const { return cnt_; }

 private:
  void Lock();

  std::atomic<bool> locked_{false};
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  int32_t cnt_ = 0;
};

// One group: its queue and counters. Shared by the pool's map, posters and
// workers; a record removed by the cleaner stays valid while held.
struct multi_group_task_channel {
  using Node = GroupTaskQueue::Node;

  // Steady-clock instants in ns since the clock's epoch; kUnset = unset.
  static constexpr int64_t kUnset = INT64_MIN;

  // The cache lines a post touches: one it reads, one it shares with the
  // worker holding the group.
  // Read by every post; kept off the line of the record's reference count.
  alignas(64) std::atomic<int32_t> state{0};  // 0 usable, 1 marked for removal
  std::atomic<int32_t> work_max_cnt{1};  // 0: no limit
  int32_t max_queue_size = 0;
  std::atomic<int32_t> push_err_n{0};
  Key id;

 private:
  std::atomic<bool> has_last_push_{false};  // set once
  std::atomic<bool> has_last_push_stack_{false};

 public:
  // Changed by posts and by the worker holding the group.
  alignas(64) std::atomic<int32_t> task_current_work_cnt{0};
  std::atomic<int32_t> queue_size{0};
  GroupTaskQueue dataQueue;
  std::atomic<int64_t> last_push_T{kUnset};
  // Written by the worker alone.
  alignas(64) std::atomic<int64_t> last_pop_T{kUnset};
  std::atomic<int64_t> last_activity{kUnset};
  std::unique_ptr<SyncCycleList> entryInfo;  // only with TaskChannelTrace

  // What the status texts show of the last accepted and last refused record.
  bool HasLastPushTask() const { return has_last_push_.load(std::memory_order_relaxed); }
  bool HasLastPushFailTask() const { return has_last_push_fail_.load(std::memory_order_relaxed); }
  std::string LastPushCallStack() const;
  std::string LastPushFailCallStack() const;

  // Appends the task unless the group is marked or full (then the error
  // text, and the task is given back to the pool).
  Error Push(GroupTask* t, const Clock& clock);
  // Takes the oldest record; false when none.
  bool Pop(MultiGroupTaskRec& out, const Clock& clock);
  // Unlinks up to max oldest records (all when max <= 0) in one step and
  // sets last_pop_T; returns the first node (linked through `next`) and
  // their number in n. They still count as queued: the taker lowers
  // queue_size and the pool's taskcnt as each task's turn comes, and gives
  // each node back to the pool.
  Node* PopBatch(int32_t max, int32_t& n, const Clock& clock);
  // May this worker take the group?
  bool tryBeginWork();
  bool endWork(const Clock& clock);
  // Marks an idle, empty, unworked group for removal (atomic with Push).
  bool tryMarkCleanup(double timeoutSecs, const Clock& clock);

  // Status texts (multigrouptask_status.cpp): lines of id, work and task
  // counts and call stacks; a JSON object of the counts.
  std::string StatusString() const;
  std::string String() const;

 private:
  void Trace(std::string line);

  std::atomic<bool> has_last_push_fail_{false};
  mutable std::mutex last_mu_;
  std::string last_push_callstack_;
  StackTrace last_push_fail_stack_;
  std::string last_push_fail_callstack_;
};

class MultiGroupTask : public std::enable_shared_from_this<MultiGroupTask> {
  struct Passkey {};

 public:
  using Channel = multi_group_task_channel;
  using ChannelPtr = std::shared_ptr<Channel>;
  using FatalCallBack = std::function<void(MultiGroupTask&, MultiGroupTaskRec&, const Error&)>;

  explicit MultiGroupTask(Passkey);
  ~MultiGroupTask();
  MultiGroupTask(const MultiGroupTask&) = delete;
  MultiGroupTask& operator=(const MultiGroupTask&) = delete;

  static std::shared_ptr<MultiGroupTask> NewMultiGroupTask();

  std::string Id;  // a label; the pool never reads it

  MultiGroupTask& ConfigMinWork(int32_t n);
  MultiGroupTask& ConfigMaxWork(int32_t n);
  MultiGroupTask& ConfigGrowIfTaskPiled(int32_t n);
  MultiGroupTask& ConfigChannelMaxQueueSize(int32_t n);
  MultiGroupTask& ConfigChannelMaxWorkNum(const Key& groupID, int32_t n);
  // The clock of activity times and cleaner sweeps (kept by the caller).
  MultiGroupTask& ConfigClock(Clock& clock);
  // How long an idle worker waits between looks for work (100 ms).
  MultiGroupTask& ConfigIdleSleep(Duration d);
  // Workers detach their thread as they leave (off: they are joined later).
  // Set before Start, for pools that are never stopped.
  MultiGroupTask& ConfigDetachLeavers(bool on);
  // Receives the tasks left in a group that the cleaner removed. Without it
  // such tasks are posted again (to a fresh group of the same id).
  FatalCallBack OnFatalCallBack;

  int32_t GetChannelMaxQueueSize() const { return channel_max_queue_size.load(); }
  int32_t TaskCnt() const { return taskcnt.load(); }
  // Worker threads started since the pool was made.
  int64_t WorkersStarted() const { return workers_started_.load(); }
  // Workers asleep waiting for a post now.
  int32_t IdleWorkers() const { return sleepers_hint_.load(); }

  void Start();
  void Terminate();
  void Stop();

  Error PostTask(const Key& groupID, MultiGroupTaskRec rec);
  Error PostTaskFunc(const Key& groupID, std::function<void()> fn);
  Error PostTaskFuncArgs(const Key& groupID, std::function<void(const std::vector<Any>&)> fn,
                         std::vector<Any> args);
  Error PostTaskArgs(const Key& groupID, std::function<void(MultiGroupTaskRec&)> cb,
                     std::vector<Any> args);
  Error PostTaskArgsEx(const Key& groupID, std::function<void(const std::vector<Any>&)> fn,
                       std::vector<Any> args);
  // Posts fn and waits at most timeout for it to end; false on time-out
  // (also when the post was refused).
  bool WaitForFuncDone(const Key& groupID, Duration timeout, std::function<void()> fn);

  // The group record of groupID, or nullptr.
  ChannelPtr GetChannel(const Key& groupID) const;
  // Calls fn for every group record (in the map's own order) until it
  // returns false.
  void RangeChannels(const std::function<bool(const ChannelPtr&)>& fn) const;

  // Sign groups (multigrouptask_sign.h): callbacks registered under an id
  // within a sign group; a trigger runs the group's callbacks one after
  // another as one task of the pool, under the sign group's id.
  using SignFunc = std::function<void(const std::vector<Any>&)>;
  using SignDoneFunc = std::function<void(const Key& groupid, int n)>;
  // False when id is registered already (the first registration stays).
  bool SignRegister(const Key& id, const Key& groupid, SignFunc cb);
  bool SignUnRegister(const Key& id);
  // False, posting nothing, when no sign group groupid exists. done, when
  // set, receives the group id and the number of callbacks run (-1 when
  // the group was still running an earlier trigger).
  bool SignTrigger(const Key& groupid, SignDoneFunc done, std::vector<Any> args);
  int SignCount() const;
  int SignGroupCount() const;
  // Deletes the sign groups without registrations.
  void CleanUseless();
  std::shared_ptr<MultiGroupTaskSignGroup> checkGetSignGroup(const Key& groupid, bool create);
  void onSignTask(MultiGroupTaskRec& rec);

  // Status texts (multigrouptask_status.cpp). DetailsEx lists the groups
  // with queued tasks (all groups when all), busiest first, at most max of
  // them when max > 0; GroupStatus is "NULL" for a group that does not exist.
  std::string StatusString() const;
  std::string DetailsEx(bool all, int max) const;
  std::string Details(bool all) const { return DetailsEx(all, 0); }
  std::string GroupStatus(const Key& groupid) const;

  SyncMap<Key, std::shared_ptr<MultiGroupTaskSignRec>> signMap;
  SyncMap<Key, std::shared_ptr<MultiGroupTaskSignGroup>> signGroupMap;
  // 0: unregistering the last sign of a group deletes the group.
  std::atomic<int64_t> config_remove_flag{1};

  // Tests: called by a worker lying down, once it counts as asleep and
  // before it stops looking and makes its last look (none when null).
  std::atomic<void (*)(MultiGroupTask&)> lieDownHook{nullptr};

  // Pool steps, public so that tests and diagnostics can drive them.
  ChannelPtr PickChannel();
  void doIdle();
  void cleanup(double timeoutSecs);

  // Counters. The flag and the configuration, read by every post and task,
  // sit on other cache lines than the counters that posts and tasks change.
  alignas(64) std::atomic<int32_t> isTerminated{0};
  alignas(64) std::atomic<int32_t> worker_num{0};
  std::atomic<int32_t> taskcnt{0};
  std::atomic<int32_t> popcnt{0};
  std::atomic<int32_t> pushfailcnt{0};
  std::atomic<int32_t> free_channel_flag{0};
  std::atomic<int32_t> channel_size{0};
  // Changed by posts alone.
  alignas(64) std::atomic<int32_t> pushcnt{0};
  // Configuration (set before use).
  alignas(64) std::atomic<int32_t> config_grow_work_if_task_num{5};
  std::atomic<int32_t> config_max_work_num{1024};
  std::atomic<int32_t> config_min_work_num{5};
  std::atomic<int32_t> channel_max_queue_size{4096};
  double free_channel_timeout_secs = 60.0;

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<Key, ChannelPtr> map;
    std::atomic<size_t> count{0};  // lets walks skip empty shards unlocked
  };
  static constexpr size_t kShards = 32;

  // The post steps of PostTask (rec set) and PostTaskFunc (fn set).
  Error Post(const Key& groupID, std::function<void()>* fn, MultiGroupTaskRec* rec);
  ChannelPtr GetOrMakeChannel(const Key& groupID);
  ChannelPtr onNewChannel();
  void releaseChannel(ChannelPtr ch);
  bool checkGrowWork();
  // The body of a worker thread: one worker, then, parked, as many more as
  // starts are handed to it.
  void threadMain(uint64_t n);
  void doWorker();
  // Waits a while for a start to be handed over; false when none came or the
  // pool was stopped.
  bool Park();
  void doChannelWork(Channel& ch);
  void doFatalCb(Channel& ch, const Error& err);
  // Sleeps until woken by a post, Terminate or the idle interval; returns a
  // group taken on the look made after lying down, if any.
  ChannelPtr IdleSleep();
  // For a post whose group no worker holds: a free looker, else a sleeper,
  // else a start when growth is due.
  void AskForWorker();
  // Takes one looking worker that no post counts on yet; false when none.
  // A looker gives up its own count (or another's) as it stops looking.
  bool ClaimLooker();
  // Wakes one sleeping worker that no other post woke yet; false when none.
  bool WakeIdle();
  void EndPost();
  void JoinFinished();
  Shard& ShardOf(const Key& k) { return shards_[k.Hash() % kShards]; }
  const Shard& ShardOf(const Key& k) const { return shards_[k.Hash() % kShards]; }

  Shard shards_[kShards];
  std::atomic<uint32_t> pick_start_{0};
  std::atomic<int64_t> workers_started_{0};

  std::mutex channel_pool_mu_;
  std::vector<ChannelPtr> channelPool;

  mutable std::mutex config_mu_;
  std::unordered_map<Key, int32_t> config_channel_max_work_num;

  WaitGroup closeWg;
  std::atomic<int64_t> last_free_channel_t{Channel::kUnset};  // steady ns
  std::atomic<Clock*> clock_;
  std::atomic<int64_t> idle_sleep_ns_{100'000'000};

  // Wake-up accounting. Every post that finds its group free asks for one
  // worker (AskForWorker) after its push and after raising post_epoch_, and
  // counts on exactly one of:
  //  - a looker: it takes one of lookers_free_ (lookers_free_ <= lookers_).
  //    A looker walks the groups again whenever post_epoch_ moved, and as it
  //    stops looking it takes back one count (its own, or one a post took):
  //    it is counted in sleepers_ first and then makes a last look, which
  //    sees every push of a post that took a count from it;
  //  - a sleeper: wakes_ + 1 while wakes_ < sleepers_ (under sleep_mu_,
  //    where 0 <= wakes_ <= sleepers_ always holds). A sleeper leaves
  //    sleepers_ taking one wake-up, or on its idle time-out or the stop
  //    with none left, or with work found on its last look; in that case
  //    the wake-ups no remaining sleeper can take (wakes_ > sleepers_) were
  //    meant for it and are asked for again, one AskForWorker each;
  //  - a start, when growth is due; else on no one: every worker is busy
  //    and walks the groups again before it lies down.
  // Posts past the stop check and not yet done; a worker leaves a stopped
  // pool only once this is 0 and its last look found nothing.
  alignas(64) std::atomic<int32_t> posting_{0};
  // Workers started that have not yet looked for work, and workers looking
  // for work before they lie down that no post counts on yet.
  alignas(64) std::atomic<int32_t> starting_{0};
  std::atomic<int32_t> lookers_free_{0};
  std::atomic<int32_t> lookers_{0};  // workers looking now
  // Raised by every post that found its group free, after its push.
  alignas(64) std::atomic<uint32_t> post_epoch_{0};
  // Sleeping workers and the wake-ups handed to them (under sleep_mu_).
  std::mutex sleep_mu_;
  std::condition_variable sleep_cv_;
  int32_t sleepers_ = 0;
  int32_t wakes_ = 0;
  std::atomic<int32_t> sleepers_hint_{0};  // sleepers_, read without the lock

  // Threads of workers that left, parked for a while in case a start comes,
  // and the starts handed to them (under park_mu_).
  std::mutex park_mu_;
  std::condition_variable park_cv_;
  int32_t parked_ = 0;
  int32_t handoffs_ = 0;

  // Worker threads: running ones by number, ended ones waiting to be joined.
  std::mutex threads_mu_;
  std::unordered_map<uint64_t, std::thread> threads_;
  std::vector<std::thread> finished_;
  std::atomic<bool> detach_leavers_{false};
  uint64_t next_thread_ = 0;
};

// The process-wide pool, made, configured and started on first use.
MultiGroupTask* DefaultWorkers();
// Makes DefaultWorkers once; true when it exists.
bool checkDefaultWorkers();

}  // namespace utils
