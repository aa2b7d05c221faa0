// SyncQueue: a first-in first-out queue over a DLinklist with pooled nodes,
// guarded by a read-write lock. Push, Pop and the removals of Range take the
// write lock; Count and the snapshot of Range the read lock. The callbacks of
// PopTaskArgMaxFunc and Range run without the lock and may use the queue.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "dlinklist.h"

namespace utils {

template <class T = Any>
class SyncQueue {
 public:
  using List = DLinklist<T>;
  using Node = DLinkNode<T>;

  SyncQueue() = default;
  SyncQueue(const SyncQueue&) = delete;
  SyncQueue& operator=(const SyncQueue&) = delete;

  int32_t Count() const {
    std::shared_lock lk(lock_);
    return dlist_.Count();
  }

  void Push(T value) {
    Node* n = NewDlinknodeFromPool<T>();
    n->Value = std::move(value);
    std::unique_lock lk(lock_);
    dlist_.Append(n);
  }

  // (true, oldest value), or (false, empty) when the queue is empty.
  std::pair<bool, T> Pop() {
    std::optional<T> v = PopOne();
    if (!v) return {false, T{}};
    return {true, std::move(*v)};
  }

  // Pops the oldest value into out; false when the queue is empty.
  bool PopInto(T& out) {
    Node* n;
    {
      std::unique_lock lk(lock_);
      n = dlist_.RemoveFirst();
    }
    if (n == nullptr) return false;
    out = std::move(n->Value);
    n->release2Pool();
    return true;
  }

  // Pops values into fn until max were popped, the queue is empty or fn
  // returned false (that value counts). Returns the number popped.
  template <class F>
  int PopTaskArgMaxFunc(int max, F&& fn) {
    int k = 0;
    while (k < max) {
      std::optional<T> v = PopOne();
      if (!v) break;
      k++;
      if (!fn(*v)) break;
    }
    return k;
  }

  // Walks a snapshot of the queued values in order: fn(index, value,
  // removeFlag) -> bool. A set flag removes that entry when it is still
  // queued; false from fn stops the walk. Values queued after the snapshot
  // are not visited.
  template <class F>
  void Range(F&& fn) {
    struct Entry {
      Node* node;
      uint64_t seq;
      T value;
    };
    std::vector<Entry> snap;
    {
      std::shared_lock lk(lock_);
      snap.reserve(static_cast<size_t>(dlist_.Count()));
      for (Node* n = dlist_.Head()->next; n != dlist_.Tail(); n = n->next)
        snap.push_back(Entry{n, n->seq, n->Value});
    }
    for (size_t j = 0; j < snap.size(); j++) {
      bool remove = false;
      bool goOn = fn(static_cast<int>(j), snap[j].value, remove);
      if (remove) RemoveEntry(snap[j].node, snap[j].seq);
      if (!goOn) return;
    }
  }

  // Runs fn(list) under the read lock; fn must not change the queue.
  template <class F>
  decltype(auto) WithReadLock(F&& fn) const {
    std::shared_lock lk(lock_);
    return fn(static_cast<const List&>(dlist_));
  }

  // Runs fn(list) under the write lock, for steps that must be atomic with
  // the queue's own changes. fn must not call other members of this queue.
  template <class F>
  decltype(auto) WithWriteLock(F&& fn) {
    std::unique_lock lk(lock_);
    return fn(dlist_);
  }

 private:
  std::optional<T> PopOne() {
    Node* n;
    {
      std::unique_lock lk(lock_);
      n = dlist_.RemoveFirst();
    }
    if (n == nullptr) return std::nullopt;
    std::optional<T> v(std::move(n->Value));
    n->release2Pool();
    return v;
  }

  // The node may have been popped and reused since the snapshot, so it is
  // looked up among the linked nodes rather than trusted.
  void RemoveEntry(Node* node, uint64_t seq) {
    Node* found = nullptr;
    {
      std::unique_lock lk(lock_);
      for (Node* n = dlist_.Head()->next; n != dlist_.Tail(); n = n->next) {
        if (n == node && n->seq == seq) {
          found = n;
          break;
        }
      }
      if (found == nullptr || !dlist_.Remove(found)) return;
    }
    found->release2Pool();
  }

  mutable std::shared_mutex lock_;
  List dlist_;
};

template <class T = Any>
std::unique_ptr<SyncQueue<T>> NewSyncQueue() {
  return std::make_unique<SyncQueue<T>>();
}

}  // namespace utils
