// ValueCache: a slab of JexValue nodes for one tree, taken from and given back
// to a process-wide pool, so the nodes of a parsed document are not allocated
// one by one. Nodes handed out never move (the slab grows by chunks). The
// slab also keeps an arena for text copied out of an input.
//
// Counting (see jexvalue.h): every node of the slab has its own count of the
// references to it; the slab counts the references into it from outside
// (handles, nodes of other slabs, standalone nodes) plus the CacheRefs. When
// that count reaches zero nothing outside can reach the slab: it is voided
// at once, without counting node by node (the references its nodes hold out
// of the slab are let go), trimmed and pooled or freed. A node whose own
// count reaches zero while the slab lives is freed on its own and handed
// out again by TakeRecord.
//
// Rewinding: the root's Clear (and so every LoadFrom) rewinds the whole slab
// to the root when nothing outside refers to any other of its nodes;
// otherwise the old content is released node by node, nodes still held stay
// valid, and until the next rewind the readers copy their texts onto the
// heap instead of the arena (so the arena never grows past one load).
//
// Idle slabs in the pool keep node room, member and element lists up to
// 64 kB each and one text block, within a byte budget per slab and one for
// the whole pool (heap texts and inputs kept whole are let go).
//
// Threads: a slab is written by the thread that uses its tree; references
// into it may be dropped from any thread (counts are atomic, freed nodes go
// back under a lock). The pool is shared by all threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "jexvalue.h"

namespace jexsvalue {

class ValueCache;

// An owning reference to a slab (it may take nodes from it; it holds none).
class CacheRef {
 public:
  CacheRef() = default;
  explicit CacheRef(ValueCache* c);
  CacheRef(const CacheRef& o) : CacheRef(o.c_) {}
  CacheRef(CacheRef&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
  CacheRef& operator=(CacheRef o) noexcept {
    std::swap(c_, o.c_);
    return *this;
  }
  ~CacheRef();
  ValueCache* get() const { return c_; }
  ValueCache* operator->() const { return c_; }
  explicit operator bool() const { return c_ != nullptr; }

 private:
  ValueCache* c_ = nullptr;
};

// Nodes that die while one is open are queued and worked off, without
// recursion, when the outermost one on the thread closes.
class ReapScope {
 public:
  ReapScope();
  ~ReapScope();
  ReapScope(const ReapScope&) = delete;
  ReapScope& operator=(const ReapScope&) = delete;
  // Queue a dead node, a slab to finish (inside a scope only).
  static void Kill(JexValue* v);
  static void Finish(ValueCache* c);

 private:
  friend class JexValue;
  // A stack that needs no allocation for the first few entries.
  void Push(uintptr_t x) {
    if (n_ < kInline)
      inl_[n_++] = x;
    else
      more_.push_back(x);
  }
  bool Pop(uintptr_t& x) {
    if (!more_.empty()) {
      x = more_.back();
      more_.pop_back();
      return true;
    }
    if (n_ == 0) return false;
    x = inl_[--n_];
    return true;
  }
  static constexpr size_t kInline = 32;
  uintptr_t inl_[kInline];
  size_t n_ = 0;
  std::vector<uintptr_t> more_;
  bool owner_ = false;
};

// What a slab holds, for tests and diagnostics.
struct CacheStats {
  size_t nodes = 0;      // handed out and not freed
  size_t free = 0;       // freed nodes waiting to be handed out again
  size_t capacity = 0;   // node room
  size_t textBytes = 0;  // arena blocks and kept inputs
  size_t bytes = 0;      // node room, list room of its nodes and text, in bytes
};

class ValueCache {
 public:
  ValueCache();
  ~ValueCache();
  ValueCache(const ValueCache&) = delete;
  ValueCache& operator=(const ValueCache&) = delete;

  // The next node, prepared as an empty node of type t. The first one handed
  // out after getCache owns the slab (it is the root). The node is born with
  // one reference, which the caller hands to its one holder in this slab
  // through ValRef::SameSlab (or to a handle through Own).
  JexValue* TakeRecord(ValueType t) {
    // Inline while the current chunk has room, nothing freed waits and the
    // root is taken.
    if (pos_ < curSize_ && !fisroot_ && freeCount_.load(std::memory_order_relaxed) == 0) [[likely]] {
      JexValue* r = cur_ + pos_++;
      inUse_++;
      r->Renew(t);
      return r;
    }
    return TakeRecordSlow(t);
  }
  // A handle taking over the birth reference of a node just taken.
  JexRef Own(JexValue* v) {
    Retain();
    return JexRef::Adopt(v);
  }
  JexRef getValue(ValueType t) { return Own(TakeRecord(t)); }

  // Rewinds the slab when no node of it is referred to from outside (with
  // all), or none but root (without). Returns whether it did.
  bool Reset(bool all);

  // Whether the readers may put texts into the arena (see the header).
  bool ArenaOpen() const { return arenaOpen_; }
  // A copy of s in the slab's arena, valid until the slab is rewound.
  std::string_view CopyText(std::string_view s);
  // A copy of a whole input, valid until the slab is rewound; a large one is
  // let go then instead of staying in the pool with the slab.
  std::string_view KeepBytes(std::string_view s);
  // Whether p lies in the arena or a kept input.
  bool HoldsText(const char* p) const;

  bool fisroot() const { return fisroot_; }
  // Nodes handed out and not freed.
  size_t InUse() const { return inUse_ - freeCount_.load(std::memory_order_relaxed); }
  size_t Capacity() const { return cap_; }
  CacheStats Stats() const;

  // Counting of references into the slab from outside (used by JexRef,
  // CacheRef and the value model).
  void Retain() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release();
  // Some node of this slab holds a reference to a node elsewhere.
  void MarkForeign() { foreign_ = true; }

 private:
  friend class CacheRef;
  friend class JexValue;
  friend class ValRef;
  friend CacheRef getCache();
  friend void ReleaseValue(JexValue* v);
  friend void DropInternal(JexValue* v);
  friend void FinishSlab(ValueCache* c);

  JexValue* TakeRecordSlow(ValueType t);
  void AddChunk();
  // Nothing outside refers into the slab any more: it is voided (the
  // references its nodes hold elsewhere are let go) and then finished.
  void BeginVoid();
  // Releases the references out of the slab held by nodes [from, inUse_).
  void AbandonFrom(size_t from);
  // The slab holds only its first `keep` nodes in use again.
  void Rewind(size_t keep);
  // Rewinds to the root alone when nothing outside refers to another node.
  bool RewindToRoot(JexValue* root);
  void PushFree(JexValue* v);
  // Calls fn on each node of the first n.
  template <class F>
  void ForNodes(size_t n, F&& fn);
  // Frees what an idle slab may not keep; returns the bytes it keeps.
  size_t TrimForPool();
  size_t TextBytes() const;

  std::atomic<uint32_t> refs_{0};       // references from outside + CacheRefs
  std::atomic<uint32_t> cacheRefs_{0};  // CacheRefs alone
  std::atomic<bool> voiding_{false};
  bool fisroot_ = false;
  bool foreign_ = false;
  bool arenaOpen_ = true;
  std::vector<std::unique_ptr<JexValue[]>> chunks_;
  std::vector<size_t> chunkSize_;
  std::vector<size_t> listBytes_;  // list room its nodes keep, as the last trim left it
  size_t chunk_ = 0;  // chunk of the next node
  size_t pos_ = 0;    // its place in that chunk
  JexValue* cur_ = nullptr;  // that chunk
  size_t curSize_ = 0;
  size_t inUse_ = 0;  // nodes handed out since the last rewind (freed included)
  size_t cap_ = 0;
  size_t dirtyUpTo_ = 0;   // nodes beyond were left clean for the pool
  size_t pooledBytes_ = 0;  // what it keeps while idle

  std::mutex freeMu_;
  std::vector<JexValue*> free_;
  std::atomic<size_t> freeCount_{0};

  struct TextBlock {
    std::unique_ptr<char[]> data;
    size_t size;
  };
  std::vector<TextBlock> text_;
  size_t textUsed_ = 0;  // bytes used in text_.back()
  struct Kept {
    std::unique_ptr<char[]> data;
    size_t size;
  };
  std::vector<Kept> kept_;  // large inputs (KeepBytes)
};

// Byte budgets of one idle slab and of all idle slabs together: node room,
// list room and the text block kept.
inline constexpr size_t kMaxIdleCacheBytes = 8 << 20;
inline constexpr size_t kMaxPoolCacheBytes = 32 << 20;

// An idle slab from the pool (or a new one with room for 8 nodes), ready to
// hand out its root.
CacheRef getCache();
// Number of idle slabs in the pool and the bytes they keep.
size_t IdleCacheCount();
size_t IdleCacheBytes();
// Number of slabs in existence (idle ones included).
size_t LiveCacheCount();

}  // namespace jexsvalue
