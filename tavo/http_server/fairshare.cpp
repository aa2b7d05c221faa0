/*
 * Hands out a fixed number of slots to pairs of address and route, queues requests that cannot run
 * yet, and counts refusals. Acquire takes a slot, queues a Done or refuses; Release gives a slot
 * back, then grants waiters through NextLocked until none may run. The address queues, the routes'
 * waiter counts, tickets_ and waiting_ describe the same waiters and change together under mu_.
 * Each granted slot needs one Release with the same address and route.
 */
#include "fairshare.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "clock.h"
#include "default_timewheel.h"
#include "httpserver.h"
#include "logger.h"

namespace PrjHttpUtils {

FairSlots::Limits FairSlots::LimitsFor(int n) {
  n = std::max(1, n);
  // At least 1, so a lane smaller than the divisor still lets requests through.
  const int share = std::max(1, n / kSlotShareDivisor);
  return Limits{n, share, share, n * kSlotWaitersPerSlot, n * kSlotWaitersPerSlot};
}

FairSlots::FairSlots(Limits l) : lim_(l), free_(std::max(1, l.slots)) {}

FairSlots::Got FairSlots::Acquire(const std::string& addr, const std::string& route, Done done, uint64_t* ticket) {
  Done bumped;  // called after the lock
  {
    std::lock_guard lk(mu_);
    Addr& a = addrs_[addr];
    Route& r = routes_[route];
    if (free_ > 0 && MayTakeLocked(a, r, route)) {
      TakeLocked(a, r, route);
      return Got::kNow;
    }
    // One waiter at most gives its place: past both bounds the request is
    // refused.
    const bool addrFull = static_cast<int>(a.waiting.size()) >= lim_.waitersPerAddress;
    const bool routeFull = r.waiting >= lim_.waitersPerRoute;
    if (addrFull && routeFull) {
      PruneLocked();
      return Got::kRefused;
    }
    if (addrFull) bumped = BumpRouteLocked(a, addr, route);
    if (routeFull) bumped = BumpLocked(r, route, addr);
    if ((addrFull || routeFull) && !bumped) {
      PruneLocked();
      return Got::kRefused;
    }
    const uint64_t id = ++nextId_;
    a.waiting.push_back(Waiter{id, route, std::move(done)});
    ++r.waiting;
    ++r.waitersOf[addr];
    ++waiting_;
    tickets_.emplace(id, addr);
    // inTurn keeps an address in turns_ at most once. One whose waiters were all bumped or
    // cancelled is still marked, so a new waiter reuses its old place.
    if (!a.inTurn) {
      a.inTurn = true;
      turns_.push_back(addr);
    }
    *ticket = id;
  }
  // std::mutex is not recursive: a done that calls back into this object would deadlock under the
  // lock.
  if (bumped) bumped(false);
  return Got::kQueued;
}

bool FairSlots::TryAcquire(const std::string& addr, const std::string& route) {
  std::lock_guard lk(mu_);
  if (free_ == 0) return false;
  Addr& a = addrs_[addr];
  Route& r = routes_[route];
  if (!MayTakeLocked(a, r, route)) return false;
  TakeLocked(a, r, route);
  return true;
}

bool FairSlots::MayTakeLocked(const Addr& a, const Route& r, const std::string& route) const {
  if (r.held >= lim_.perRoute) return false;
  if (a.held < lim_.perAddress) return true;
  // With 8 slots and a cap of 4, an address holding 4 may take a fifth on a new route; at 5 the
  // equality fails, so there is no sixth. With 2 slots and a cap of 1, 2 > 2 fails and no extra is
  // given.
  return a.held == lim_.perAddress && lim_.slots > lim_.perAddress + 1 && !a.heldOn.contains(route);
}

// The caller has checked free_ and MayTakeLocked; Release undoes these four counts.
void FairSlots::TakeLocked(Addr& a, Route& r, const std::string& route) {
  --free_;
  ++a.held;
  ++a.heldOn[route];
  ++r.held;
}

// Adjusts counts only: the caller removes the waiter from its queue and from tickets_.
void FairSlots::UnwaitLocked(Route& r, const std::string& addr) {
  --r.waiting;
  --waiting_;
  auto it = r.waitersOf.find(addr);
  if (it != r.waitersOf.end() && --it->second <= 0) r.waitersOf.erase(it);
}

FairSlots::Done FairSlots::BumpLocked(Route& r, const std::string& route, const std::string& addr) {
  const auto mine = r.waitersOf.find(addr);
  // Starting at own + 1 with a strict comparison demands a lead of two: against an own count of 1,
  // a holder of 3 gives way (leaving 2 and 2), but a holder of 2 does not, as that would only swap
  // the imbalance.
  int most = (mine == r.waitersOf.end() ? 0 : mine->second) + 1;
  const std::string* holder = nullptr;
  for (const auto& [name, n] : r.waitersOf) {
    if (n > most) {
      most = n;
      holder = &name;
    }
  }
  if (!holder) return {};
  const std::string name = *holder;
  Addr& a = addrs_[name];
  // Searched from the back, so older waiters keep their place; std::next(it).base() is the forward
  // iterator to the same element.
  for (auto it = a.waiting.rbegin(); it != a.waiting.rend(); ++it) {
    if (it->route == route) return TakeOutLocked(a, name, std::next(it).base());
  }
  return {};
}

FairSlots::Done FairSlots::BumpRouteLocked(Addr& a, const std::string& addr, const std::string& route) {
  // The keys view strings inside the queue and must not be read once TakeOutLocked has erased a
  // waiter.
  std::unordered_map<std::string_view, int> of;
  for (const Waiter& w : a.waiting) ++of[w.route];
  // operator[] adds a zero entry for a route without waiters here, so the map is not empty and
  // max_element yields a valid entry.
  const int own = of[route];
  auto most = std::max_element(of.begin(), of.end(), [](const auto& x, const auto& y) { return x.second < y.second; });
  if (most->second < own + 2) return {};
  const std::string from(most->first);
  for (auto it = a.waiting.rbegin(); it != a.waiting.rend(); ++it) {
    if (it->route == from) return TakeOutLocked(a, addr, std::next(it).base());
  }
  return {};
}

FairSlots::Done FairSlots::TakeOutLocked(Addr& a, const std::string& addr, std::deque<Waiter>::iterator it) {
  Done out = std::move(it->done);
  tickets_.erase(it->id);
  Route& r = routes_[it->route];
  a.waiting.erase(it);
  // An address left without waiters leaves the turns when next met.
  UnwaitLocked(r, addr);
  return out;
}

FairSlots::Done FairSlots::NextLocked() {
  // Bounded by the turns at the start, so an address put back at the end is not met twice. With
  // turns A, B and one free slot, A runs and the order becomes B, A.
  for (size_t tries = turns_.size(); free_ > 0 && tries > 0; --tries) {
    std::string name = std::move(turns_.front());
    turns_.pop_front();
    Addr& a = addrs_[name];
    if (a.waiting.empty()) {
      a.inTurn = false;
      continue;
    }
    // Above the cap the address already has its extra slot and MayTakeLocked would refuse each
    // waiter.
    if (a.held <= lim_.perAddress) {
      for (auto it = a.waiting.begin(); it != a.waiting.end(); ++it) {
        Route& r = routes_[it->route];
        if (!MayTakeLocked(a, r, it->route)) continue;
        // Copied because the erase below destroys the waiter while TakeLocked still needs the
        // name.
        const std::string route = it->route;
        Done next = std::move(it->done);
        tickets_.erase(it->id);
        a.waiting.erase(it);
        UnwaitLocked(r, name);
        TakeLocked(a, r, route);
        if (a.waiting.empty()) {
          a.inTurn = false;
        } else {
          turns_.push_back(std::move(name));
        }
        return next;
      }
    }
    turns_.push_back(std::move(name));
  }
  return {};
}

void FairSlots::PruneLocked() {
  // Entries at zero are kept for the next request of their address or
  // route, and swept once there are many.
  if (addrs_.size() > addrsPruneAt_) {
    std::erase_if(addrs_, [](const auto& kv) {
      // An address still in turns_ must stay: erased and recreated, it would have inTurn false and
      // could enter turns_ twice.
      return kv.second.held == 0 && kv.second.waiting.empty() && !kv.second.inTurn;
    });
    // 1025 entries swept down to 600 put the next sweep past 1200, so many live entries do not
    // cause a sweep on every call.
    addrsPruneAt_ = std::max(kPruneFloor, 2 * addrs_.size());
  }
  if (routes_.size() > routesPruneAt_) {
    std::erase_if(routes_, [](const auto& kv) { return kv.second.held == 0 && kv.second.waiting == 0; });
    routesPruneAt_ = std::max(kPruneFloor, 2 * routes_.size());
  }
}

void FairSlots::Release(const std::string& addr, const std::string& route) {
  // One release can start several waiters, as it may lift an address cap and a route cap while
  // other slots are already free.
  std::vector<Done> run;
  {
    std::lock_guard lk(mu_);
    Addr& a = addrs_[addr];
    --a.held;
    if (auto it = a.heldOn.find(route); it != a.heldOn.end() && --it->second <= 0) a.heldOn.erase(it);
    --routes_[route].held;
    ++free_;
    PruneLocked();
    while (auto next = NextLocked()) run.push_back(std::move(next));
  }
  for (auto& fn : run) fn(true);
}

bool FairSlots::Cancel(uint64_t ticket) {
  Done dropped;  // released after the lock
  // Locals die in reverse order, so the lock is gone before dropped destroys what the done
  // captured.
  std::lock_guard lk(mu_);
  auto t = tickets_.find(ticket);
  // The waiter was already granted, bumped, cancelled or cleared; its done may be about to run on
  // another thread.
  if (t == tickets_.end()) return false;
  const std::string addr = std::move(t->second);
  tickets_.erase(t);
  Addr& a = addrs_[addr];
  for (auto it = a.waiting.begin(); it != a.waiting.end(); ++it) {
    if (it->id != ticket) continue;
    const std::string route = std::move(it->route);
    dropped = std::move(it->done);
    a.waiting.erase(it);
    UnwaitLocked(routes_[route], addr);
    // An address left without waiters leaves the turns when next met.
    PruneLocked();
    return true;
  }
  return false;
}

void FairSlots::Clear() {
  // Declared before the guard so the waiters are destroyed unlocked, their dones not called. Held
  // slots and turns_ stay: later releases still balance, and NextLocked discards the emptied
  // addresses.
  std::unordered_map<std::string, Addr> drop;
  std::lock_guard lk(mu_);
  for (auto& [name, a] : addrs_) {
    for (auto& w : a.waiting) UnwaitLocked(routes_[w.route], name);
    drop[name].waiting.swap(a.waiting);
  }
  tickets_.clear();
}

int FairSlots::Held() const {
  std::lock_guard lk(mu_);
  return lim_.slots - free_;
}

bool FairSlots::RouteFull(const std::string& route) const {
  std::lock_guard lk(mu_);
  // find, unlike operator[], adds no entry for an unknown route.
  auto it = routes_.find(route);
  return it != routes_.end() && it->second.held >= lim_.perRoute;
}

int FairSlots::Waiting() const {
  std::lock_guard lk(mu_);
  return waiting_;
}

RefusalCount::RefusalCount(std::string what, std::string timerKey) {
  // The report and its timer may outlive this object: they share the count.
  auto n = n_;
  utils::CountReport::AfterFn after = [key = std::move(timerKey)](utils::Duration delay, std::function<void()> fn) {
    utils::AfterExecute(utils::Key(key), delay, std::move(fn));
  };
  report_ = utils::CountReport::Make(
      kRefusalLogEvery, utils::SystemClock::Instance(), std::move(after), [n] { return n->load(std::memory_order_relaxed); },
      [what = std::move(what)](const std::string&, int64_t since, int64_t total) {
        utils::GlobalLogger()->Warnf("http server: %d %s (%d in all)", since, what, total);
      });
}

void RefusalCount::Add() {
  // Raised before Update, so a total read during that call includes this refusal.
  n_->fetch_add(1, std::memory_order_relaxed);
  report_->Update("");
}

void RefusalCount::Flush() { report_->Flush(); }

}  // namespace PrjHttpUtils
