#include "syncmap.h"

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

struct PendingItem {
  Retired item;
  uint64_t tag;
};

struct RetireState {
  std::mutex mu;
  std::vector<PendingItem> pending;
};

RetireState& State() {
  static RetireState* s = new RetireState;  // never destroyed: used by detached threads
  return *s;
}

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
  int depth = 0;
  ~ThreadReader() {
    slot->epoch.store(0, std::memory_order_release);
    slot->owned.store(false, std::memory_order_release);
  }
};

ThreadReader& Reader() {
  thread_local ThreadReader r;
  return r;
}

}  // namespace

ReadGuard::ReadGuard() {
  ThreadReader& r = Reader();
  if (r.depth++ == 0) {
    r.slot->epoch.store(g_epoch.load(std::memory_order_acquire), std::memory_order_relaxed);
    // Pairs with the fence in Retire: either the writer sees this epoch, or
    // this reader sees the unlinking that preceded the writer's fence.
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}

ReadGuard::~ReadGuard() {
  ThreadReader& r = Reader();
  if (--r.depth == 0) r.slot->epoch.store(0, std::memory_order_release);
}

void Retire(const std::vector<Retired>& items) {
  if (items.empty()) return;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // Readers that announce a later epoch began after the unlinking.
  uint64_t tag = g_epoch.fetch_add(1, std::memory_order_acq_rel);
  std::vector<Retired> freeable;
  {
    RetireState& st = State();
    std::lock_guard lk(st.mu);
    for (const Retired& r : items) st.pending.push_back({r, tag});
    uint64_t oldest = UINT64_MAX;
    for (ReaderSlot* s = g_slots.load(std::memory_order_acquire); s; s = s->next) {
      uint64_t e = s->epoch.load(std::memory_order_acquire);
      if (e != 0 && e < oldest) oldest = e;
    }
    size_t keep = 0;
    for (PendingItem& p : st.pending) {
      if (p.tag < oldest) {
        freeable.push_back(p.item);
      } else {
        st.pending[keep++] = p;
      }
    }
    st.pending.resize(keep);
  }
  // Destructors of stored values may use the maps again: run them unlocked.
  for (const Retired& r : freeable) r.del(r.p);
}

size_t PendingRetired() {
  RetireState& st = State();
  std::lock_guard lk(st.mu);
  return st.pending.size();
}

}  // namespace utils::syncmap_detail
