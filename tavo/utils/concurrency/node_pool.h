// NodePool<Node>: the process-wide pool of free nodes of one type, for the
// queues and lists that link and unlink nodes all day (task nodes, list
// nodes) so that they make no node per item. Each thread keeps a small cache
// in front of a shared free list: a full cache hands its oldest nodes on,
// and all of them when its thread ends. The shared list keeps at most
// kMaxIdle nodes and frees the rest; a heap trim frees it whole
// (idle_release.h).
// Whoever puts a node back resets it first: a free node holds nothing.
//
// Thread rule: Get and Put from any thread; each thread's cache is its own,
// the shared list has its own lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

#include "idle_release.h"

namespace utils {

template <class Node>
class NodePool {
 public:
  static constexpr size_t kMaxIdle = 1 << 16;

  static NodePool& Instance() {
    static NodePool* p = new NodePool;  // never destroyed
    return *p;
  }

  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;

  // A free node, or a new one when there is none.
  Node* Get() {
    std::vector<Node*>& c = Local().nodes;
    if (c.empty() && shared_.load(std::memory_order_relaxed) != 0) Refill(c);
    if (c.empty()) return new Node;
    Node* n = c.back();
    c.pop_back();
    // A cached node was last written on another core: fetch the next one
    // while this one is used.
    if (!c.empty()) __builtin_prefetch(c.back(), 1);
    return n;
  }

  // Takes a node reset by the caller.
  void Put(Node* n) {
    std::vector<Node*>& c = Local().nodes;
    c.push_back(n);
    if (c.size() > kLocalMax) Spill(c, kLocalMax / 2);
  }

  // Free nodes in the shared list (the threads' caches not counted).
  size_t SharedIdleCount() const { return shared_.load(std::memory_order_relaxed); }

 private:
  static constexpr size_t kLocalMax = 128;
  static constexpr size_t kBatch = 64;

  NodePool() {
    AddIdleRelease([this] { return ReleaseShared(); });
  }

  struct Cache {
    std::vector<Node*> nodes;
    ~Cache() { Instance().Spill(nodes, 0); }
  };

  static Cache& Local() {
    static thread_local Cache cache;
    return cache;
  }

  void Refill(std::vector<Node*>& c) {
    std::lock_guard lk(mu_);
    const size_t k = std::min(kBatch, free_.size());
    c.insert(c.end(), free_.end() - static_cast<std::ptrdiff_t>(k), free_.end());
    free_.resize(free_.size() - k);
    shared_.store(free_.size(), std::memory_order_relaxed);
  }

  // Hands all but `keep` cached nodes, oldest first, to the shared list (or
  // frees them).
  void Spill(std::vector<Node*>& c, size_t keep) {
    const size_t k = c.size() - keep;
    {
      std::lock_guard lk(mu_);
      for (size_t i = 0; i < k; i++) {
        if (free_.size() < kMaxIdle) {
          free_.push_back(c[i]);
        } else {
          delete c[i];
        }
      }
      shared_.store(free_.size(), std::memory_order_relaxed);
    }
    c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(k));
  }

  // Frees the shared list (the threads' small caches stay).
  size_t ReleaseShared() {
    std::vector<Node*> out;
    {
      std::lock_guard lk(mu_);
      out.swap(free_);
      shared_.store(0, std::memory_order_relaxed);
    }
    for (Node* n : out) delete n;
    return out.size() * sizeof(Node);
  }

  std::mutex mu_;
  std::vector<Node*> free_;
  std::atomic<size_t> shared_{0};  // free_.size(), read without the lock
};

}  // namespace utils
