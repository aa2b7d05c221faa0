/*
 * Registers callbacks under an id and a group id, and runs a whole group's callbacks as one task
 * of the pool. SignRegister fills a pooled record and enters it in signMap, which keeps ids unique
 * across groups, and then in its group's list. SignTrigger posts a task that comes back through
 * onSignTask, which looks the group up again, calls Execute and passes the count to the done
 * function.
 */
#include "multigrouptask_sign.h"

#include <cstdio>
#include <utility>

#include "error.h"
#include "fmt.h"
#include "ordinary_lines.h"
#include "time_routines.h"
#include "waitfor.h"

namespace utils {

namespace {

constexpr size_t kSignRecPoolCap = 1024;

void WriteStderr(const std::string& s) { WriteOrdinaryLine(s); }

}  // namespace

// ---- records and their pool ----

void MultiGroupTaskSignRec::Release() {
  int32_t expected = 1;
  // Only the step from 1 to 0 passes, so of two racing releases one throws, as does releasing a
  // record whose flag was never set to 1.
  if (!releaseflag.compare_exchange_strong(expected, 0)) throw Panic("[BUG]多次归还");
  id = Key();
  groupid = Key();
  // Drops whatever the callback captured now, not when the idle record is next reused.
  cb = nullptr;
  if (ownerPool) ownerPool->Put(shared_from_this());
}

SignRecPool& SignRecPool::Instance() {
  static SignRecPool* pool = new SignRecPool();  // never destroyed
  return *pool;
}

std::shared_ptr<MultiGroupTaskSignRec> SignRecPool::Get() {
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      auto rec = std::move(idle_.back());
      idle_.pop_back();
      return rec;
    }
  }
  return std::make_shared<MultiGroupTaskSignRec>();
}

void SignRecPool::Put(std::shared_ptr<MultiGroupTaskSignRec> rec) {
  std::lock_guard lk(mu_);
  // When the pool is full the record is not kept, and it is freed with its last reference.
  if (idle_.size() < kSignRecPoolCap) idle_.push_back(std::move(rec));
}

size_t SignRecPool::IdleCount() const {
  std::lock_guard lk(mu_);
  return idle_.size();
}

// ---- sign groups ----

bool MultiGroupTaskSignGroup::Add(const std::shared_ptr<MultiGroupTaskSignRec>& rec) {
  return !list.LoadOrStore(rec->id, rec).second;
}

void MultiGroupTaskSignGroup::Remove(const Key& id) { list.Erase(id); }

int MultiGroupTaskSignGroup::Count() const { return SyncMapLength(list); }

Time MultiGroupTaskSignGroup::LastDispTime() const {
  std::lock_guard lk(mu_);
  return lastdisp_t;
}

std::string MultiGroupTaskSignGroup::LastDispStr() const {
  std::lock_guard lk(mu_);
  return lastdispstr;
}

int MultiGroupTaskSignGroup::Execute(MultiGroupTaskRec& rec) {
  int32_t idle = 0;
  if (!dispflag.compare_exchange_strong(idle, 1)) {
    std::lock_guard lk(mu_);
    // lastdisp_t is when the running Execute began, not its current callback. With three callbacks
    // of 4 s each, a trigger refused at 9 s stays silent and one refused at 11 s warns.
    if (Now(clock_).Sub(lastdisp_t) > 10 * Second) {
      WriteStderr(Sprintf("[%s][警告]信号组[%v]逻辑执行堵塞, lastdispinfo:%s\r\n", NowString(clock_),
                          groupid, lastdispstr));
    }
    return -1;
  }
  // Clears dispflag on every way out, including a throwing callback; otherwise the group would
  // answer -1 from then on.
  struct Done {
    std::atomic<int32_t>& flag;
    ~Done() { flag.store(0); }
  } done{dispflag};

  {
    std::lock_guard lk(mu_);
    lastdisp_t = Now(clock_);
    lastdispstr = Sprintf("[%s] goid:%d, groupid:%v\r\n", NowString(clock_), GetCurrentGoRoutineID(),
                          groupid);
  }
  int n = 0;
  list.Range([&](const Key&, const std::shared_ptr<MultiGroupTaskSignRec>& r) {
    {
      // The key is noted before its callback runs, so the last line of a blocking warning names
      // the callback in progress. mu_ is let go before the call, so a refused Execute can still
      // read the text.
      std::lock_guard lk(mu_);
      lastdispstr += Sprintf("  ->[%s]key:%v\r\n", NowString(clock_), r->id);
    }
    if (r->cb) r->cb(rec.Args);
    n++;
    return true;
  });
  return n;
}

// ---- the pool's sign operations ----

bool MultiGroupTask::SignRegister(const Key& id, const Key& groupid, SignFunc cb) {
  if (signMap.Contains(id)) return false;
  SignRecPool& pool = SignRecPool::Instance();
  auto rec = pool.Get();
  rec->ownerPool = &pool;
  // Must be 1 before the Release below, which would otherwise throw.
  rec->releaseflag.store(1);
  rec->id = id;
  rec->groupid = groupid;
  rec->cb = std::move(cb);
  // Two threads can both pass the Contains check with the same id; this insert picks one, and the
  // loser returns its record.
  if (signMap.LoadOrStore(id, rec).second) {
    rec->Release();
    return false;
  }
  checkGetSignGroup(groupid, true)->Add(rec);
  return true;
}

bool MultiGroupTask::SignUnRegister(const Key& id) {
  auto rec = signMap.Load(id);
  if (!rec) return false;
  signMap.Erase(id);
  auto group = checkGetSignGroup((*rec)->groupid, false);
  if (!group) return false;
  group->Remove(id);
  // With config_remove_flag at 0 an emptied group goes at once; otherwise it stays until
  // CleanUseless.
  if (config_remove_flag.load() == 0 && group->Count() == 0) signGroupMap.Erase(group->groupid);
  return true;
}

bool MultiGroupTask::SignTrigger(const Key& groupid, SignDoneFunc done, std::vector<Any> args) {
  // An unknown group gets false and done is not called.
  if (!checkGetSignGroup(groupid, false)) return false;
  MultiGroupTaskRec rec;
  rec.Args = std::move(args);
  if (done) rec.paramFunc = std::move(done);
  rec.Cb = [this](MultiGroupTaskRec& r) { onSignTask(r); };
  PostTask(groupid, std::move(rec));
  return true;
}

int MultiGroupTask::SignCount() const { return SyncMapLength(signMap); }

int MultiGroupTask::SignGroupCount() const { return SyncMapLength(signGroupMap); }

void MultiGroupTask::CleanUseless() {
  signGroupMap.Range([this](const Key& k, const std::shared_ptr<MultiGroupTaskSignGroup>& g) {
    if (g->Count() == 0) signGroupMap.Erase(k);
    return true;
  });
}

std::shared_ptr<MultiGroupTaskSignGroup> MultiGroupTask::checkGetSignGroup(const Key& groupid,
                                                                           bool create) {
  if (auto g = signGroupMap.Load(groupid)) return *g;
  if (!create) return nullptr;
  // The group keeps a reference to this clock, so the clock must outlive it.
  const Clock& clock = *clock_.load();
  return signGroupMap
      .LoadOrStoreFunc(
          groupid, [&] { return std::make_shared<MultiGroupTaskSignGroup>(groupid, clock); }, nullptr)
      .first;
}

void MultiGroupTask::onSignTask(MultiGroupTaskRec& rec) {
  auto group = checkGetSignGroup(rec.groupID, false);
  // The group may have been removed while the task was queued; then done is not called either.
  if (!group) return;
  int n = group->Execute(rec);
  // The pointer form of any_cast gives null when no done function was stored, instead of throwing.
  // A refused run reports n as -1, an empty group 0.
  if (auto* done = std::any_cast<SignDoneFunc>(&rec.paramFunc); done && *done) (*done)(group->groupid, n);
}

}  // namespace utils
