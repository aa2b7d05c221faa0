/*
 * Checks a doubly linked list with a built-in cursor, the pool its nodes can come from, a FIFO
 * queue and a list that drops its oldest entries beyond a maximum size. The linked list is framed
 * by a fixed head and tail node that are not counted; the cursor can rest on them, while the seek
 * and fetch calls return null there. Several walks accept a callback that can stop them, and their
 * return values differ in how they count the stopping element, which the tests pin down for each
 * container.
 */
#include "dlinklist.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "synccyclelist.h"
#include "syncqueue.h"

namespace {

using List = utils::DLinklist<int>;
using Node = utils::DLinkNode<int>;

// Uses the list's own cursor, so a position set before the call is lost.
std::vector<int> Walk(List& l) {
  std::vector<int> out;
  for (Node* n = l.SeekFirst(); n != nullptr; n = l.FetchNext()) out.push_back(n->Value);
  return out;
}

// Follows the backward links, so comparing it with Walk shows that both directions were linked
// alike.
std::vector<int> WalkBack(List& l) {
  std::vector<int> out;
  for (Node* n = l.SeekLast(); n != nullptr; n = l.FetchPre()) out.push_back(n->Value);
  return out;
}

TEST(DLinklist, EmptyListAndSentinels) {
  utils::DLinklist<> l;
  EXPECT_EQ(l.Count(), 0);
  EXPECT_EQ(l.First(), nullptr);
  EXPECT_TRUE(l.List().empty());
  // The fetch steps onto the tail but returns null, not the sentinel; FetchPre then steps back
  // from the tail to the head in the same way.
  EXPECT_EQ(l.FetchNext(), nullptr);
  EXPECT_EQ(l.Cursor(), l.Tail());
  EXPECT_EQ(l.FetchPre(), nullptr);
  EXPECT_EQ(l.Cursor(), l.Head());
  EXPECT_EQ(l.Head()->tag, 255);
  EXPECT_EQ(l.Tail()->tag, 254);
  EXPECT_EQ(std::any_cast<std::string>(l.Head()->Value), "fixHead");
  EXPECT_EQ(std::any_cast<std::string>(l.Tail()->Value), "fixTail");
  EXPECT_EQ(l.RemoveFirst(), nullptr);
  EXPECT_EQ(l.RemoveLast(), nullptr);
  // A failed seek still places the cursor: SeekFirst on the head, SeekLast on the tail.
  EXPECT_EQ(l.SeekFirst(), nullptr);
  EXPECT_EQ(l.Cursor(), l.Head());
  EXPECT_EQ(l.SeekLast(), nullptr);
  EXPECT_EQ(l.Cursor(), l.Tail());
}

TEST(DLinklist, InsertNavigateAndRemoveEnds) {
  List l;
  for (int v : {2, 3}) l.AppendValue(v);
  auto first = utils::NewDlinknode<int>();
  first->Value = 1;
  // The variable first goes on holding the node while the list links it. It is destroyed before l,
  // and by then RemoveFirst has unlinked the node.
  l.InsertToFirst(first.get());
  EXPECT_EQ(first->owner, &l);
  EXPECT_EQ(l.Count(), 3);
  EXPECT_EQ(Walk(l), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(WalkBack(l), (std::vector<int>{3, 2, 1}));
  // Stepping from node to node does reach the tail sentinel, so such a loop must compare with
  // Tail(), not with null as a cursor walk does.
  EXPECT_EQ(l.First()->Next()->Next()->Next(), l.Tail());
  EXPECT_EQ(l.List(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(l.RemoveLast()->Value, 3);
  Node* n = l.RemoveFirst();
  EXPECT_EQ(n, first.get());
  EXPECT_EQ(n->pre, nullptr);
  EXPECT_EQ(n->next, nullptr);
  EXPECT_EQ(n->owner, &l);  // kept by removal
  EXPECT_EQ(l.List(), (std::vector<int>{2}));
}

// A forward loop that removes the node under the cursor and then calls FetchNext misses an
// element: with 1, 2, 3, 4 and the cursor on 2, removal puts it on 3 and the fetch returns 4.
TEST(DLinklist, RemovingTheCursorMovesItOn) {
  List l;
  std::vector<Node*> n;
  for (int v : {1, 2, 3, 4}) n.push_back(l.AppendValue(v));
  l.SeekFirst();
  EXPECT_EQ(l.FetchNext(), n[1]);
  ASSERT_TRUE(l.Remove(n[1]));        // cursor moves to 3
  EXPECT_EQ(l.FetchNext(), n[3]);     // so 3 is skipped
  EXPECT_EQ(l.FetchPre(), n[2]);
  EXPECT_EQ(l.FetchPre(), n[0]);      // the element before the removed one
  // The cursor is on 1 here, so this removal does not concern it. SeekLast then puts it on 3, the
  // node removed next.
  ASSERT_TRUE(l.Remove(n[3]));
  l.SeekLast();
  ASSERT_TRUE(l.Remove(n[2]));        // last element: cursor onto the tail
  EXPECT_EQ(l.Cursor(), l.Tail());
  EXPECT_EQ(l.FetchNext(), nullptr);
  EXPECT_EQ(l.List(), (std::vector<int>{1}));
}

TEST(DLinklist, RemoveRefusesForeignAndUnlinkedNodes) {
  List a, b;
  Node* x = a.AppendValue(1);
  Node* y = b.AppendValue(2);
  EXPECT_FALSE(a.Remove(y));
  EXPECT_EQ(b.Count(), 1);
  EXPECT_TRUE(a.Remove(x));
  EXPECT_FALSE(a.Remove(x));  // already removed (and list empty)
  a.AppendValue(3);
  EXPECT_FALSE(a.Remove(x));  // unlinked, list not empty
  EXPECT_EQ(a.Count(), 1);
}

TEST(DLinklist, RangeAndRangeEx) {
  List l;
  for (int v : {1, 2, 3}) l.AppendValue(v);
  int seen = 0;
  // Range returns 0 when no callback stopped it, and otherwise the position of the stopping
  // element counted from 1: stopping at the second element gives 2.
  EXPECT_EQ(l.Range([&](int) {
    seen++;
    return false;
  }), 0);
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(l.Range([](int v) { return v != 2; }), 2);

  int removed = 0;
  // Counts differently from Range: 1 and 2 are accepted and 3 stops the walk, giving 2, so a
  // removed element counts and the stopping one does not. A full walk returns the number of
  // elements, not 0.
  int r = l.RangeEx(
      [](int, int v, bool& rm) {
        rm = v == 2;
        return v != 3;
      },
      [&](Node* n) {
        EXPECT_EQ(n->Value, 2);
        removed++;
      });
  EXPECT_EQ(r, 2);
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(l.List(), (std::vector<int>{1, 3}));
  EXPECT_EQ(l.RangeEx([](int, int, bool&) { return true; }), 2);
  List empty;
  EXPECT_EQ(empty.RangeEx([](int, int, bool&) { return true; }), 0);
}

// A value type of its own so that no other test shares this pool.
struct PoolProbe {
  int v = 0;
};

TEST(DLinkNodePool, NodesGoBackOnceAndOutsideNodesNever) {
  auto& pool = utils::DLinkNodePool<PoolProbe>::Instance();
  auto* n = utils::NewDlinknodeFromPool<PoolProbe>();
  // poolflag is 1 while a pool node is handed out, 2 once it is back and 0 for a node made outside
  // the pool. release2Pool succeeds only from 1.
  EXPECT_EQ(n->poolflag.load(), 1);
  n->Value.v = 7;
  EXPECT_TRUE(n->release2Pool());
  // Reading n after its release relies on the pool keeping the node's memory.
  EXPECT_EQ(n->poolflag.load(), 2);
  EXPECT_EQ(n->Value.v, 0);  // the payload is dropped at once
  EXPECT_FALSE(n->release2Pool());
  // The thread cache hands the same node out again, once.
  auto* a = utils::NewDlinknodeFromPool<PoolProbe>();
  auto* b = utils::NewDlinknodeFromPool<PoolProbe>();
  EXPECT_EQ(a, n);
  // Had the refused second release stored the node again, b would be the same node as a.
  EXPECT_NE(b, n);
  a->release2Pool();
  b->release2Pool();

  auto own = utils::NewDlinknode<PoolProbe>();
  EXPECT_FALSE(own->release2Pool());
  utils::DLinklist<PoolProbe> l;
  auto* v = l.AppendValue(PoolProbe{1});
  l.Remove(v);
  EXPECT_FALSE(v->release2Pool());
  EXPECT_EQ(v->poolflag.load(), 0);
  (void)pool;
}

TEST(SyncQueue, FifoPopAndPopTaskArgMaxFunc) {
  utils::SyncQueue<int> q;
  auto [ok0, v0] = q.Pop();
  EXPECT_FALSE(ok0);
  for (int i = 1; i <= 5; i++) q.Push(i);
  EXPECT_EQ(q.Count(), 5);
  std::vector<int> got;
  // An element is already popped when the callback sees it, so the one that returns false is gone
  // and counted too: 1 and 2 are taken out of at most 3, leaving 3, 4, 5.
  int n = q.PopTaskArgMaxFunc(3, [&](int v) {
    got.push_back(v);
    return got.size() < 2;
  });
  EXPECT_EQ(n, 2);
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_EQ(q.Count(), 3);
  EXPECT_EQ(q.PopTaskArgMaxFunc(2, [](int) { return true; }), 2);
  auto [ok, v] = q.Pop();
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(q.PopTaskArgMaxFunc(8192, [](int) { return true; }), 0);
}

TEST(SyncQueue, RangeWalksASnapshot) {
  utils::SyncQueue<int> q;
  for (int i = 0; i < 4; i++) q.Push(i);
  std::vector<int> seen;
  q.Range([&](int j, int v, bool& rm) {
    EXPECT_EQ(j, static_cast<int>(seen.size()));
    seen.push_back(v);
    if (v == 0) {
      q.Pop();      // pops 0 (visited)
      q.Pop();      // pops 1 before it is visited: still visited
      q.Push(9);    // after the snapshot: not visited, may reuse a node
      q.Push(10);
    }
    // Marking 1 must not take out anything else in its place. Of 0 to 3, two were popped and 2 is
    // removed here, so 3 remains, followed by the later pushes 9 and 10.
    rm = v == 1 || v == 2;  // 1 is gone already; 2 is removed
    return true;
  });
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
  std::vector<int> rest;
  while (true) {
    auto [ok, v] = q.Pop();
    if (!ok) break;
    rest.push_back(v);
  }
  EXPECT_EQ(rest, (std::vector<int>{3, 9, 10}));
}

TEST(SyncQueue, ConcurrentProducersKeepTheirOrder) {
  utils::SyncQueue<std::pair<int, int>> q;
  constexpr int kProducers = 4, kEach = 20000;
  std::vector<std::thread> th;
  for (int p = 0; p < kProducers; p++)
    th.emplace_back([&, p] {
      for (int i = 0; i < kEach; i++) q.Push({p, i});
    });
  std::vector<int> next(kProducers, 0);
  int total = 0;
  while (total < kProducers * kEach) {
    auto [ok, v] = q.Pop();
    // An empty queue only means the producers are behind; the total decides when to end.
    if (!ok) continue;
    // Producers interleave freely, so only the sequence within each one is fixed: the next number
    // from producer p must be next[p].
    ASSERT_EQ(v.second, next[v.first]++);
    total++;
  }
  for (auto& t : th) t.join();
  EXPECT_EQ(q.Count(), 0);
}

TEST(SyncCycleList, TrimsOldestAndWalks) {
  utils::SyncCycleList l;
  l.ConfigMaxSize(20);
  std::vector<int> dropped;
  l.OnRemoveEvent = [&](const utils::SyncCycleList::Entry& e) {
    dropped.push_back(std::any_cast<int>(e[0]));
  };
  // The arguments of one Push form one entry, read back by index. any_cast needs the exact type,
  // hence the explicit std::string.
  for (int i = 0; i < 25; i++) l.Push(i, std::string("x"));
  EXPECT_EQ(l.Count(), 20);
  EXPECT_EQ(dropped, (std::vector<int>{0, 1, 2, 3, 4}));
  auto [ok, first] = l.PeekFirst();
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::any_cast<int>(first[0]), 5);
  EXPECT_EQ(std::any_cast<std::string>(first[1]), "x");

  utils::SyncCycleList three;
  for (int i = 0; i < 3; i++) three.Push(i);
  std::vector<int> order;
  auto stopAtSecond = [&](const utils::SyncCycleList::Entry& e) {
    order.push_back(std::any_cast<int>(e[0]));
    return order.size() < 2;
  };
  // Here the stopping element is counted, in both directions. The callback stops on the size of
  // order, so order must be cleared between the walks.
  EXPECT_EQ(three.Range(stopAtSecond), 2);
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  order.clear();
  EXPECT_EQ(three.RangeDesc(stopAtSecond), 2);
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
  EXPECT_EQ(three.Clear(), 3);
  EXPECT_EQ(three.Clear(), 0);
  EXPECT_FALSE(three.PeekFirst().first);
  EXPECT_EQ(three.Range(stopAtSecond), 0);
}

}  // namespace
