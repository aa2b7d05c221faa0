// DLinklist: an unlocked doubly linked list with two fixed sentinel nodes, a
// navigation cursor and a count; the base of the queues, trace lists, filters
// and wheel slots. The list takes no lock: its owner keeps it to one thread or
// guards it (SyncQueue, SyncCycleList).
//
// Nodes of one value type can come from a process-wide pool
// (NewDlinknodeFromPool / release2Pool) so that queues that push and pop all
// day make no node per item. Ownership:
//  - a pooled node belongs to the pool; whoever unlinks it gives it back;
//  - a node from NewDlinknode belongs to the caller's unique_ptr;
//  - a node made by AppendValue belongs to the list that made it and stays
//    valid until that list is destroyed.
// A node given back to the pool drops its value at once (no payload is kept
// alive by an idle node). Destroying a list gives its linked pooled nodes back.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "key.h"
#include "node_pool.h"

namespace utils {

template <class T = Any>
class DLinklist;

template <class T = Any>
struct DLinkNode {
  static constexpr uint8_t kHeadTag = 255;
  static constexpr uint8_t kTailTag = 254;
  // Values of poolflag.
  static constexpr int32_t kOutsidePool = 0, kInUse = 1, kInPool = 2;

  uint8_t tag = 0;
  DLinklist<T>* owner = nullptr;  // the list the node was last linked into
  DLinkNode* pre = nullptr;
  DLinkNode* next = nullptr;
  T Value{};
  std::atomic<int32_t> poolflag{kOutsidePool};

  // The following link, unfiltered (the tail sentinel after the last element).
  DLinkNode* Next() const { return next; }

  // Gives a pooled node back (once per use: only the switch 1 -> 2 does it).
  // Nodes made outside the pool never enter it. True when it went back.
  bool release2Pool();

  // Set when the node is linked; tells one use of a node from the next.
  uint64_t seq = 0;
};

// The process-wide pool of free nodes of one value type.
template <class T>
using DLinkNodePool = NodePool<DLinkNode<T>>;

template <class T>
bool DLinkNode<T>::release2Pool() {
  int32_t expect = kInUse;
  if (!poolflag.compare_exchange_strong(expect, kInPool)) return false;
  Value = T{};
  pre = next = nullptr;
  DLinkNodePool<T>::Instance().Put(this);
  return true;
}

// A new node outside the pool (poolflag 0), owned by the caller.
template <class T = Any>
std::unique_ptr<DLinkNode<T>> NewDlinknode() {
  return std::make_unique<DLinkNode<T>>();
}

// A node from the process-wide pool (poolflag 1); give it back with release2Pool.
template <class T = Any>
DLinkNode<T>* NewDlinknodeFromPool() {
  DLinkNode<T>* n = DLinkNodePool<T>::Instance().Get();
  n->poolflag.store(DLinkNode<T>::kInUse, std::memory_order_relaxed);
  return n;
}

template <class T>
class DLinklist {
 public:
  using Node = DLinkNode<T>;

  DLinklist() {
    fixedHead_.tag = Node::kHeadTag;
    fixedTail_.tag = Node::kTailTag;
    if constexpr (std::is_convertible_v<std::string, T>) {
      fixedHead_.Value = T(std::string("fixHead"));
      fixedTail_.Value = T(std::string("fixTail"));
    }
    fixedHead_.next = &fixedTail_;
    fixedTail_.pre = &fixedHead_;
    cursor_ = head_;
  }

  ~DLinklist() {
    Node* n = head_->next;
    while (n != tail_) {
      Node* nx = n->next;
      n->pre = n->next = nullptr;
      if (n->poolflag.load(std::memory_order_relaxed) == Node::kInUse) n->release2Pool();
      n = nx;
    }
  }

  DLinklist(const DLinklist&) = delete;
  DLinklist& operator=(const DLinklist&) = delete;

  Node* Head() const { return head_; }
  Node* Tail() const { return tail_; }
  Node* Cursor() const { return cursor_; }

  // Links node (not linked anywhere) right after the head sentinel.
  void InsertToFirst(Node* node) { LinkAfter(head_, node); }
  // Links node (not linked anywhere) right before the tail sentinel.
  void Append(Node* node) { LinkAfter(tail_->pre, node); }
  // Appends a new node outside the pool, owned by this list.
  Node* AppendValue(T value) {
    owned_.push_back(std::make_unique<Node>());
    Node* n = owned_.back().get();
    n->Value = std::move(value);
    Append(n);
    return n;
  }
  // Appends a pooled node holding value.
  Node* AppendPooled(T value) {
    Node* n = NewDlinknodeFromPool<T>();
    n->Value = std::move(value);
    Append(n);
    return n;
  }

  // Unlinks node when it is an element of this list. Moves the cursor on
  // first when it is on node. Does not give the node back to the pool.
  bool Remove(Node* node) {
    if (cnt_ == 0 || node == nullptr || node->next == nullptr || node->pre == nullptr ||
        node->owner != this)
      return false;
    if (node == cursor_) cursor_ = node->next;
    node->pre->next = node->next;
    node->next->pre = node->pre;
    node->pre = node->next = nullptr;
    cnt_--;
    return true;
  }
  Node* RemoveFirst() {
    if (cnt_ == 0) return nullptr;
    Node* n = head_->next;
    Remove(n);
    return n;
  }
  Node* RemoveLast() {
    if (cnt_ == 0) return nullptr;
    Node* n = tail_->pre;
    Remove(n);
    return n;
  }

  int32_t Count() const { return cnt_; }
  Node* First() const { return cnt_ == 0 ? nullptr : head_->next; }
  Node* Last() const { return cnt_ == 0 ? nullptr : tail_->pre; }

  Node* SeekFirst() {
    if (cnt_ == 0) {
      cursor_ = head_;
      return nullptr;
    }
    cursor_ = head_->next;
    return cursor_;
  }
  Node* SeekLast() {
    if (cnt_ == 0) {
      cursor_ = tail_;
      return nullptr;
    }
    cursor_ = tail_->pre;
    return cursor_;
  }
  Node* FetchNext() {
    if (cursor_ == tail_) return nullptr;
    cursor_ = cursor_->next;
    return cursor_ == tail_ ? nullptr : cursor_;
  }
  Node* FetchPre() {
    if (cursor_ == head_) return nullptr;
    cursor_ = cursor_->pre;
    return cursor_ == head_ ? nullptr : cursor_;
  }

  std::vector<T> List() const {
    std::vector<T> out;
    out.reserve(static_cast<size_t>(cnt_));
    for (Node* n = head_->next; n != tail_; n = n->next) out.push_back(n->Value);
    return out;
  }
  std::vector<Node*> Nodes() const {
    std::vector<Node*> out;
    out.reserve(static_cast<size_t>(cnt_));
    for (Node* n = head_->next; n != tail_; n = n->next) out.push_back(n);
    return out;
  }

  // Calls fn(value) for every element; returns how many calls said true.
  template <class F>
  int Range(F&& fn) const {
    int k = 0;
    for (Node* n = head_->next; n != tail_; n = n->next)
      if (fn(n->Value)) k++;
    return k;
  }

  // Calls fn(index, value, removeFlag) from first to last; removes the
  // element when fn sets the flag (then calls onRemoved(node) when given);
  // stops when fn returns false. Returns the number of calls that said true.
  template <class F>
  int RangeEx(F&& fn, const std::function<void(Node*)>& onRemoved = nullptr) {
    int i = 0;
    for (Node* n = head_->next; n != tail_;) {
      bool remove = false;
      bool goOn = fn(i, n->Value, remove);
      Node* nx = n->next;
      if (remove) {
        Remove(n);
        if (onRemoved) onRemoved(n);
      }
      if (!goOn) return i;
      i++;
      n = nx;
    }
    return i;
  }

 private:
  void LinkAfter(Node* at, Node* node) {
    node->owner = this;
    node->pre = at;
    node->next = at->next;
    at->next->pre = node;
    at->next = node;
    node->seq = ++seq_;
    cnt_++;
  }

  Node fixedHead_;
  Node fixedTail_;
  Node* const head_ = &fixedHead_;
  Node* const tail_ = &fixedTail_;
  Node* cursor_ = nullptr;
  int32_t cnt_ = 0;
  uint64_t seq_ = 0;
  std::vector<std::unique_ptr<Node>> owned_;
};

template <class T = Any>
std::unique_ptr<DLinklist<T>> NewDlinklist() {
  return std::make_unique<DLinklist<T>>();
}

}  // namespace utils
