// QueueMax: a first-in first-out history that keeps at most max_queue_size
// values; a push into a full queue first evicts the oldest value (at most one
// per push). A negative maximum keeps everything; 0 and 1 keep the newest
// value only. A cursor steps from the newest value toward older ones
// (FetchLast, FetchPre). OnRemoveFunc hears of every value that leaves by
// eviction, Pop or Range removal. No lock: one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "dlinklist.h"

namespace utils {

template <class T = Any>
class QueueMax {
 public:
  using Node = DLinkNode<T>;
  using RemoveFunc = std::function<void(QueueMax&, const T&)>;

  QueueMax() = default;
  QueueMax(const QueueMax&) = delete;
  QueueMax& operator=(const QueueMax&) = delete;

  QueueMax& ConfigMaxQueueSize(int64_t n) {
    max_queue_size_ = n;
    return *this;
  }
  int64_t MaxQueueSize() const { return max_queue_size_; }
  int32_t Count() const { return dlist_.Count(); }

  void Push(T value) {
    Node* n = NewDlinknodeFromPool<T>();
    n->Value = std::move(value);
    if (max_queue_size_ >= 0 && dlist_.Count() >= max_queue_size_) {
      if (Node* old = dlist_.RemoveFirst()) Drop(old);
    }
    dlist_.Append(n);
  }

  // The oldest value, removed; (false, none) when empty.
  std::pair<bool, T> Pop() {
    Node* n = dlist_.RemoveFirst();
    if (n == nullptr) return {false, T{}};
    T v = n->Value;
    Drop(n);
    return {true, std::move(v)};
  }

  // The oldest value, kept; the cursor moves onto it.
  std::pair<bool, T> Peek() {
    Node* n = dlist_.SeekFirst();
    if (n == nullptr) return {false, T{}};
    return {true, n->Value};
  }

  // The newest value (none when empty); the cursor moves onto it.
  std::optional<T> FetchLast() {
    Node* n = dlist_.SeekLast();
    if (n == nullptr) return std::nullopt;
    return n->Value;
  }
  // Moves the cursor one value toward the oldest and returns it; none when
  // there is no older value.
  std::optional<T> FetchPre() {
    Node* n = dlist_.FetchPre();
    if (n == nullptr) return std::nullopt;
    return n->Value;
  }

  std::vector<T> PeekAll() const { return dlist_.List(); }
  std::vector<T> PeekLast() const { return dlist_.List(); }

  // visit(index, value, removeFlag) from the oldest; a set flag removes the
  // value, false ends the walk.
  template <class F>
  void Range(F&& visit) {
    dlist_.RangeEx(
        [&](int i, T& v, bool& remove) {
          remove = false;
          return visit(i, static_cast<const T&>(v), remove);
        },
        [this](Node* n) { Drop(n); });
  }

  // True when each adjacent pair of the n newest values satisfies
  // match(older, newer), tested from the newest pair back until one fails;
  // false with fewer than n values or n <= 1. Leaves the cursor on the
  // oldest value reached.
  template <class F>
  bool CheckMatchN(int n, F&& match) {
    if (dlist_.Count() < n) return false;
    std::optional<T> cur = FetchLast();
    bool result = false;
    for (int i = 0; i < n - 1; i++) {
      std::optional<T> older = FetchPre();
      if (!older) return false;
      result = match(static_cast<const T&>(*older), static_cast<const T&>(*cur));
      if (!result) break;
      cur = std::move(older);
    }
    return result;
  }

  RemoveFunc OnRemoveFunc;

 private:
  // Tells OnRemoveFunc of an unlinked node's value, then gives the node back.
  void Drop(Node* n) {
    if (OnRemoveFunc) OnRemoveFunc(*this, n->Value);
    n->release2Pool();
  }

  DLinklist<T> dlist_;
  int64_t max_queue_size_ = 0;
};

template <class T = Any>
std::unique_ptr<QueueMax<T>> NewQueueMax() {
  return std::make_unique<QueueMax<T>>();
}

}  // namespace utils
