// ValueCache: a slab of JexValue nodes for one tree, taken from and given back
// to a process-wide pool, so the nodes of a parsed document are not allocated
// one by one. Nodes handed out never move (the slab grows by chunks). The
// slab also keeps an arena for text copied out of an input.
//
// A slab lives while anything refers to one of its nodes (or holds a
// CacheRef); when the last reference goes it is rewound and pooled.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "jexvalue.h"

namespace jexsvalue {

class ValueCache;

// An owning reference to a slab.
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

class ValueCache {
 public:
  ValueCache();
  ~ValueCache();
  ValueCache(const ValueCache&) = delete;
  ValueCache& operator=(const ValueCache&) = delete;

  // The next node, prepared by Reset to t. The first one handed out after
  // getCache owns the slab (it is the root). The node belongs to the slab:
  // the caller takes no count (see getValue for a counted one).
  JexValue* TakeRecord(ValueType t) {
    // Inline while the current chunk has room and the root is taken.
    if (pos_ < curSize_ && !fisroot_) [[likely]] {
      JexValue* r = cur_ + pos_++;
      inUse_++;
      r->Reset(t);
      r->flags_ = 0;
      return r;
    }
    return TakeRecordSlow(t);
  }
  JexRef getValue(ValueType t) { return JexRef(TakeRecord(t)); }

  // Rewinds the slab: with all no node stays in use, otherwise only the first
  // (the root). The nodes beyond are handed out again later.
  void Reset(bool all);

  // A copy of s in the slab's arena, valid until the slab is rewound.
  std::string_view CopyText(std::string_view s);
  // A copy of a whole input, valid until the slab is rewound; a large one is
  // let go then instead of staying in the pool with the slab.
  std::string_view KeepBytes(std::string_view s);

  bool fisroot() const { return fisroot_; }
  size_t InUse() const { return inUse_; }
  size_t Capacity() const { return cap_; }

  // Counting (used by JexRef, CacheRef and the value model).
  void Retain() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release();
  // Some node of this slab holds a counted reference to a node elsewhere.
  void MarkForeign() { foreign_ = true; }

 private:
  friend CacheRef getCache();
  friend void FreeValue(JexValue* v);

  JexValue* TakeRecordSlow(ValueType t);
  void AddChunk();
  void ResetImpl(bool all);
  void Recycle();

  std::atomic<uint32_t> refs_{0};
  bool fisroot_ = false;
  bool foreign_ = false;
  std::vector<std::unique_ptr<JexValue[]>> chunks_;
  std::vector<size_t> chunkSize_;
  size_t chunk_ = 0;  // chunk of the next node
  size_t pos_ = 0;    // its place in that chunk
  JexValue* cur_ = nullptr;  // that chunk
  size_t curSize_ = 0;
  size_t inUse_ = 0;
  size_t cap_ = 0;

  struct TextBlock {
    std::unique_ptr<char[]> data;
    size_t size;
  };
  std::vector<TextBlock> text_;
  size_t textUsed_ = 0;  // bytes used in text_.back()
  std::vector<std::unique_ptr<char[]>> kept_;  // large inputs (KeepBytes)
};

// An idle slab from the pool (or a new one with room for 8 nodes), ready to
// hand out its root.
CacheRef getCache();
// Number of idle slabs in the pool (for tests and diagnostics).
size_t IdleCacheCount();

}  // namespace jexsvalue
