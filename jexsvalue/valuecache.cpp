#include "valuecache.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace jexsvalue {

namespace {

constexpr size_t kFirstChunk = 8;
constexpr size_t kMaxChunk = 1024;
constexpr size_t kMinTextBlock = 4096;
// The pool keeps this many idle slabs; bigger slabs are let go.
constexpr size_t kPoolSize = 64;
constexpr size_t kMaxPooledNodes = 1 << 16;
constexpr size_t kMaxPooledText = 16 << 20;
// Inputs up to this size are kept in the text arena (reused from the pool).
constexpr size_t kMaxArenaInput = 64 << 10;

struct CachePool {
  std::mutex mu;
  std::vector<std::unique_ptr<ValueCache>> idle;
};

CachePool& Pool() {
  static CachePool* pool = new CachePool();  // never destroyed
  return *pool;
}

}  // namespace

CacheRef::CacheRef(ValueCache* c) : c_(c) {
  if (c_) c_->Retain();
}

CacheRef::~CacheRef() {
  if (c_) c_->Release();
}

ValueCache::ValueCache() { AddChunk(); }

ValueCache::~ValueCache() {
  for (size_t k = 0; k < chunks_.size(); k++)
    for (size_t i = 0; i < chunkSize_[k]; i++) chunks_[k][i].ReleasePayload();
}

void ValueCache::AddChunk() {
  size_t n = chunks_.empty() ? kFirstChunk : std::min(chunkSize_.back() * 2, kMaxChunk);
  auto chunk = std::make_unique<JexValue[]>(n);
  for (size_t i = 0; i < n; i++) chunk[i].slab_ = this;
  chunks_.push_back(std::move(chunk));
  chunkSize_.push_back(n);
  cap_ += n;
}

JexValue* ValueCache::TakeRecordSlow(ValueType t) {
  if (pos_ == chunkSize_[chunk_]) {
    chunk_++;
    pos_ = 0;
    if (chunk_ == chunks_.size()) AddChunk();
  }
  cur_ = chunks_[chunk_].get();
  curSize_ = chunkSize_[chunk_];
  JexValue* r = &chunks_[chunk_][pos_++];
  inUse_++;
  r->Reset(t);
  r->flags_ = 0;
  if (fisroot_) {
    fisroot_ = false;
    r->flags_ = JexValue::kOwnsCache;
  }
  return r;
}

void ValueCache::Reset(bool all) {
  // Emptying nodes may drop the last outside reference into this slab; the
  // slab must not be recycled while it is being rewound.
  Retain();
  ResetImpl(all);
  Release();
}

void ValueCache::ResetImpl(bool all) {
  const size_t keep = (all || inUse_ == 0) ? 0 : 1;
  // Nodes that hold counted references elsewhere let them go now rather than
  // when they are handed out again.
  if (foreign_) {
    size_t idx = 0;
    for (size_t k = 0; k < chunks_.size() && idx < inUse_; k++)
      for (size_t i = 0; i < chunkSize_[k] && idx < inUse_; i++, idx++)
        if (idx >= keep) chunks_[k][i].EmptyKeepRoom();
    if (keep == 0) foreign_ = false;
  }
  kept_.clear();
  inUse_ = keep;
  chunk_ = 0;
  pos_ = keep;
  cur_ = chunks_[0].get();
  curSize_ = chunkSize_[0];
  if (keep == 0) {
    // Keep only the largest text block.
    if (text_.size() > 1) {
      auto big = std::max_element(text_.begin(), text_.end(),
                                  [](const TextBlock& a, const TextBlock& b) { return a.size < b.size; });
      TextBlock b = std::move(*big);
      text_.clear();
      text_.push_back(std::move(b));
    }
    textUsed_ = 0;
  }
}

std::string_view ValueCache::CopyText(std::string_view s) {
  if (s.empty()) return {};
  if (text_.empty() || text_.back().size - textUsed_ < s.size()) {
    size_t last = text_.empty() ? 0 : text_.back().size;
    size_t n = std::max({s.size(), last * 2, kMinTextBlock});
    text_.push_back({std::make_unique_for_overwrite<char[]>(n), n});
    textUsed_ = 0;
  }
  char* p = text_.back().data.get() + textUsed_;
  std::memcpy(p, s.data(), s.size());
  textUsed_ += s.size();
  return {p, s.size()};
}

std::string_view ValueCache::KeepBytes(std::string_view s) {
  if (s.size() <= kMaxArenaInput) return CopyText(s);
  kept_.push_back(std::make_unique_for_overwrite<char[]>(s.size()));
  std::memcpy(kept_.back().get(), s.data(), s.size());
  return {kept_.back().get(), s.size()};
}

void ValueCache::Release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) Recycle();
}

void ValueCache::Recycle() {
  ResetImpl(true);
  fisroot_ = false;
  size_t textBytes = text_.empty() ? 0 : text_.back().size;
  std::unique_ptr<ValueCache> self(this);
  if (cap_ > kMaxPooledNodes || textBytes > kMaxPooledText) return;
  auto& pool = Pool();
  std::lock_guard lk(pool.mu);
  if (pool.idle.size() < kPoolSize) pool.idle.push_back(std::move(self));
}

CacheRef getCache() {
  std::unique_ptr<ValueCache> c;
  {
    auto& pool = Pool();
    std::lock_guard lk(pool.mu);
    if (!pool.idle.empty()) {
      c = std::move(pool.idle.back());
      pool.idle.pop_back();
    }
  }
  if (!c) c = std::make_unique<ValueCache>();
  c->fisroot_ = true;
  return CacheRef(c.release());
}

size_t IdleCacheCount() {
  auto& pool = Pool();
  std::lock_guard lk(pool.mu);
  return pool.idle.size();
}

}  // namespace jexsvalue
