// Gives the heap's free memory back to the system after a burst: the
// allocator keeps what a flood freed (in each thread's arena) and the
// process's resident size stays at its peak otherwise. A check compares the
// bytes the allocator holds free with the lowest seen since the last trim;
// grown by the threshold, the heap is trimmed (malloc_trim).
//
// Thread rule: a HeapTrim is checked by one thread at a time (StartHeapTrim's
// caller, then the timing wheel's task); StartHeapTrim may be called from
// any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace utils {

// Free bytes held by the allocator over all arenas.
size_t HeapFreeBytes();
// Frees the pools' idle nodes (ReleaseIdleNodes), then returns free memory
// of every arena to the system.
void TrimHeap();

class HeapTrim {
 public:
  inline static constexpr size_t kDefaultThreshold = size_t(32) << 20;

  explicit HeapTrim(size_t threshold = kDefaultThreshold, std::function<size_t()> freeBytes = HeapFreeBytes,
                    std::function<void()> trim = TrimHeap);
  // Samples the free bytes; trims when they grew by the threshold since
  // the lowest sample after the last trim. True when it trimmed.
  bool Check();

 private:
  const size_t threshold_;
  const std::function<size_t()> freeBytes_;
  const std::function<void()> trim_;
  bool sampled_ = false;
  size_t low_ = 0;
};

// Checks trim once now (the level before any burst), then hands every a
// check to run at each interval.
using EveryFn = std::function<void(std::function<void()> check)>;
void StartHeapTrim(const std::shared_ptr<HeapTrim>& trim, const EveryFn& every);
// Checks the process's heap now and every 10 s on DefaultTimeWheel. Once;
// later calls do nothing.
void StartHeapTrim();

}  // namespace utils
