/*
 * Checks a concurrent map in two layers: GSyncMapGroup with its create-or-get, conversion, listing
 * and search helpers, and SyncMap with its lookups during writes. The single-threaded tests fix
 * results and ordering. The threaded ones line up their threads with atomics, promises or a
 * condition variable and then check that one created value wins, that readers never miss a present
 * key, and that a removed value is destroyed by the thread that removed it.
 */
#include "syncmap_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace utils;

namespace {

struct Rec {
  int id;
};
using RecPtr = std::shared_ptr<Rec>;

TEST(GSyncMapGroup, SingleKeys) {
  GSyncMapGroup<RecPtr> m;
  auto def = std::make_shared<Rec>(Rec{-1});
  EXPECT_EQ(m.Get("a", def), def);
  m.Set("a", nullptr);
  EXPECT_EQ(m.Get("a", def), nullptr);  // present, holding none
  EXPECT_TRUE(m.Contain("a"));
  m.Store(1, std::make_shared<Rec>(Rec{1}));
  EXPECT_FALSE(m.Contain("1"));  // "1" and 1 are two keys
  EXPECT_EQ(m.Get(1, nullptr)->id, 1);

  // The key is present, so the new record is ignored and the stored one with id 1 comes back.
  auto [v, loaded] = m.LoadOrStore(1, std::make_shared<Rec>(Rec{2}));
  EXPECT_TRUE(loaded);
  EXPECT_EQ(v->id, 1);
  EXPECT_EQ(m.Count(), 2);

  EXPECT_TRUE(m.RemoveEx("a"));
  EXPECT_FALSE(m.RemoveEx("a"));
  m.Remove(1);
  EXPECT_EQ(m.Count(), 0);
}

TEST(GSyncMapGroup, CreateOrGetPresentKeyNeverCreates) {
  GSyncMapGroup<RecPtr, std::string> m;
  auto first = m.LoadOrStoreFunc2("dev", [] { return std::make_shared<Rec>(Rec{7}); });
  EXPECT_FALSE(first.second);
  bool called = false;
  auto again = m.LoadOrStoreFunc2("dev", [&] {
    called = true;
    return std::make_shared<Rec>(Rec{8});
  });
  EXPECT_TRUE(again.second);
  EXPECT_FALSE(called);
  EXPECT_EQ(again.first, first.first);
  // This variant returns the value alone. The creator would give a null pointer, so getting the
  // first record back shows that it was not used.
  EXPECT_EQ(m.LoadOrStoreFunc("dev", [] { return RecPtr(); }), first.first);
}

TEST(GSyncMapGroup, RacingCreateOrGet) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 50; round++) {
    GSyncMapGroup<RecPtr, std::string> m;
    std::atomic<int> ready{0}, created{0}, fresh{0};
    std::vector<RecPtr> got(kThreads);
    std::vector<RecPtr> discarded;
    std::mutex mu;
    std::vector<std::thread> ts;
    for (int i = 0; i < kThreads; i++) {
      ts.emplace_back([&, i] {
        ready++;
        // Spins until all threads have arrived, so that they reach the missing key at nearly the
        // same time.
        while (ready.load() < kThreads) {
        }
        auto [v, loaded] = m.LoadOrStoreFunc2(
            "key",
            [&] {
              // Several threads may find the key missing and each create a record, so created can
              // exceed 1. Only one record is kept, and the others go to the discard function.
              created++;
              return std::make_shared<Rec>(Rec{i});
            },
            [&](RecPtr lost) {
              std::lock_guard lk(mu);
              discarded.push_back(std::move(lost));
            });
        if (!loaded) fresh++;
        got[i] = v;
      });
    }
    for (auto& t : ts) t.join();
    // Exactly one thread may be told that its value was stored, and all threads must get the same
    // pointer.
    ASSERT_EQ(fresh.load(), 1);
    for (auto& v : got) ASSERT_EQ(v, got[0]);
    // every creator result but the kept one was handed to discard
    ASSERT_EQ(static_cast<int>(discarded.size()), created.load() - 1);
    for (auto& d : discarded) ASSERT_NE(d, got[0]);
  }
}

TEST(GSyncMapGroup, Conversions) {
  GSyncMapGroup<std::string> m;
  m.Set("n", "12.5");
  m.Set("x", "abc");
  // 12.5 is rounded to 13, not cut to 12. A text that is no number gives the default, like an
  // absent key.
  EXPECT_EQ(m.AsInt32("n", -1), 13);
  EXPECT_EQ(m.AsInt32("x", -1), -1);
  EXPECT_EQ(m.AsInt32("absent", -1), -1);
  EXPECT_EQ(m.AsString("x", "d"), "abc");
  EXPECT_EQ(m.AsString("absent", "d"), "d");
}

TEST(GSyncMapGroup, ListsAndJoins) {
  GSyncMapGroup<std::string> m;
  EXPECT_EQ(m.ValAsString(",", nullptr, nullptr), "");
  EXPECT_FALSE(m.PickFirst(nullptr, nullptr).has_value());
  for (auto s : {"b", "a", "c"}) m.Set(s, s);
  // The last argument chooses the order: 0 is ascending, 1 descending.
  EXPECT_EQ(m.ValAsString2(",", nullptr, 0), "a,b,c");
  EXPECT_EQ(m.ValAsString2(",", nullptr, 1), "c,b,a");
  auto less = [](const std::string& a, const std::string& b) { return a < b; };
  EXPECT_EQ(m.ListSorted(less), (std::vector<std::string>{"a", "b", "c"}));
  auto notA = [](const Key& k, const std::string&) { return k != Key("a"); };
  // The filter sees key and value and runs along with the ordering, so "a" is gone and the rest is
  // sorted.
  EXPECT_EQ(m.ListEx(notA, less), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(m.PickFirst(notA, less), "b");
  EXPECT_EQ(m.List().size(), 3u);

  GSyncMapGroup<Key> mixed;
  mixed.Set(1, Key(5));
  mixed.Set(2, Key("x"));
  // Only the value holding a text is joined. The one holding the number 5 is left out, without an
  // empty place or a separator for it.
  EXPECT_EQ(mixed.ValAsString(",", nullptr, nullptr), "x");
  EXPECT_EQ(mixed.ValAsString2(";", nullptr, 1), "x");
}

struct Site : ISearchVal {
  explicit Site(std::string n) : name(std::move(n)) {}
  bool SearchVal(const std::any& search) const override {
    // The pointer form of any_cast gives null for an empty any or another type instead of
    // throwing, so such a search simply does not match.
    auto* s = std::any_cast<std::string>(&search);
    return s && name.find(*s) != std::string::npos;
  }
  std::string String() const { return name; }
  std::string name;
};

TEST(GSyncMapGroup, FilterAndSort) {
  GSyncMapGroup<int> nums;
  for (int v : {3, 10, 2}) nums.Set(v, v);
  // no SearchVal: every value stays; ordered as texts
  EXPECT_EQ(nums.FilterAndSort(std::any(std::string("x"))), (std::vector<int>{10, 2, 3}));

  GSyncMapGroup<std::shared_ptr<Site>> sites;
  for (auto n : {"bj-02", "sh-01", "bj-01"}) sites.Set(n, std::make_shared<Site>(n));
  std::vector<std::string> seen;
  sites.FilterAndSortRange(std::any(std::string("bj")), [&](int i, const std::shared_ptr<Site>& s) {
    // The index counts the values handed out, not the entries in the map.
    seen.push_back(std::to_string(i) + s->name);
    return true;
  });
  EXPECT_EQ(seen.size(), 2u);
  // An empty search keeps all three sites, although SearchVal would answer false for it.
  EXPECT_EQ(sites.FilterAndSort(std::any()).size(), 3u);
}

TEST(GSyncMapGroup, RangeStopsAndMayRemove) {
  GSyncMapGroup<int> m;
  for (int i = 0; i < 100; i++) m.Set(i, i);
  int visits = 0;
  // The tenth visit returns false, which ends the walk with 90 entries not visited.
  m.Range([&](const Key&, const int&) { return ++visits < 10; });
  EXPECT_EQ(visits, 10);
  m.Range([&](const Key& k, const int& v) {
    // Removes the entry being visited from inside the walk. The 50 odd values must survive.
    if (v % 2 == 0) m.Remove(k);
    return true;
  });
  EXPECT_EQ(m.Count(), 50);
  m.Clear();
  EXPECT_EQ(m.Count(), 0);
}

// Readers of present keys while writers add, replace and remove other keys
// (and the tables grow): every lookup finds its key with its value.
TEST(SyncMap, ReadersDuringWrites) {
  SyncMap<int, std::shared_ptr<int>> m;
  for (int i = 0; i < 1000; i++) m.Store(i, std::make_shared<int>(i));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; r++) {
    readers.emplace_back([&, r] {
      // Each reader starts at its own key and moves on by 7. As 7 and 1000 share no factor, it
      // comes past all 1000 keys before repeating.
      int i = r;
      while (!stop.load(std::memory_order_relaxed)) {
        auto v = m.Load(i);
        // Counts a missing key, a null pointer and a wrong number alike.
        if (!v || !*v || **v != i) bad++;
        i = (i + 7) % 1000;
      }
    });
  }
  for (int round = 0; round < 20; round++) {
    for (int i = 1000; i < 3000; i++) m.Store(i, std::make_shared<int>(i));
    // Replaces every third key that the readers use with a new object of the same number, so their
    // check stays valid whether they see the old or the new one.
    for (int i = 0; i < 1000; i += 3) m.Store(i, std::make_shared<int>(i));
    for (int i = 1000; i < 3000; i++) m.Erase(i);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Keys 1000 to 2999 are erased again in each round, which leaves the first 1000.
  EXPECT_EQ(m.Len(), 1000u);
}

TEST(SyncMap, RemovedValuesAreReleased) {
  SyncMap<std::string, std::shared_ptr<int>> m;
  auto v = std::make_shared<int>(1);
  m.Store("k", v);
  // One reference is held by v and one by the map.
  EXPECT_EQ(v.use_count(), 2);
  m.Erase("k");
  EXPECT_EQ(v.use_count(), 1);  // no reader was active, so freed at once
}


// A value removed while a reader may still see it dies on the thread that
// removed it, before the removal returns: never later inside another
// thread's write to another map, where that thread may hold locks of its own.
TEST(SyncMap, RemovedValueDiesOnItsRemover) {
  struct Probe {
    std::atomic<std::thread::id>* diedOn;
    ~Probe() { diedOn->store(std::this_thread::get_id()); }
  };
  std::atomic<std::thread::id> diedOn{};
  SyncMap<int, std::shared_ptr<Probe>> a;
  SyncMap<int, int> b;
  // The temporary Probe dies at the end of this statement and writes this thread's id to diedOn.
  // The checks below still hold their meaning, because the remover is a different thread and must
  // overwrite it.
  a.Store(1, std::make_shared<Probe>(Probe{&diedOn}));

  std::promise<void> entered, leave;
  std::thread reader([&, left = leave.get_future()] {
    syncmap_detail::ReadGuard g;  // a lookup in progress
    entered.set_value();
    left.wait();
  });
  // The removal may start only once the reader holds its guard.
  entered.get_future().wait();

  std::mutex mu;
  std::condition_variable cv;
  bool returned = false;
  std::thread::id removerId, diedAtReturn;
  std::thread remover([&] {
    a.Erase(1);
    std::lock_guard lk(mu);
    removerId = std::this_thread::get_id();
    // Taken right after Erase returns. If the value were still alive at that point, this would
    // show the main thread's id from the setup.
    diedAtReturn = diedOn.load();
    returned = true;
    cv.notify_all();
  });
  {
    // Room for a removal that does not wait for the reader to return.
    std::unique_lock lk(mu);
    // The result is not checked, because running into the timeout is the normal course when Erase
    // waits for the reader.
    cv.wait_for(lk, std::chrono::milliseconds(200), [&] { return returned; });
  }
  // Must come before remover.join(): an Erase that waits for the reader can finish only after the
  // guard is gone.
  leave.set_value();
  reader.join();
  remover.join();
  b.Store(1, 1);
  b.Store(1, 2);  // a later write elsewhere frees nothing of a's
  EXPECT_EQ(diedAtReturn, removerId);
  EXPECT_EQ(diedOn.load(), removerId);
}

}  // namespace
