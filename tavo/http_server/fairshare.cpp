#include "fairshare.h"

#include <algorithm>
#include <vector>

#include "clock.h"
#include "default_timewheel.h"
#include "httpserver.h"
#include "logger.h"

namespace PrjHttpUtils {

FairSlots::Limits FairSlots::LimitsFor(int n) {
  n = std::max(1, n);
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
    if (free_ > 0 && a.held < lim_.perAddress && r.held < lim_.perRoute) {
      --free_;
      ++a.held;
      ++r.held;
      return Got::kNow;
    }
    if (static_cast<int>(a.waiting.size()) >= lim_.waitersPerAddress ||
        (r.waiting >= lim_.waitersPerRoute && !(bumped = BumpLocked(r, route, addr)))) {
      PruneLocked();
      return Got::kRefused;
    }
    const uint64_t id = ++nextId_;
    a.waiting.push_back(Waiter{id, route, std::move(done)});
    ++r.waiting;
    ++r.waitersOf[addr];
    ++waiting_;
    tickets_.emplace(id, addr);
    if (!a.inTurn) {
      a.inTurn = true;
      turns_.push_back(addr);
    }
    *ticket = id;
  }
  if (bumped) bumped(false);
  return Got::kQueued;
}

bool FairSlots::TryAcquire(const std::string& addr, const std::string& route) {
  std::lock_guard lk(mu_);
  if (free_ == 0) return false;
  Addr& a = addrs_[addr];
  Route& r = routes_[route];
  if (a.held >= lim_.perAddress || r.held >= lim_.perRoute) return false;
  --free_;
  ++a.held;
  ++r.held;
  return true;
}

void FairSlots::UnwaitLocked(Route& r, const std::string& addr) {
  --r.waiting;
  --waiting_;
  auto it = r.waitersOf.find(addr);
  if (it != r.waitersOf.end() && --it->second <= 0) r.waitersOf.erase(it);
}

FairSlots::Done FairSlots::BumpLocked(Route& r, const std::string& route, const std::string& addr) {
  const auto mine = r.waitersOf.find(addr);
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
  auto& waiting = addrs_[name].waiting;
  for (auto it = waiting.rbegin(); it != waiting.rend(); ++it) {
    if (it->route != route) continue;
    Done out = std::move(it->done);
    tickets_.erase(it->id);
    waiting.erase(std::next(it).base());
    // An address left without waiters leaves the turns when next met.
    UnwaitLocked(r, name);
    return out;
  }
  return {};
}

FairSlots::Done FairSlots::NextLocked() {
  for (size_t tries = turns_.size(); free_ > 0 && tries > 0; --tries) {
    std::string name = std::move(turns_.front());
    turns_.pop_front();
    Addr& a = addrs_[name];
    if (a.waiting.empty()) {
      a.inTurn = false;
      continue;
    }
    if (a.held < lim_.perAddress) {
      for (auto it = a.waiting.begin(); it != a.waiting.end(); ++it) {
        Route& r = routes_[it->route];
        if (r.held >= lim_.perRoute) continue;
        Done next = std::move(it->done);
        tickets_.erase(it->id);
        a.waiting.erase(it);
        UnwaitLocked(r, name);
        ++r.held;
        ++a.held;
        --free_;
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
      return kv.second.held == 0 && kv.second.waiting.empty() && !kv.second.inTurn;
    });
    addrsPruneAt_ = std::max(kPruneFloor, 2 * addrs_.size());
  }
  if (routes_.size() > routesPruneAt_) {
    std::erase_if(routes_, [](const auto& kv) { return kv.second.held == 0 && kv.second.waiting == 0; });
    routesPruneAt_ = std::max(kPruneFloor, 2 * routes_.size());
  }
}

void FairSlots::Release(const std::string& addr, const std::string& route) {
  std::vector<Done> run;
  {
    std::lock_guard lk(mu_);
    --addrs_[addr].held;
    --routes_[route].held;
    ++free_;
    PruneLocked();
    while (auto next = NextLocked()) run.push_back(std::move(next));
  }
  for (auto& fn : run) fn(true);
}

bool FairSlots::Cancel(uint64_t ticket) {
  Done dropped;  // released after the lock
  std::lock_guard lk(mu_);
  auto t = tickets_.find(ticket);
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
  n_->fetch_add(1, std::memory_order_relaxed);
  report_->Update("");
}

void RefusalCount::Flush() { report_->Flush(); }

}  // namespace PrjHttpUtils
