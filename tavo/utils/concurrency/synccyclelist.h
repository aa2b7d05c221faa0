// SyncCycleList: keeps the most recent entries of a stream (each entry a list
// of values), dropping the oldest once it holds more than max_size. Pushes and
// removals take the write lock; PeekFirst and the copying of Range/RangeDesc
// the read lock; OnRemoveEvent and the walking callbacks run without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "dlinklist.h"

namespace utils {

class SyncCycleList {
 public:
  using Entry = std::vector<Any>;

  SyncCycleList() = default;
  SyncCycleList(const SyncCycleList&) = delete;
  SyncCycleList& operator=(const SyncCycleList&) = delete;

  // Most entries kept; 0 or less keeps everything. Set before use.
  SyncCycleList& ConfigMaxSize(int32_t n) {
    max_size_.store(n, std::memory_order_relaxed);
    return *this;
  }
  // Called with each entry that leaves the list. Set before use.
  std::function<void(const Entry&)> OnRemoveEvent;

  // May lag behind a concurrent push or removal.
  int32_t Count() const { return count_.load(std::memory_order_relaxed); }

  template <class... A>
  void Push(A&&... values) {
    PushEntry(Entry{Any(std::forward<A>(values))...});
  }
  void PushEntry(Entry e);

  std::pair<bool, Entry> PeekFirst() const;
  std::pair<bool, Entry> RemoveFirst();

  // fn(entry) -> bool from oldest to newest until fn returns false; returns
  // the number of calls made (the one that returned false included).
  int Range(const std::function<bool(const Entry&)>& fn) const;
  // The same from newest to oldest.
  int RangeDesc(const std::function<bool(const Entry&)>& fn) const;
  // Removes every entry; returns how many were removed.
  int Clear();

 private:
  std::vector<Entry> Snapshot() const;

  mutable std::shared_mutex lock_;
  DLinklist<Entry> dlist_;
  std::atomic<int32_t> max_size_{1024};
  std::atomic<int32_t> count_{0};
};

inline std::unique_ptr<SyncCycleList> NewSyncCycleList() {
  return std::make_unique<SyncCycleList>();
}

}  // namespace utils
