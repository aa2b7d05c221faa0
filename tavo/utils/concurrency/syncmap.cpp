#include "syncmap.h"

#include <thread>

namespace utils::syncmap_detail {

namespace {

// One slot per live thread that has read a map; slots are reused by later
// threads and never freed.
struct alignas(64) ReaderSlot {
  std::atomic<uint64_t> epoch{0};  // 0: not reading
  std::atomic<bool> owned{false};
  ReaderSlot* next = nullptr;
};

constinit std::atomic<uint64_t> g_epoch{1};
constinit std::atomic<ReaderSlot*> g_slots{nullptr};

ReaderSlot* AcquireSlot() {
  for (ReaderSlot* s = g_slots.load(std::memory_order_acquire); s; s = s->next) {
    bool expected = false;
    if (!s->owned.load(std::memory_order_relaxed) &&
        s->owned.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      return s;
    }
  }
  auto* s = new ReaderSlot;  // never freed: slots outlive their threads
  s->owned.store(true, std::memory_order_relaxed);
  ReaderSlot* head = g_slots.load(std::memory_order_relaxed);
  do {
    s->next = head;
  } while (!g_slots.compare_exchange_weak(head, s, std::memory_order_release,
                                          std::memory_order_relaxed));
  return s;
}

struct ThreadReader {
  ReaderSlot* slot = AcquireSlot();
  ~ThreadReader() {
    slot->epoch.store(0, std::memory_order_release);
    slot->owned.store(false, std::memory_order_release);
  }
};

ThreadReader& Reader() {
  thread_local ThreadReader r;
  return r;
}

// Read sections of the calling thread, and what it retired inside one
// (freed when the outermost section ends: waiting there would wait for itself).
constinit thread_local int tl_depth = 0;
constinit thread_local std::vector<Retired>* tl_deferred = nullptr;

void Free(const std::vector<Retired>& items) {
  for (const Retired& r : items) r.del(r.p);
}

}  // namespace

ReadGuard::ReadGuard() {
  if (tl_depth++ == 0) {
    Reader().slot->epoch.store(g_epoch.load(std::memory_order_acquire), std::memory_order_relaxed);
    // Pairs with the fence in Retire: either the writer sees this epoch, or
    // this reader sees the unlinking that preceded the writer's fence.
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}

ReadGuard::~ReadGuard() {
  if (--tl_depth != 0) return;
  Reader().slot->epoch.store(0, std::memory_order_release);
  if (tl_deferred) {
    std::unique_ptr<std::vector<Retired>> items(tl_deferred);
    tl_deferred = nullptr;
    Retire(*items);
  }
}

void Retire(const std::vector<Retired>& items) {
  if (items.empty()) return;
  if (tl_depth > 0) {
    if (!tl_deferred) tl_deferred = new std::vector<Retired>;
    tl_deferred->insert(tl_deferred->end(), items.begin(), items.end());
    return;
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // Readers that announce a later epoch began after the unlinking.
  const uint64_t tag = g_epoch.fetch_add(1, std::memory_order_acq_rel);
  // Read sections only copy a key or a value out, so this wait is short.
  for (ReaderSlot* s = g_slots.load(std::memory_order_acquire); s; s = s->next) {
    for (int spins = 0;; spins++) {
      uint64_t e = s->epoch.load(std::memory_order_acquire);
      if (e == 0 || e > tag) break;
      if (spins >= 64) std::this_thread::yield();
    }
  }
  // On the remover, outside every map lock: destructors of stored values may
  // use the maps again.
  Free(items);
}

}  // namespace utils::syncmap_detail
