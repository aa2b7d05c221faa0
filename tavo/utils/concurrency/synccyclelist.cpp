/*
 * Appends entries at the tail and drops them from the head, so the list stays in order of arrival.
 * Trimming and clearing both go through RemoveFirst, which updates the count and reports the
 * entry. Walks run over a copy.
 */
#include "synccyclelist.h"

#include <mutex>

namespace utils {

void SyncCycleList::PushEntry(Entry e) {
  DLinkNode<Entry>* n = NewDlinknodeFromPool<Entry>();
  n->Value = std::move(e);
  {
    std::unique_lock lk(lock_);
    dlist_.Append(n);
    count_.store(dlist_.Count(), std::memory_order_relaxed);
  }
  // checkTrim
  for (;;) {
    // Runs after the push lock is released, because RemoveFirst takes the same non-recursive lock.
    // With a maximum of 3, a fourth push briefly leaves 4 entries until one is removed.
    int32_t max = max_size_.load(std::memory_order_relaxed);
    if (max <= 0 || Count() <= max) break;
    if (!RemoveFirst().first) break;
  }
}

std::pair<bool, SyncCycleList::Entry> SyncCycleList::PeekFirst() const {
  std::shared_lock lk(lock_);
  auto* n = dlist_.First();
  if (n == nullptr) return {false, Entry{}};
  return {true, n->Value};
}

std::pair<bool, SyncCycleList::Entry> SyncCycleList::RemoveFirst() {
  DLinkNode<Entry>* n;
  {
    std::unique_lock lk(lock_);
    n = dlist_.RemoveFirst();
    count_.store(dlist_.Count(), std::memory_order_relaxed);
  }
  if (n == nullptr) return {false, Entry{}};
  // The unlinked node is out of other threads' reach, so its value is moved out unlocked, before
  // the pool can reuse the node.
  Entry e = std::move(n->Value);
  n->release2Pool();
  if (OnRemoveEvent) OnRemoveEvent(e);
  return {true, std::move(e)};
}

std::vector<SyncCycleList::Entry> SyncCycleList::Snapshot() const {
  std::shared_lock lk(lock_);
  return dlist_.List();
}

int SyncCycleList::Range(const std::function<bool(const Entry&)>& fn) const {
  std::vector<Entry> snap = Snapshot();
  int k = 0;
  for (const Entry& e : snap) {
    k++;
    if (!fn(e)) break;
  }
  return k;
}

int SyncCycleList::RangeDesc(const std::function<bool(const Entry&)>& fn) const {
  std::vector<Entry> snap = Snapshot();
  int k = 0;
  for (auto it = snap.rbegin(); it != snap.rend(); ++it) {
    k++;
    if (!fn(*it)) break;
  }
  return k;
}

// Entries pushed meanwhile by other threads are removed and counted too.
int SyncCycleList::Clear() {
  int k = 0;
  while (RemoveFirst().first) k++;
  return k;
}

}  // namespace utils
