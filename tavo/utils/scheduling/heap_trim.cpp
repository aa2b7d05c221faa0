#include "heap_trim.h"

#include <malloc.h>

#include <memory>
#include <mutex>
#include <string>

#include "default_timewheel.h"
#include "idle_release.h"

namespace utils {

size_t HeapFreeBytes() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.fordblks;
}

void TrimHeap() {
  // Pooled nodes first: each would hold the page it lies on.
  (void)ReleaseIdleNodes();
  (void)malloc_trim(0);
}

HeapTrim::HeapTrim(size_t threshold, std::function<size_t()> freeBytes, std::function<void()> trim)
    : threshold_(threshold), freeBytes_(std::move(freeBytes)), trim_(std::move(trim)) {}

bool HeapTrim::Check() {
  const size_t now = freeBytes_();
  if (!sampled_ || now < low_) {
    sampled_ = true;
    low_ = now;
  }
  if (now - low_ < threshold_) return false;
  trim_();
  // Trimmed pages still count as free: the next burst is measured from here.
  low_ = now;
  return true;
}

void StartHeapTrim(const std::shared_ptr<HeapTrim>& trim, const EveryFn& every) {
  // The level before any burst: a flood that ends before the first timed
  // check is still measured from it.
  trim->Check();
  every([trim] { trim->Check(); });
}

void StartHeapTrim() {
  static std::once_flag once;
  std::call_once(once, [] {
    StartHeapTrim(std::make_shared<HeapTrim>(), [](std::function<void()> check) {
      AddTaskAfterInterval(Key(std::string("heap-trim")), 10 * Second, 10 * Second, [check] {
        check();
        return true;
      });
    });
  });
}

}  // namespace utils
