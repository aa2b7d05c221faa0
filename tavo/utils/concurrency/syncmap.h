// SyncMap: the concurrent hash map under every registry and cache.
//
// Sharded; each shard is a chained hash table whose chains readers walk
// without any lock, so lookups never wait for each other or for writers.
// Writers of one shard take its mutex; nodes are never changed once
// published (a new value replaces the whole node). The writer that unlinks
// nodes or tables frees them itself before its call returns, outside the
// shard's lock, once every reader that might still see them has left its
// read section (epochs, process-wide; a section only copies a key or value
// out, so the wait is short). A replaced or removed value is thus destroyed
// by the thread that replaced or removed it, never by an unrelated writer.
// Creator, discard and visit callbacks always run with no lock held and may
// call back into the map.
//
// K needs std::hash and ==; K and V must be copyable (values are handed
// out by copy, so hold records as shared_ptr).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace utils {

namespace syncmap_detail {

// Marks the calling thread as reading shared nodes; nests.
class ReadGuard {
 public:
  ReadGuard();
  ~ReadGuard();
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
};

struct Retired {
  void* p;
  void (*del)(void*);
};

// Waits until no reader that might have seen the objects remains, then
// frees them on the calling thread. Call after unlinking them and outside
// any map lock. Inside a read section of its own the thread cannot wait for
// itself: the objects are freed when its outermost section ends.
void Retire(const std::vector<Retired>& items);

inline uint64_t MixHash(size_t h) {
  uint64_t x = static_cast<uint64_t>(h) * 0x9E3779B97F4A7C15ull;
  return x ^ (x >> 29);
}

}  // namespace syncmap_detail

template <class K, class V, class Hash = std::hash<K>>
class SyncMap {
 public:
  SyncMap() = default;
  SyncMap(const SyncMap&) = delete;
  SyncMap& operator=(const SyncMap&) = delete;
  ~SyncMap() {
    for (auto& s : shards_) {
      Table* t = s.table.load(std::memory_order_relaxed);
      if (!t) continue;
      for (size_t i = 0; i <= t->mask; i++) {
        for (Node* n = t->heads[i].load(std::memory_order_relaxed); n;) {
          Node* next = n->next.load(std::memory_order_relaxed);
          delete n;
          n = next;
        }
      }
      delete t;
    }
  }

  // The stored value, or nothing when the key is absent.
  std::optional<V> Load(const K& key) const {
    uint64_t h = HashOf(key);
    syncmap_detail::ReadGuard g;
    if (const Node* n = Find(ShardOf(h), h, key)) return n->value;
    return std::nullopt;
  }

  bool Contains(const K& key) const {
    uint64_t h = HashOf(key);
    syncmap_detail::ReadGuard g;
    return Find(ShardOf(h), h, key) != nullptr;
  }

  void Store(const K& key, V value) {
    uint64_t h = HashOf(key);
    Shard& s = ShardOf(h);
    std::vector<syncmap_detail::Retired> dead;
    {
      std::lock_guard lk(s.mu);
      Put(s, h, key, std::move(value), dead);
    }
    syncmap_detail::Retire(dead);
  }

  // When present: (stored value, true); else stores value: (value, false).
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    uint64_t h = HashOf(key);
    Shard& s = ShardOf(h);
    {
      syncmap_detail::ReadGuard g;
      if (const Node* n = Find(s, h, key)) return {n->value, true};
    }
    return Insert(s, h, key, std::move(value));
  }

  // Create-or-get: the creator runs only when the key looks absent; when
  // another thread stored first, its value is returned (loaded = true) and
  // discard, when given, receives the value built here.
  template <class Creator, class Discard>
  std::pair<V, bool> LoadOrStoreFunc(const K& key, Creator&& creator, Discard&& discard) {
    uint64_t h = HashOf(key);
    Shard& s = ShardOf(h);
    {
      syncmap_detail::ReadGuard g;
      if (const Node* n = Find(s, h, key)) return {n->value, true};
    }
    V made = creator();
    auto r = Insert(s, h, key, made);
    if (r.second) {
      using D = std::decay_t<Discard>;
      if constexpr (std::is_same_v<D, std::nullptr_t>) {
      } else if constexpr (std::is_constructible_v<bool, const D&>) {
        if (discard) discard(std::move(made));
      } else {
        discard(std::move(made));
      }
    }
    return r;
  }

  // Deletes the key; true when it was present.
  bool Erase(const K& key) {
    uint64_t h = HashOf(key);
    Shard& s = ShardOf(h);
    std::vector<syncmap_detail::Retired> dead;
    bool found = false;
    {
      std::lock_guard lk(s.mu);
      Table* t = s.table.load(std::memory_order_relaxed);
      if (!t) return false;
      std::atomic<Node*>* link = &t->heads[h & t->mask];
      for (Node* n = link->load(std::memory_order_relaxed); n;
           link = &n->next, n = link->load(std::memory_order_relaxed)) {
        if (n->hash == h && n->key == key) {
          link->store(n->next.load(std::memory_order_relaxed), std::memory_order_release);
          dead.push_back({n, &DeleteNode});
          s.count.fetch_sub(1, std::memory_order_relaxed);
          found = true;
          break;
        }
      }
    }
    syncmap_detail::Retire(dead);
    return found;
  }

  // Visits entries until visit(key, value) returns false. Each shard is
  // copied out first, so visit runs unlocked and may change the map; an
  // entry changed during the walk may or may not be seen.
  template <class Visit>
  void Range(Visit&& visit) const {
    std::vector<std::pair<K, V>> items;
    for (const Shard& s : shards_) {
      items.clear();
      {
        syncmap_detail::ReadGuard g;
        const Table* t = s.table.load(std::memory_order_acquire);
        if (!t) continue;
        for (size_t i = 0; i <= t->mask; i++) {
          for (const Node* n = t->heads[i].load(std::memory_order_acquire); n;
               n = n->next.load(std::memory_order_acquire)) {
            items.emplace_back(n->key, n->value);
          }
        }
      }
      for (const auto& [k, v] : items) {
        if (!visit(k, v)) return;
      }
    }
  }

  // Number of entries (entries changing meanwhile may or may not count).
  size_t Len() const {
    size_t n = 0;
    for (const Shard& s : shards_) n += s.count.load(std::memory_order_relaxed);
    return n;
  }

 private:
  static constexpr size_t kShards = 64;
  static constexpr size_t kInitialBuckets = 8;

  struct Node {
    Node(uint64_t h, const K& k, V v) : hash(h), key(k), value(std::move(v)) {}
    const uint64_t hash;
    const K key;
    const V value;
    std::atomic<Node*> next{nullptr};
  };
  struct Table {
    explicit Table(size_t buckets) : mask(buckets - 1), heads(new std::atomic<Node*>[buckets]) {
      for (size_t i = 0; i < buckets; i++) heads[i].store(nullptr, std::memory_order_relaxed);
    }
    const size_t mask;
    std::unique_ptr<std::atomic<Node*>[]> heads;
  };
  struct alignas(64) Shard {
    std::mutex mu;
    std::atomic<Table*> table{nullptr};
    std::atomic<size_t> count{0};
  };

  static void DeleteNode(void* p) { delete static_cast<Node*>(p); }
  static void DeleteTable(void* p) { delete static_cast<Table*>(p); }

  static uint64_t HashOf(const K& key) { return syncmap_detail::MixHash(Hash{}(key)); }
  Shard& ShardOf(uint64_t h) { return shards_[h >> 58]; }
  const Shard& ShardOf(uint64_t h) const { return shards_[h >> 58]; }

  // Caller holds a ReadGuard (or the shard's mutex).
  static const Node* Find(const Shard& s, uint64_t h, const K& key) {
    const Table* t = s.table.load(std::memory_order_acquire);
    if (!t) return nullptr;
    for (const Node* n = t->heads[h & t->mask].load(std::memory_order_acquire); n;
         n = n->next.load(std::memory_order_acquire)) {
      if (n->hash == h && n->key == key) return n;
    }
    return nullptr;
  }

  std::pair<V, bool> Insert(Shard& s, uint64_t h, const K& key, V value) {
    std::vector<syncmap_detail::Retired> dead;
    std::pair<V, bool> r{V(), false};
    {
      std::lock_guard lk(s.mu);
      if (const Node* n = Find(s, h, key)) {
        r = {n->value, true};
      } else {
        r.first = value;
        Put(s, h, key, std::move(value), dead);
      }
    }
    syncmap_detail::Retire(dead);
    return r;
  }

  // Under the shard's mutex: stores or replaces; unlinked objects go to dead.
  static void Put(Shard& s, uint64_t h, const K& key, V value,
                  std::vector<syncmap_detail::Retired>& dead) {
    Table* t = s.table.load(std::memory_order_relaxed);
    if (!t) {
      t = new Table(kInitialBuckets);
      s.table.store(t, std::memory_order_release);
    }
    std::atomic<Node*>* link = &t->heads[h & t->mask];
    for (Node* n = link->load(std::memory_order_relaxed); n;
         link = &n->next, n = link->load(std::memory_order_relaxed)) {
      if (n->hash == h && n->key == key) {
        Node* repl = new Node(h, key, std::move(value));
        repl->next.store(n->next.load(std::memory_order_relaxed), std::memory_order_relaxed);
        link->store(repl, std::memory_order_release);
        dead.push_back({n, &DeleteNode});
        return;
      }
    }
    std::atomic<Node*>& head = t->heads[h & t->mask];
    Node* fresh = new Node(h, key, std::move(value));
    fresh->next.store(head.load(std::memory_order_relaxed), std::memory_order_relaxed);
    head.store(fresh, std::memory_order_release);
    size_t count = s.count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (count > 2 * (t->mask + 1)) Grow(s, t, dead);
  }

  // Doubles the table. Readers may be walking the old chains, so the nodes
  // are copied rather than relinked; the old ones are retired.
  static void Grow(Shard& s, Table* old, std::vector<syncmap_detail::Retired>& dead) {
    size_t buckets = 2 * (old->mask + 1);
    auto fresh = std::make_unique<Table>(buckets);
    for (size_t i = 0; i <= old->mask; i++) {
      for (Node* n = old->heads[i].load(std::memory_order_relaxed); n;
           n = n->next.load(std::memory_order_relaxed)) {
        std::atomic<Node*>& head = fresh->heads[n->hash & fresh->mask];
        Node* copy = new Node(n->hash, n->key, n->value);
        copy->next.store(head.load(std::memory_order_relaxed), std::memory_order_relaxed);
        head.store(copy, std::memory_order_relaxed);
        dead.push_back({n, &DeleteNode});
      }
    }
    s.table.store(fresh.release(), std::memory_order_release);
    dead.push_back({old, &DeleteTable});
  }

  std::array<Shard, kShards> shards_;
};

// Number of entries of a concurrent map.
template <class K, class V, class H>
int SyncMapLength(const SyncMap<K, V, H>& m) {
  return static_cast<int>(m.Len());
}

}  // namespace utils
