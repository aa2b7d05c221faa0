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

FairSlots::Got FairSlots::Acquire(const std::string& addr, const std::string& route, std::function<void()> resume,
                                  uint64_t* ticket) {
  std::lock_guard lk(mu_);
  Addr& a = addrs_[addr];
  Route& r = routes_[route];
  if (free_ > 0 && a.held < lim_.perAddress && r.held < lim_.perRoute) {
    --free_;
    ++a.held;
    ++r.held;
    return Got::kNow;
  }
  if (static_cast<int>(a.waiting.size()) >= lim_.waitersPerAddress || r.waiting >= lim_.waitersPerRoute) {
    PruneLocked();
    return Got::kRefused;
  }
  const uint64_t id = ++nextId_;
  a.waiting.push_back(Waiter{id, route, std::move(resume)});
  ++r.waiting;
  ++waiting_;
  tickets_.emplace(id, addr);
  if (!a.inTurn) {
    a.inTurn = true;
    turns_.push_back(addr);
  }
  *ticket = id;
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

std::function<void()> FairSlots::NextLocked() {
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
        std::function<void()> next = std::move(it->resume);
        tickets_.erase(it->id);
        a.waiting.erase(it);
        --r.waiting;
        ++r.held;
        ++a.held;
        --waiting_;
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
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lk(mu_);
    --addrs_[addr].held;
    --routes_[route].held;
    ++free_;
    PruneLocked();
    while (auto next = NextLocked()) run.push_back(std::move(next));
  }
  for (auto& fn : run) fn();
}

bool FairSlots::Cancel(uint64_t ticket) {
  std::function<void()> dropped;  // released after the lock
  std::lock_guard lk(mu_);
  auto t = tickets_.find(ticket);
  if (t == tickets_.end()) return false;
  const std::string addr = std::move(t->second);
  tickets_.erase(t);
  Addr& a = addrs_[addr];
  for (auto it = a.waiting.begin(); it != a.waiting.end(); ++it) {
    if (it->id != ticket) continue;
    const std::string route = std::move(it->route);
    dropped = std::move(it->resume);
    a.waiting.erase(it);
    --routes_[route].waiting;
    --waiting_;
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
    for (auto& w : a.waiting) --routes_[w.route].waiting;
    waiting_ -= static_cast<int>(a.waiting.size());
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
