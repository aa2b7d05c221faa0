// BlockCounter: a counting semaphore of max slots whose held slots can be
// listed for diagnosis. BeginUse2 waits (without a time limit) while every
// slot is held, then returns a BlockItem that remembers its taker's call
// stack (raw addresses, symbolised only when listed) and start time; EndUse
// of the item gives the slot back. Waiting takers are served first come,
// first served. Every operation may be called from any thread.
//
// A slot taken with BeginUse or TryBeginUse is given back with the counter's
// EndUse and is counted but not listed. Giving back a slot that was never
// taken is an unhandled failure (Panic) rather than a wait for ever.
// Counters are made by NewBlockCounter. An item does not keep its counter
// alive; ending an item whose counter is gone does nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "error.h"
#include "syncmap_group.h"
#include "timeutil.h"

namespace utils {

class BlockCounter;

class BlockItem {
 public:
  BlockItem(uint64_t id, StackTrace callstack, Time beginT, std::weak_ptr<BlockCounter> owner)
      : id_(id), callstack_(std::move(callstack)), beginT_(beginT), owner_(std::move(owner)) {}
  BlockItem(const BlockItem&) = delete;
  BlockItem& operator=(const BlockItem&) = delete;

  uint64_t Id() const { return id_; }
  const Time& BeginT() const { return beginT_; }
  // The taker's call stack as text, one frame a line.
  std::string CallStack() const { return callstack_.ToString(); }
  std::shared_ptr<BlockCounter> Owner() const { return owner_.lock(); }

  // Free text of the holder, shown by the counter's listing; "" at first.
  void SetDebugInfo(std::string text);
  std::string DebugInfo() const;

  // Gives the slot back to the owner and drops the item from its listing.
  // Only the first call does so.
  void EndUse();

 private:
  const uint64_t id_;
  const StackTrace callstack_;
  const Time beginT_;
  const std::weak_ptr<BlockCounter> owner_;
  mutable std::mutex mu_;
  std::string debugInfo_;
  std::atomic<bool> ended_{false};
};

using BlockItemPtr = std::shared_ptr<BlockItem>;

class BlockCounter : public std::enable_shared_from_this<BlockCounter> {
 public:
  // All slots free; a negative max is a Panic. Use NewBlockCounter.
  explicit BlockCounter(int32_t max);
  BlockCounter(const BlockCounter&) = delete;
  BlockCounter& operator=(const BlockCounter&) = delete;

  // Sets Id (before the counter is shared).
  BlockCounter& ConfigID(std::string id) {
    Id = std::move(id);
    return *this;
  }

  // Takes a free slot, waiting while none is free.
  void BeginUse();
  // BeginUse, then a listed item holding the slot.
  BlockItemPtr BeginUse2();
  // Takes a slot only when one is free at once (and nobody waits).
  bool TryBeginUse();
  // Gives back a slot taken with BeginUse or TryBeginUse.
  void EndUse();

  // Slots in use.
  int UseCnt() const;
  int32_t Max() const { return max_; }
  // Takers waiting for a slot now.
  int Waiting() const;

  // "max:%d, block cnt:%d\r\n", then one block per listed item, the oldest
  // taker first.
  std::string String() const;

  std::string Id;

 private:
  friend class BlockItem;

  const int32_t max_;
  GSyncMapGroup<BlockItemPtr, uint64_t> blockMap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int32_t free_;
  // Tickets of waiting takers: serving_ is the next to be served.
  uint64_t nextTicket_ = 0;
  uint64_t serving_ = 0;
};

using BlockCounterPtr = std::shared_ptr<BlockCounter>;

BlockCounterPtr NewBlockCounter(int32_t max);

}  // namespace utils
