// Fair shares of the HTTP server's handler slots among client addresses and
// routes, and the refusals the server's shares make, counted and logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "countreport.h"

namespace PrjHttpUtils {

// A lane of handler slots shared fairly. One address, and one route, hold
// at most perAddress and perRoute slots; an address at its cap may take one
// more for a route it holds none of, when that leaves a slot to others (so
// that a route it floods does not shut out its other routes: many clients
// behind one proxy). A request past them, or past the free slots, waits in
// the queue of its address; a freed slot goes to the waiting addresses in
// turn (round robin), to the first waiter of the address in turn whose
// route is under its cap. Waiters are bounded per address and per route:
// past either bound a request takes the place of the newest waiter of the
// route holding most of its address's waiting room, or of the address
// holding most of the route's, when that holds at least two more than its
// own, else it is refused.
// Thread rule: any thread (one internal lock; a waiter's done is called
// outside it).
class FairSlots {
 public:
  struct Limits {
    int slots;
    int perAddress;
    int perRoute;
    int waitersPerAddress;
    int waitersPerRoute;
  };
  // The shares of a lane of n slots (see httpserver.h).
  static Limits LimitsFor(int n);
  explicit FairSlots(Limits l);

  enum class Got { kNow, kQueued, kRefused };
  // granted: a slot is held; else the waiter lost its place to another
  // address's.
  using Done = std::function<void(bool granted)>;
  // kNow: a slot is taken. kQueued: done is called once, later, unless
  // Cancel(*ticket) takes the wait back first.
  Got Acquire(const std::string& addr, const std::string& route, Done done, uint64_t* ticket);
  // A slot taken at once if one is free under the shares; never waits.
  bool TryAcquire(const std::string& addr, const std::string& route);
  void Release(const std::string& addr, const std::string& route);
  // True when the waiter was still waiting (its done is dropped, never
  // called).
  bool Cancel(uint64_t ticket);
  // Drops every waiter (the server is going away).
  void Clear();
  int Held() const;
  int Waiting() const;
  // Whether route holds its cap of slots (its waiters wait for its own
  // handlers to end, not only for their address's turn).
  bool RouteFull(const std::string& route) const;

 private:
  struct Waiter {
    uint64_t id;
    std::string route;
    Done done;
  };
  struct Addr {
    int held = 0;
    std::unordered_map<std::string, int> heldOn;  // by route
    std::deque<Waiter> waiting;
    bool inTurn = false;
  };
  struct Route {
    int held = 0;
    int waiting = 0;
    std::unordered_map<std::string, int> waitersOf;  // by address
  };
  // The next waiter that may run, its slot taken; empty when none. Under mu_.
  Done NextLocked();
  // Whether a of addr may take a slot for route r now (a slot is free).
  bool MayTakeLocked(const Addr& a, const Route& r, const std::string& route) const;
  void TakeLocked(Addr& a, Route& r, const std::string& route);
  // The waiter that gives its place in r up to one of addr; empty when none.
  Done BumpLocked(Route& r, const std::string& route, const std::string& addr);
  // The waiter of a (of addr) that gives its place up to one of route;
  // empty when none.
  Done BumpRouteLocked(Addr& a, const std::string& addr, const std::string& route);
  // Removes the waiter at it of a (of addr), its ticket and its count.
  Done TakeOutLocked(Addr& a, const std::string& addr, std::deque<Waiter>::iterator it);
  // A waiter of addr on r leaves the waiting room.
  void UnwaitLocked(Route& r, const std::string& addr);
  void PruneLocked();
  static constexpr size_t kPruneFloor = 1024;

  mutable std::mutex mu_;
  const Limits lim_;
  int free_;
  int waiting_ = 0;
  uint64_t nextId_ = 0;
  std::unordered_map<std::string, Addr> addrs_;
  std::unordered_map<std::string, Route> routes_;
  std::deque<std::string> turns_;                      // addresses with waiters
  std::unordered_map<uint64_t, std::string> tickets_;  // waiter -> its address
  size_t addrsPruneAt_ = kPruneFloor;
  size_t routesPruneAt_ = kPruneFloor;
};

// Refusals of one kind: counted, and logged as a held-back line (at most
// one every kRefusalLogEvery, with the count since the last and in all).
// Thread rule: any thread.
class RefusalCount {
 public:
  // what: the line's text after the count, e.g. "request(s) refused: ...".
  RefusalCount(std::string what, std::string timerKey);
  void Add();
  int64_t Total() const { return n_->load(std::memory_order_relaxed); }
  // Writes what is held back now.
  void Flush();

 private:
  std::shared_ptr<std::atomic<int64_t>> n_ = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<utils::CountReport> report_;
};

}  // namespace PrjHttpUtils
