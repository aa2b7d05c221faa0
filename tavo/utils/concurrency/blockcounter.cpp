/*
 * Hands out a fixed number of slots in order of arrival. A taker that cannot go at once draws a
 * ticket from nextTicket_ and sleeps until serving_ reaches it and a slot is free; mu_ guards
 * these counters. BeginUse2 adds a listed BlockItem, whose EndUse returns the slot through a weak
 * link to the counter.
 */
#include "blockcounter.h"

#include "fmt.h"
#include "jsonbuilder.h"
#include "objectdna.h"
#include "time_routines.h"

namespace utils {

void BlockItem::SetDebugInfo(std::string text) {
  std::lock_guard lk(mu_);
  debugInfo_ = std::move(text);
}

std::string BlockItem::DebugInfo() const {
  std::lock_guard lk(mu_);
  return debugInfo_;
}

void BlockItem::EndUse() {
  // The exchange lets one caller through, so racing calls cannot return the slot twice.
  if (ended_.exchange(true)) return;
  auto owner = owner_.lock();
  if (!owner) return;
  owner->EndUse();
  owner->blockMap_.Remove(id_);
}

BlockCounter::BlockCounter(int32_t max) : max_(max), free_(max) {
  if (max < 0) throw Panic::Format("BlockCounter: slot count %d out of range", max);
}

void BlockCounter::BeginUse() {
  std::unique_lock lk(mu_);
  // Equal tickets mean nobody waits; without this test a newcomer could overtake sleeping takers.
  if (free_ > 0 && serving_ == nextTicket_) {
    free_--;
    return;
  }
  const uint64_t ticket = nextTicket_++;
  cv_.wait(lk, [&] { return serving_ == ticket && free_ > 0; });
  free_--;
  serving_++;
  // The next waiter may find a slot that came back meanwhile.
  if (serving_ != nextTicket_ && free_ > 0) cv_.notify_all();
}

BlockItemPtr BlockCounter::BeginUse2() {
  // Checked before a slot is taken, so the throw leaves none held.
  if (weak_from_this().expired()) throw Panic("BlockCounter: made without NewBlockCounter");
  BeginUse();
  auto item = std::make_shared<BlockItem>(NewObjectDNA64(), StackTrace::Capture(1), Now(),
                                          weak_from_this());
  blockMap_.Set(item->Id(), item);
  return item;
}

bool BlockCounter::TryBeginUse() {
  std::lock_guard lk(mu_);
  if (free_ > 0 && serving_ == nextTicket_) {
    free_--;
    return true;
  }
  return false;
}

void BlockCounter::EndUse() {
  std::lock_guard lk(mu_);
  if (free_ >= max_) throw Panic("BlockCounter: slot given back that was never taken");
  free_++;
  // Wakes all, because notify_one might wake a waiter whose ticket is not due, and the slot would
  // sit idle.
  if (serving_ != nextTicket_) cv_.notify_all();
}

int BlockCounter::UseCnt() const {
  std::lock_guard lk(mu_);
  return max_ - free_;
}

int BlockCounter::Waiting() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(nextTicket_ - serving_);
}

std::string BlockCounter::String() const {
  BytesBuilder sb;
  sb.Appendf("max:%d, block cnt:%d\r\n", max_, UseCnt());
  auto items = blockMap_.ListSorted([](const BlockItemPtr& a, const BlockItemPtr& b) {
    int c = a->BeginT().Compare(b->BeginT());
    // Equal start times fall back to the id, which keeps the order definite.
    return c != 0 ? c < 0 : a->Id() < b->Id();
  });
  for (const auto& it : items) {
    sb.Appendf("id:%d, start block time:%s, debuginfo:%s, callstack:\r\n%s\r\n\r\n", it->Id(),
               DateTimeString2(it->BeginT()), it->DebugInfo(), it->CallStack());
  }
  return sb.Take();
}

BlockCounterPtr NewBlockCounter(int32_t max) { return std::make_shared<BlockCounter>(max); }

}  // namespace utils
