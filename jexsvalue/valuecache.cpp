/*
 * Keeps the nodes and copied texts of one value tree in a slab and passes whole slabs through a
 * process-wide pool. getCache takes an idle slab or makes one, its nodes are then handed out root
 * first, and the last Release starts BeginVoid, which lets go of references to other slabs and
 * queues this one to be finished. FinishSlab rewinds and trims it, then pools it, or frees it when
 * the pool is full. The vectors chunks_, chunkSize_ and listBytes_ run in parallel and must grow
 * and shrink together.
 */
#include "valuecache.h"

#include <algorithm>
#include <cstring>

namespace jexsvalue {

namespace {

constexpr size_t kFirstChunk = 8;
constexpr size_t kMaxChunk = 1024;
constexpr size_t kMinTextBlock = 4096;
// Inputs up to this size are kept in the text arena (reused from the pool).
constexpr size_t kMaxArenaInput = 64 << 10;
// What the pool keeps: this many idle slabs, each within kMaxIdleBytes, all
// of them within kMaxPoolBytes. An idle node keeps list room up to
// kKeepRoom bytes; the arena keeps one block up to kMaxIdleText.
constexpr size_t kPoolSize = 64;
constexpr size_t kMaxIdleBytes = kMaxIdleCacheBytes;
constexpr size_t kMaxPoolBytes = kMaxPoolCacheBytes;
constexpr size_t kKeepRoom = 64 << 10;
constexpr size_t kMaxIdleText = 2 << 20;

struct CachePool {
  std::mutex mu;
  std::vector<std::unique_ptr<ValueCache>> idle;
  // Sum of pooledBytes_ over the idle slabs; it changes under mu together with the list.
  size_t bytes = 0;
};

CachePool& Pool() {
  static CachePool* pool = new CachePool();  // never destroyed
  return *pool;
}

std::atomic<size_t> gLiveCaches{0};

}  // namespace

// Counts in both counters: refs_ keeps the slab alive, while cacheRefs_ lets the rewind checks
// tell slab references from references to nodes.
CacheRef::CacheRef(ValueCache* c) : c_(c) {
  if (!c_) return;
  c_->cacheRefs_.fetch_add(1, std::memory_order_relaxed);
  c_->Retain();
}

CacheRef::~CacheRef() {
  if (!c_) return;
  // Lowered before Release, because Release may void the slab and pass it to the pool or free it,
  // after which it must not be touched.
  c_->cacheRefs_.fetch_sub(1, std::memory_order_relaxed);
  c_->Release();
}

ValueCache::ValueCache() {
  AddChunk();
  gLiveCaches.fetch_add(1, std::memory_order_relaxed);
}

ValueCache::~ValueCache() {
  // The references out of the slab were let go when it was voided; those
  // inside it are simply forgotten.
  for (size_t k = 0; k < chunks_.size(); k++)
    for (size_t i = 0; i < chunkSize_[k]; i++) {
      chunks_[k][i].Forget();
      chunks_[k][i].ReleasePayload();
    }
  gLiveCaches.fetch_sub(1, std::memory_order_relaxed);
}

// Sizes double from 8 up to 1024, so the first four chunks hold 8 + 16 + 32 + 64 = 120 nodes.
// Existing chunks stay where they are, which keeps pointers to their nodes valid.
void ValueCache::AddChunk() {
  size_t n = chunks_.empty() ? kFirstChunk : std::min(chunkSize_.back() * 2, kMaxChunk);
  auto chunk = std::make_unique<JexValue[]>(n);
  for (size_t i = 0; i < n; i++) chunk[i].slab_ = this;
  chunks_.push_back(std::move(chunk));
  chunkSize_.push_back(n);
  listBytes_.push_back(0);
  cap_ += n;
}

JexValue* ValueCache::TakeRecordSlow(ValueType t) {
  JexValue* r = nullptr;
  // The count is only a hint read without the lock; the list itself is checked again under
  // freeMu_. A node reused from it does not raise inUse_, which already includes freed nodes.
  if (freeCount_.load(std::memory_order_relaxed) != 0) {
    std::lock_guard lk(freeMu_);
    if (!free_.empty()) {
      r = free_.back();
      free_.pop_back();
      freeCount_.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  if (!r) {
    if (pos_ == chunkSize_[chunk_]) {
      // After a rewind the next chunk usually exists already, so a new one is added only past the
      // last.
      chunk_++;
      pos_ = 0;
      if (chunk_ == chunks_.size()) AddChunk();
    }
    cur_ = chunks_[chunk_].get();
    curSize_ = chunkSize_[chunk_];
    r = &chunks_[chunk_][pos_++];
    inUse_++;
  }
  r->Renew(t);
  // Cleared after one node, so a single root is marked and later calls can take the inline path in
  // TakeRecord.
  if (fisroot_) {
    fisroot_ = false;
    r->flags_ = JexValue::kOwnsCache;
  }
  return r;
}

void ValueCache::PushFree(JexValue* v) {
  std::lock_guard lk(freeMu_);
  free_.push_back(v);
  freeCount_.fetch_add(1, std::memory_order_relaxed);
}

template <class F>
void ValueCache::ForNodes(size_t n, F&& fn) {
  for (size_t k = 0; k < chunks_.size() && n > 0; k++) {
    const size_t m = std::min(n, chunkSize_[k]);
    for (size_t i = 0; i < m; i++) fn(chunks_[k][i]);
    n -= m;
  }
}

void ValueCache::AbandonFrom(size_t from) {
  size_t idx = 0;
  ForNodes(inUse_, [&](JexValue& v) {
    if (idx++ >= from) v.AbandonLinks();
  });
}

// Requires that nothing outside still uses the nodes from keep on. Callers pass 0 or 1, so the
// next place lies in the first chunk.
void ValueCache::Rewind(size_t keep) {
  // inUse_ is about to drop, so the furthest node touched is remembered here for TrimForPool.
  dirtyUpTo_ = std::max(dirtyUpTo_, inUse_);
  // Nothing outside refers into the slab: no other thread frees nodes here.
  if (freeCount_.load(std::memory_order_relaxed) != 0) {
    free_.clear();
    freeCount_.store(0, std::memory_order_relaxed);
  }
  inUse_ = keep;
  chunk_ = 0;
  pos_ = keep;
  cur_ = chunks_[0].get();
  curSize_ = chunkSize_[0];
  kept_.clear();
  // Keep only the largest text block.
  if (text_.size() > 1) {
    auto big = std::max_element(text_.begin(), text_.end(),
                                [](const TextBlock& a, const TextBlock& b) { return a.size < b.size; });
    TextBlock b = std::move(*big);
    text_.clear();
    text_.push_back(std::move(b));
  }
  textUsed_ = 0;
  arenaOpen_ = true;
}

bool ValueCache::RewindToRoot(JexValue* root) {
  // Every reference into the slab from outside must be one to the root.
  if (root != &chunks_[0][0]) return false;
  // Each outside reference to the root counts in refs_ and in the root's own count. With one
  // CacheRef and two root handles, 3 == 1 + 2 and the rewind goes ahead; a handle to another node
  // makes refs_ 4 and stops it.
  if (refs_.load(std::memory_order_acquire) !=
      cacheRefs_.load(std::memory_order_relaxed) + root->refs_.load(std::memory_order_relaxed))
    return false;
  ReapScope scope;
  root->AbandonLinks();
  // Starts at 1 because the root has just let go of its links.
  if (foreign_) AbandonFrom(1);
  foreign_ = false;
  Rewind(1);
  return true;
}

// Without all, the first node must carry kOwnsCache and be the only one referred to from outside;
// with all, only CacheRefs may remain. On false the slab is left as it was.
bool ValueCache::Reset(bool all) {
  if (!all) return inUse_ > 0 && (chunks_[0][0].flags_ & JexValue::kOwnsCache) && RewindToRoot(&chunks_[0][0]);
  if (refs_.load(std::memory_order_acquire) != cacheRefs_.load(std::memory_order_relaxed)) return false;
  ReapScope scope;
  if (foreign_) AbandonFrom(0);
  foreign_ = false;
  Rewind(0);
  return true;
}

void ValueCache::BeginVoid() {
  ReapScope scope;
  // The slab is queued before its nodes let go of anything: the reap stack pops the newest entry
  // first, so nodes that die in AbandonFrom are worked off ahead of it.
  voiding_.store(true, std::memory_order_relaxed);
  // Finished after everything let go below is done.
  ReapScope::Finish(this);
  if (foreign_) AbandonFrom(0);
}

void ValueCache::Release() {
  // The release half publishes this thread's writes to the slab, the acquire half lets the last
  // holder see those of the others before voiding.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) BeginVoid();
}

size_t ValueCache::TextBytes() const {
  size_t n = 0;
  for (const TextBlock& b : text_) n += b.size;
  for (const Kept& k : kept_) n += k.size;
  return n;
}

size_t ValueCache::TrimForPool() {
  // Heap texts and large lists go; the nodes beyond the budget go with
  // their chunks. Only chunks handed out from since the last trim are
  // walked: the others are as that trim left them.
  size_t bytes = 0, idx = 0, keepChunks = chunks_.size();
  // FinishSlab has already rewound inUse_ to 0, so dirtyUpTo_ is what tells which chunks were
  // used.
  const size_t dirty = std::max(dirtyUpTo_, inUse_);
  for (size_t k = 0; k < chunks_.size(); idx += chunkSize_[k], k++) {
    const size_t nodeBytes = chunkSize_[k] * sizeof(JexValue);
    const bool clean = idx >= dirty;
    // Once one chunk is over the budget, all later ones are cut too, so the kept chunks stay a
    // prefix without gaps. A clean chunk that is cut is still walked, to free its lists.
    bool cut = k >= keepChunks || bytes + nodeBytes + (clean ? listBytes_[k] : 0) > kMaxIdleBytes;
    if (cut && keepChunks == chunks_.size()) keepChunks = k;
    if (!cut && clean) {
      bytes += nodeBytes + listBytes_[k];
      continue;
    }
    if (!cut) bytes += nodeBytes;
    size_t lists = 0;
    for (size_t i = 0; i < chunkSize_[k]; i++) {
      JexValue& v = chunks_[k][i];
      size_t room = 0;
      switch (v.DataType_) {
        case TypeObject:
          v.p_.obj.Forget();
          room = v.p_.obj.cap_ * sizeof(strkv);
          break;
        case TypeArray:
          v.p_.arr.n_ = 0;
          room = v.p_.arr.cap_ * sizeof(ValRef);
          break;
        case TypeString:
        case TypeRawString:
          if (cut || v.p_.str.owns_heap()) v.p_.str.Release();
          continue;
        case TypeBinary:
        case TypeExt: v.p_.bin.Release(); continue;
        default: continue;
      }
      // A kept list leaves DataType_ unchanged, since that type is how Stats and the next trim
      // find the list again.
      if (!cut && room <= kKeepRoom && bytes + room <= kMaxIdleBytes) {
        bytes += room;
        lists += room;
      } else {
        v.ReleasePayload();
        v.DataType_ = TypeNull;
      }
    }
    listBytes_[k] = lists;
  }
  if (keepChunks < chunks_.size()) {
    for (size_t k = keepChunks; k < chunks_.size(); k++) cap_ -= chunkSize_[k];
    chunks_.resize(keepChunks);
    chunkSize_.resize(keepChunks);
    listBytes_.resize(keepChunks);
  }
  dirtyUpTo_ = 0;
  if (!text_.empty() && (text_.back().size > kMaxIdleText || bytes + text_.back().size > kMaxIdleBytes))
    text_.clear();
  if (!text_.empty()) bytes += text_.back().size;
  if (free_.capacity() != 0) std::vector<JexValue*>().swap(free_);
  return bytes;
}

// Takes ownership of c. Trimming runs before the pool is locked, and as self is declared before
// lk, a slab that does not fit is destroyed after the lock is released.
void FinishSlab(ValueCache* c) {
  std::unique_ptr<ValueCache> self(c);
  c->Rewind(0);
  c->fisroot_ = false;
  c->foreign_ = false;
  const size_t bytes = c->TrimForPool();
  c->voiding_.store(false, std::memory_order_relaxed);
  // Stored so that getCache later subtracts exactly what was added here.
  c->pooledBytes_ = bytes;
  auto& pool = Pool();
  std::lock_guard lk(pool.mu);
  if (pool.idle.size() < kPoolSize && pool.bytes + bytes <= kMaxPoolBytes) {
    pool.bytes += bytes;
    pool.idle.push_back(std::move(self));
  }
}

std::string_view ValueCache::CopyText(std::string_view s) {
  if (s.empty()) return {};
  if (text_.empty() || text_.back().size - textUsed_ < s.size()) {
    size_t last = text_.empty() ? 0 : text_.back().size;
    // With 96 bytes left in a 4096-byte block, a 200-byte text opens a block of 8192 and the 96
    // stay unused. Older blocks keep their address, so earlier views remain valid.
    size_t n = std::max({s.size(), last * 2, kMinTextBlock});
    text_.push_back({std::make_unique_for_overwrite<char[]>(n), n});
    textUsed_ = 0;
  }
  char* p = text_.back().data.get() + textUsed_;
  std::memcpy(p, s.data(), s.size());
  textUsed_ += s.size();
  return {p, s.size()};
}

// Inputs of exactly 64 kB still go to the arena; a larger one gets a block of its own size, which
// Rewind frees.
std::string_view ValueCache::KeepBytes(std::string_view s) {
  if (s.size() <= kMaxArenaInput) return CopyText(s);
  kept_.push_back({std::make_unique_for_overwrite<char[]>(s.size()), s.size()});
  std::memcpy(kept_.back().data.get(), s.data(), s.size());
  return {kept_.back().data.get(), s.size()};
}

bool ValueCache::HoldsText(const char* p) const {
  // The range is half open, so b + n is outside. std::less orders pointers into unrelated blocks,
  // which a plain < does not promise.
  auto in = [p](const char* b, size_t n) { return std::less_equal<const char*>()(b, p) && std::less<const char*>()(p, b + n); };
  for (const TextBlock& b : text_)
    if (in(b.data.get(), b.size)) return true;
  for (const Kept& k : kept_)
    if (in(k.data.get(), k.size)) return true;
  return false;
}

CacheStats ValueCache::Stats() const {
  CacheStats st;
  st.nodes = InUse();
  st.free = freeCount_.load(std::memory_order_relaxed);
  st.capacity = cap_;
  st.textBytes = TextBytes();
  st.bytes = cap_ * sizeof(JexValue) + st.textBytes;
  // Walks nodes not in use as well, because they may keep list room from earlier use.
  for (size_t k = 0; k < chunks_.size(); k++)
    for (size_t i = 0; i < chunkSize_[k]; i++) {
      const JexValue& v = chunks_[k][i];
      if (v.DataType_ == TypeObject) st.bytes += v.p_.obj.cap_ * sizeof(strkv);
      if (v.DataType_ == TypeArray) st.bytes += v.p_.arr.cap_ * sizeof(ValRef);
    }
  return st;
}

CacheRef getCache() {
  std::unique_ptr<ValueCache> c;
  {
    auto& pool = Pool();
    std::lock_guard lk(pool.mu);
    if (!pool.idle.empty()) {
      c = std::move(pool.idle.back());
      pool.idle.pop_back();
      pool.bytes -= c->pooledBytes_;
    }
  }
  if (!c) c = std::make_unique<ValueCache>();
  c->fisroot_ = true;
  // The slab now belongs to its reference count: without a node taken from it, dropping this
  // CacheRef sends it back through BeginVoid.
  return CacheRef(c.release());
}

size_t IdleCacheCount() {
  auto& pool = Pool();
  std::lock_guard lk(pool.mu);
  return pool.idle.size();
}

size_t IdleCacheBytes() {
  auto& pool = Pool();
  std::lock_guard lk(pool.mu);
  return pool.bytes;
}

size_t LiveCacheCount() { return gLiveCaches.load(std::memory_order_relaxed); }

}  // namespace jexsvalue
