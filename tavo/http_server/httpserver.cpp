#include "httpserver.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/strand.hpp>
#include <boost/beast/core/string.hpp>

#include "fmt.h"
#include "httpserver_impl.h"
#include "logger.h"
#include "panic_guard.h"

namespace PrjHttpUtils {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

HandlerPool::HandlerPool(int threads) {
  for (int i = 0; i < std::max(1, threads); ++i) threads_.emplace_back([this] { Run(); });
}

HandlerPool::~HandlerPool() { (void)StopWithin(std::chrono::milliseconds::max()); }

bool HandlerPool::StopWithin(std::chrono::milliseconds bound) {
  std::deque<std::function<void()>> dropped;
  {
    std::unique_lock lk(mu_);
    if (joined_) return true;
    stop_ = true;
    dropped.swap(work_);
  }
  cv_.notify_all();
  dropped.clear();
  {
    std::unique_lock lk(mu_);
    auto done = [this] { return exited_ == threads_.size(); };
    if (bound == std::chrono::milliseconds::max()) {
      exitedCv_.wait(lk, done);
    } else if (!exitedCv_.wait_for(lk, bound, done)) {
      return false;
    }
    joined_ = true;
  }
  for (auto& t : threads_) t.join();
  return true;
}

void HandlerPool::Detach() {
  {
    std::lock_guard lk(mu_);
    if (joined_) return;
    joined_ = true;
  }
  for (auto& t : threads_) t.detach();
}

void HandlerPool::Post(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (stop_) return;
    work_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void HandlerPool::Run() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return stop_ || !work_.empty(); });
      if (stop_) {
        ++exited_;
        exitedCv_.notify_all();
        return;
      }
      fn = std::move(work_.front());
      work_.pop_front();
    }
    try {
      fn();
    } catch (...) {
      utils::PanicHandlerWithDebugString("http handler pool");
    }
  }
}

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

size_t BodyWeight(std::string_view body) {
  size_t n = body.size();
  for (char c : body) {
    if (c == ',' || c == '{' || c == '[') n += kBodyWeightPerItem;
  }
  return n;
}

bool AddressShare::TakeBody(size_t n, size_t max) {
  size_t used = bodyBytes.load(std::memory_order_relaxed);
  do {
    if (n > max || used > max - n) return false;
  } while (!bodyBytes.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

namespace {

// Bytes came since the connection's last request was read whole, read or
// not: the next request is on its way. The descriptor is only looked at;
// one closed meanwhile tells nothing, or another socket's state (a choice
// of victim, never a fault).
bool RequestOnItsWay(const ConnectionSlot& c) {
  const int fd = c.fd.load(std::memory_order_relaxed);
  int n = 0;
  if (fd >= 0 && ioctl(fd, FIONREAD, &n) == 0 && n > 0) return true;
  return BytesReceived(fd) > c.receivedMark.load(std::memory_order_acquire);
}

// A TLS handshake under way of which a byte came (the client's turn may
// follow the server's: no byte more need be waiting).
bool HandshakeBegun(const ConnectionSlot& c) {
  return c.handshaking.load(std::memory_order_acquire) && BytesReceived(c.fd.load(std::memory_order_relaxed)) > 0;
}

// A TLS handshake on its way within the grace stalls, and may be put out,
// at the grace's end: *wakeAt is lowered to it.
void HandshakeWake(const ConnectionSlot& c, int64_t grace, int64_t* wakeAt) {
  const int64_t at = c.lastActive.load(std::memory_order_relaxed) + grace;
  if (*wakeAt == 0 || at < *wakeAt) *wakeAt = at;
}

// Bytes waiting unread on a connection not yet started; -1 when it cannot
// tell.
int Unread(const ConnectionSlot& c) {
  const int fd = c.fd.load(std::memory_order_relaxed);
  int n = 0;
  return fd >= 0 && ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// The value of header field name in head (its lines after the first);
// nullopt when absent.
std::optional<std::string_view> FieldOf(std::string_view head, std::string_view name) {
  size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const size_t from = at + 2;
    const size_t end = head.find("\r\n", from);
    const std::string_view line = head.substr(from, end == std::string_view::npos ? head.npos : end - from);
    const size_t colon = line.find(':');
    if (colon == name.size() && beast::iequals(line.substr(0, colon), name)) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return v;
    }
    at = end;
  }
  return std::nullopt;
}

}  // namespace

Arrival ArrivalOf(int fd, bool tls, int unread, std::string* path) {
  if (path) path->clear();
  if (fd < 0 || unread <= 0) return Arrival::kNothing;
  std::array<char, 8192> buf;
  const ssize_t n = recv(fd, buf.data(), std::min<size_t>(buf.size(), unread), MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return Arrival::kNothing;
  const std::string_view seen(buf.data(), static_cast<size_t>(n));
  if (tls) {
    // A handshake record: its header tells its length.
    if (seen.size() < 5) return Arrival::kPart;
    if (seen[0] != 0x16) return Arrival::kWhole;  // not a handshake: the session tells
    const size_t len = (static_cast<uint8_t>(seen[3]) << 8) | static_cast<uint8_t>(seen[4]);
    return static_cast<size_t>(unread) >= 5 + len ? Arrival::kWhole : Arrival::kPart;
  }
  if (path) {
    // "METHOD SP target SP": the target's path (origin form).
    const size_t lineEnd = seen.find("\r\n");
    const std::string_view line = seen.substr(0, lineEnd);
    const size_t from = line.find(' ');
    const size_t to = from == line.npos ? line.npos : line.find(' ', from + 1);
    if (lineEnd != seen.npos && to != line.npos) {
      const std::string_view target = line.substr(from + 1, to - from - 1);
      path->assign(target.substr(0, target.find('?')));
    }
  }
  // Requests sent together (pipelined): the last one looked at tells.
  for (size_t at = 0;;) {
    while (at + 2 <= seen.size() && seen.compare(at, 2, "\r\n") == 0) at += 2;
    if (at >= seen.size()) return Arrival::kWhole;  // what follows is not looked at
    const std::string_view rest = seen.substr(at);
    const size_t headEnd = rest.find("\r\n\r\n");
    // A head that does not end within what is looked at is a part.
    if (headEnd == std::string_view::npos) return Arrival::kPart;
    const std::string_view head = rest.substr(0, headEnd + 2);
    if (FieldOf(head, "Transfer-Encoding")) return Arrival::kHead;
    size_t want = 0;
    if (const auto length = FieldOf(head, "Content-Length")) {
      for (char ch : *length) {
        if (ch < '0' || ch > '9' || want > (size_t{1} << 40)) return Arrival::kWhole;  // the parser answers it
        want = want * 10 + static_cast<size_t>(ch - '0');
      }
    }
    const size_t end = at + headEnd + 4 + want;
    if (static_cast<size_t>(unread) < end) return Arrival::kPart;
    if (static_cast<size_t>(unread) == end) return Arrival::kWhole;
    at = end;
  }
}

PeerEnd PeerEndOf(int fd, int* unread) {
  *unread = 0;
  if (fd < 0) return PeerEnd::kOpen;
  if (ioctl(fd, FIONREAD, unread) != 0) *unread = 0;
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) != 1) return PeerEnd::kOpen;
  if ((p.revents & (POLLHUP | POLLERR)) != 0) return PeerEnd::kReset;
  return (p.revents & POLLRDHUP) != 0 ? PeerEnd::kClosed : PeerEnd::kOpen;
}

ConnectionTable::Entry* ConnectionTable::VictimLocked(const std::string& addr, size_t own, bool addressFull,
                                                      int64_t* wakeAt) {
  // One pass, the best by rank. First those that never sent a byte (of a
  // request: a TLS handshake under way sent none) and were admitted more
  // than kFreshGrace ago, by address (s's own when it is
  // at its share; else one over its share, one holding more than s's will,
  // s's own, any), the newest first: a flood puts out its own newest. Then,
  // those of an address over its share first, the newest waiting for a
  // handler slot of the common lane (by address as above, then of the
  // address holding most), those within
  // the grace (the oldest first: a fresh client may not have sent its
  // request yet), the one whose reply has gone longest without a byte
  // taken, the newest waiting for a reserved route's slot, the one served
  // longest without a byte read or written. A client whose request (or,
  // within the grace, TLS handshake) is on its way, or in its handler, is
  // never chosen; nor is one admitted, or that read its request or wrote a
  // byte of its reply, within kFreshMinAge (its request may be a moment behind; its reply is
  // being taken), and while one admitted so with no byte come is there, one
  // served earlier is not chosen either: that one will be first. *wakeAt:
  // the first end of these kFreshMinAge, or of a TLS handshake's grace
  // (0: none), when the caller may look again.
  const int64_t now = SteadyNowNs();
  const int64_t grace = std::chrono::duration_cast<std::chrono::nanoseconds>(kFreshGrace).count();
  const int64_t freshBefore = now - grace;
  const int64_t minAge = std::chrono::duration_cast<std::chrono::nanoseconds>(kFreshMinAge).count();
  const int64_t placeWait = std::chrono::duration_cast<std::chrono::nanoseconds>(kPlaceWait).count();
  std::vector<const ConnectionSlot*> young;  // admitted within kFreshMinAge
  // A connection of an address holding at least as many as s's, in its
  // moment (admitted, read or served within kFreshMinAge): it may go soon.
  bool heavierSoon = false;
  // Not of an address holding fewer connections than s's.
  auto asHeavy = [&](const ConnectionSlot& c) {
    return addressFull || c.address == addr || (c.share ? c.share->conns : 0) >= own;
  };
  *wakeAt = 0;
  using Rank = std::array<int64_t, 6>;  // smaller is better
  Entry* best = nullptr;
  Rank bestRank{};
  // Of each lane's waiters read this moment, the newest of the address
  // holding most: a flood's, whose requests churn so fast that each of its
  // waiters is one of this moment.
  Entry* floodFresh[3] = {};
  size_t floodFreshHeld[3] = {};
  // The connections of each route with a request in hand (waiting for a
  // slot, in its handler or replying), and the newest of its waiters that
  // may be put out, and the newest of them not read this moment.
  struct RouteHolders {
    uint64_t route;
    size_t n;
    Entry* newest;
    Entry* newestOld;
    uint8_t lane;  // its waiters'
  };
  std::vector<RouteHolders> byRoute;
  auto routeOf = [&](const ConnectionSlot& c) -> RouteHolders* {
    const uint64_t route = c.route.load(std::memory_order_relaxed);
    auto rw = std::find_if(byRoute.begin(), byRoute.end(), [&](const RouteHolders& w) { return w.route == route; });
    if (rw != byRoute.end()) return &*rw;
    if (byRoute.size() >= kRoutesLookedAt) return nullptr;
    byRoute.push_back(RouteHolders{route, 0, nullptr, nullptr, ConnectionSlot::kWaitsNot});
    return &byRoute.back();
  };
  int64_t age = 0;  // counts up from the newest
  for (auto it = list_.rbegin(); it != list_.rend(); ++it, ++age) {
    Entry& e = *it;
    const ConnectionSlot& c = *e.slot;
    if (e.dropped) continue;
    if (c.waiting.load(std::memory_order_relaxed) != ConnectionSlot::kWaitsNot || c.InHandler() ||
        c.replying.load(std::memory_order_relaxed)) {
      if (RouteHolders* rh = routeOf(c)) ++rh->n;
    }
    if (c.InHandler()) continue;
    const bool mine = c.address == addr;
    if (addressFull && !mine) continue;
    const size_t held = c.share ? c.share->conns : 0;
    const bool over = !addressFull && held > perAddress_;
    const int64_t tier = addressFull || over ? 0 : held > own + 1 ? 1 : (mine && own > 0) ? 2 : 3;
    Rank r;
    int64_t seen = 0;  // its lastActive as ranked
    const uint8_t lane = c.waiting.load(std::memory_order_relaxed);
    const bool waiter = lane != ConnectionSlot::kWaitsNot;
    if (waiter) {
      // The reserved routes' requests are short, and one whose route is
      // under its cap waits only for its address's turn: theirs go after
      // the replies under way, and the latter is kept through a place's
      // wait.
      // Within a tier, those of the address holding most first.
      const bool reserved = lane == ConnectionSlot::kWaitsReserved;
      const bool turnOnly = !reserved && !c.routeFull.load(std::memory_order_relaxed);
      r = {1, over ? 0 : 1, reserved || turnOnly ? 3 : 0, tier, -static_cast<int64_t>(held), age};
      const int64_t read = c.lastActive.load(std::memory_order_relaxed);
      seen = read;
      if (RouteHolders* rh = routeOf(c)) {
        if (!rh->newest) rh->newest = &e;
        rh->lane = lane;
        if (!rh->newestOld && read <= now - minAge) rh->newestOld = &e;
      }
      if (turnOnly && read > now - placeWait && read <= now - minAge) {
        if (*wakeAt == 0 || read + placeWait < *wakeAt) *wakeAt = read + placeWait;
        continue;
      }
      if (read > now - minAge) {  // its request read this moment
        if (*wakeAt == 0 || read + minAge < *wakeAt) *wakeAt = read + minAge;
        heavierSoon = heavierSoon || asHeavy(c);
        if (held > floodFreshHeld[lane]) {  // newest first: ties keep the first
          floodFresh[lane] = &e;
          floodFreshHeld[lane] = held;
        }
        continue;
      }
    } else {
      // A reply under way (the client not taking it, or one closing its
      // connection) goes before a kept-alive client thinking between
      // requests.
      const bool replying = c.replying.load(std::memory_order_relaxed);
      if (!replying && !c.idle.load(std::memory_order_relaxed)) continue;
      const int64_t at = c.lastActive.load(std::memory_order_relaxed);
      seen = at;
      if (at > now - minAge && (replying || c.served.load(std::memory_order_relaxed))) {
        // Its reply written or being written this moment.
        if (*wakeAt == 0 || at + minAge < *wakeAt) *wakeAt = at + minAge;
        heavierSoon = heavierSoon || asHeavy(c);
        continue;
      } else if (replying) {
        r = {1, over ? 0 : 1, 2, 0, 0, at};
      } else if (c.served.load(std::memory_order_relaxed)) {
        r = {1, over ? 0 : 1, 4, 0, 0, at};
      } else if (at < freshBefore) {
        r = {0, tier, 0, 0, 0, age};
      } else if (at > now - minAge) {
        young.push_back(&c);
        continue;
      } else {
        r = {1, over ? 0 : 1, 1, 0, 0, -age};
      }
    }
    if (best && !(r < bestRank)) continue;
    // Looked at last: a system call or two. A TLS handshake past the grace
    // sent no request, whatever its bytes; within it, it is on its way.
    const bool handshaking = c.handshaking.load(std::memory_order_relaxed);
    const bool stalledHandshake = r[0] == 0 && handshaking;
    if (stalledHandshake) {
      // Past the grace, a handshake stalls only once nothing came or went
      // for as long: on a loaded machine either side may take that for its
      // turn.
      const int64_t quiet = QuietMs(c.fd.load(std::memory_order_relaxed));
      if (quiet >= 0 && quiet * 1'000'000 < grace) {
        const int64_t at = now + grace - quiet * 1'000'000;
        if (*wakeAt == 0 || at < *wakeAt) *wakeAt = at;
        continue;
      }
    }
    if (!waiter && !stalledHandshake && (HandshakeBegun(c) || RequestOnItsWay(c))) {
      if (handshaking) HandshakeWake(c, grace, wakeAt);
      continue;
    }
    // Moved while looked at (a handshake ended, a request was read): what
    // it was ranked on is gone. Read after the bytes' mark, which is
    // stored after these.
    if (c.lastActive.load(std::memory_order_acquire) != seen ||
        (!waiter && !c.replying.load(std::memory_order_relaxed) && !c.idle.load(std::memory_order_relaxed))) {
      if (*wakeAt == 0 || now + minAge < *wakeAt) *wakeAt = now + minAge;
      continue;
    }
    best = &e;
    bestRank = r;
  }
  // Those admitted so whose request came are answered soon, and then
  // served: no reason to wait.
  int64_t freshUntil = 0;
  for (const ConnectionSlot* c : young) {
    if (HandshakeBegun(*c) || RequestOnItsWay(*c)) {
      if (c->handshaking.load(std::memory_order_relaxed)) HandshakeWake(*c, grace, wakeAt);
      continue;
    }
    const int64_t until = c->lastActive.load(std::memory_order_relaxed) + minAge;
    if (freshUntil == 0 || until < freshUntil) freshUntil = until;
    heavierSoon = heavierSoon || asHeavy(*c);
  }
  if (freshUntil != 0 && (*wakeAt == 0 || freshUntil < *wakeAt)) *wakeAt = freshUntil;
  if (best && bestRank[0] == 1 && bestRank[2] == 4 && freshUntil != 0) return nullptr;
  // A waiter, or a reply under way, of an address holding fewer
  // connections than s's goes only when none of a heavier one will soon (a
  // flood's churning connections may all be in their moment): s waits for
  // that one. Not an idle one: a busy address's connections may never come
  // out of their moments.
  auto orWait = [&](Entry* out) -> Entry* {
    const bool lighter = out && !asHeavy(*out->slot) &&
                         (out->slot->waiting.load(std::memory_order_relaxed) != ConnectionSlot::kWaitsNot ||
                          out->slot->replying.load(std::memory_order_relaxed));
    return lighter && heavierSoon ? nullptr : out;
  };
  // A waiter that has waited is not put out while the requests of an
  // address holding more connections than its own churn through its lane's
  // waiting room: that flood's newest goes instead. Relative, so that
  // spreading a flood over more addresses does not escape it.
  if (best) {
    const uint8_t lane = best->slot->waiting.load(std::memory_order_relaxed);
    if (lane != ConnectionSlot::kWaitsNot && floodFresh[lane] &&
        floodFreshHeld[lane] > (best->slot->share ? best->slot->share->conns : 0)) {
      return orWait(floodFresh[lane]);
    }
    // Nor while another route holds more connections with a request in
    // hand than its own (a flooded route, whatever the addresses, the
    // victims' own among them): that route's newest waiter goes, one that
    // has waited first (of the same lane: a reserved route's never goes
    // for a common one).
    if (lane != ConnectionSlot::kWaitsNot) {
      const uint64_t own = best->slot->route.load(std::memory_order_relaxed);
      size_t ownN = 0;
      const RouteHolders* most = nullptr;
      for (const RouteHolders& w : byRoute) {
        if (w.route == own) ownN = w.n;
        if (w.newest && w.lane == lane && (!most || w.n > most->n)) most = &w;
      }
      if (most && most->route != own && most->n > ownN) return orWait(most->newestOld ? most->newestOld : most->newest);
      // Nor while an address holds more waiters on its route than its own
      // address (a flood of the route spread thin over addresses, as the
      // route's waiting room is shared): that address's newest goes.
      std::unordered_map<std::string_view, std::pair<size_t, Entry*>> of;
      for (auto it = list_.rbegin(); it != list_.rend(); ++it) {
        Entry& e = *it;
        const ConnectionSlot& c = *e.slot;
        if (e.dropped || c.InHandler() || (addressFull && c.address != addr)) continue;
        if (c.waiting.load(std::memory_order_relaxed) != lane || c.route.load(std::memory_order_relaxed) != own) continue;
        auto& [n, newest] = of[c.address];
        if (n++ == 0) newest = &e;
      }
      const size_t mine = of[best->slot->address].first;
      auto fullest = std::max_element(of.begin(), of.end(),
                                       [](const auto& a, const auto& b) { return a.second.first < b.second.first; });
      if (fullest != of.end() && fullest->second.first > mine) return orWait(fullest->second.second);
    }
  }
  return bestRank[0] == 0 ? best : orWait(best);  // one that sent nothing goes
}

void ConnectionTable::CountOutLocked(const std::string& addr) {
  auto it = addrs_.find(addr);
  if (it != addrs_.end() && --it->second->conns == 0) addrs_.erase(it);
}

bool ConnectionTable::ListLocked(const std::shared_ptr<ConnectionSlot>& s, Handle* h,
                                 std::shared_ptr<ConnectionSlot>* victim, int64_t* wakeAt) {
  // The share of an address binds once the table is full: until then one
  // address (a reverse proxy, a load test) may hold every connection.
  if (list_.size() - dropped_ >= max_) {
    auto found = addrs_.find(s->address);
    const size_t own = found != addrs_.end() ? found->second->conns : 0;
    const bool addressFull = own >= perAddress_;
    Entry* out = nullptr;
    int64_t freshUntil = 0;
    do {  // one that enters its handler meanwhile is passed over
      out = VictimLocked(s->address, own, addressFull, &freshUntil);
    } while (out && !out->slot->TryPutOut());
    if (!out) {
      if (freshUntil != 0 && (*wakeAt == 0 || freshUntil < *wakeAt)) *wakeAt = freshUntil;
      return false;
    }
    // Expired: its destructor is on its way to Remove.
    *victim = out->ref.lock();
    out->dropped = true;
    ++dropped_;
    CountOutLocked(out->slot->address);
  }
  auto& share = addrs_[s->address];
  if (!share) share = std::make_shared<AddressShare>();
  ++share->conns;
  s->share = share;
  *h = list_.insert(list_.end(), Entry{s.get(), s});
  return true;
}

void ConnectionTable::AdmitWaitersLocked(std::vector<std::shared_ptr<ConnectionSlot>>* victims, int64_t* wakeAt) {
  // Each try looks the table over once: a few a call, the rest wait for
  // the next place to come free (or their time to end). One that finds
  // none is passed over only when its address is at its bound (others may
  // put out connections it may not).
  int tries = 0;
  std::unordered_map<std::string, size_t> routes;  // waiters of each
  for (auto it = waiters_.begin(); it != waiters_.end() && tries < 4;) {
    // The one with most of its request come goes first (a flood of
    // connections that never send, or whose heads or bodies stall, waits
    // behind clients), then on TLS one of the address whose requests
    // stalled fewest times lately, then the one of the route fewest ask
    // for, then the first come (not by the connections an address holds:
    // a flood spread over many addresses holds fewer each than a client's).
    if (tries == 0) CountRoutesLocked(it, &routes);
    const int64_t now = SteadyNowNs();
    auto best = waiters_.end();
    std::tuple<int, size_t, size_t> bestRank{};
    for (auto w = it; w != waiters_.end(); ++w) {
      const auto route = routes.find(w->route);
      const bool tls = w->slot->handshaking.load(std::memory_order_relaxed);
      const std::tuple<int, size_t, size_t> rank{-static_cast<int>(w->arrival),
                                                 tls ? StallsLocked(w->slot->address, now) : 0,
                                                 route == routes.end() ? 0 : route->second};
      if (best == waiters_.end() || rank < bestRank) {
        best = w;
        bestRank = rank;
      }
    }
    if (best != it) std::rotate(it, best, std::next(best));
    std::shared_ptr<ConnectionSlot> s = it->ref.lock();
    if (!s) {
      it = waiters_.erase(it);
      continue;
    }
    ++tries;
    Handle h;
    std::shared_ptr<ConnectionSlot> victim;
    int64_t wake = 0;  // this one's: one passed over looks again then too
    if (!ListLocked(s, &h, &victim, &wake)) {
      if (wake != 0) {
        s->WakeAt(wake);
        if (*wakeAt == 0 || wake < *wakeAt) *wakeAt = wake;
      }
      auto found = addrs_.find(s->address);
      if (found == addrs_.end() || found->second->conns < perAddress_) break;
      ++it;
      continue;
    }
    if (victim) victims->push_back(std::move(victim));
    s->Admitted(h);
    it = waiters_.erase(it);
  }
  waiting_.store(waiters_.size(), std::memory_order_relaxed);
}

void ConnectionTable::NoteStalled(const std::string& addr) {
  const int64_t now = SteadyNowNs();
  const int64_t memory = std::chrono::duration_cast<std::chrono::nanoseconds>(kStalledMemory).count();
  std::lock_guard lk(mu_);
  Stalls& st = stalled_[addr];
  st.n = st.n > 0 && st.last >= now - memory ? st.n + 1 : 1;
  st.last = now;
  if (stalled_.size() >= stalledSweepAt_) {
    std::erase_if(stalled_, [&](const auto& kv) { return kv.second.last < now - memory; });
    stalledSweepAt_ = std::max(kStalledSweepFloor, 2 * stalled_.size());
  }
}

size_t ConnectionTable::StallsLocked(const std::string& addr, int64_t now) const {
  if (stalled_.empty()) return 0;
  const auto it = stalled_.find(addr);
  const int64_t memory = std::chrono::duration_cast<std::chrono::nanoseconds>(kStalledMemory).count();
  return it != stalled_.end() && it->second.last >= now - memory ? it->second.n : 0;
}

void ConnectionTable::CountRoutesLocked(std::deque<Waiter>::iterator from,
                                        std::unordered_map<std::string, size_t>* routes) {
  routes->clear();
  std::string decoded;
  for (auto w = from; w != waiters_.end(); ++w) {
    const int unread = Unread(*w->slot);
    if (unread != w->unread) {
      w->unread = unread;
      std::string path;
      w->arrival = ArrivalOf(w->slot->fd.load(std::memory_order_relaxed),
                             w->slot->handshaking.load(std::memory_order_relaxed), unread, &path);
      w->route.clear();
      decoded.clear();
      if (!path.empty() && URLUnescape(path, false, decoded)) w->route.assign(routeOf_(decoded));
    }
    if (!w->route.empty()) ++(*routes)[w->route];
  }
}

ConnectionTable::Admission ConnectionTable::Admit(const std::shared_ptr<ConnectionSlot>& s, Handle* h,
                                                  int64_t* wakeAt) {
  std::vector<std::shared_ptr<ConnectionSlot>> victims;  // released after the lock
  std::shared_ptr<ConnectionSlot> passedOver;
  Admission got = Admission::kListed;
  *wakeAt = 0;
  {
    std::lock_guard lk(mu_);
    // Those waiting go first.
    AdmitWaitersLocked(&victims, wakeAt);
    std::shared_ptr<ConnectionSlot> victim;
    if (waiters_.empty() && ListLocked(s, h, &victim, wakeAt)) {
      if (victim) victims.push_back(std::move(victim));
    } else if (waiters_.size() >= maxWaiters_ && !PassOverLocked(s->address, &passedOver)) {
      got = Admission::kRefused;
    } else {
      waiters_.push_back(Waiter{s, s.get(), -1, Arrival::kNothing, {}});
      waiting_.store(waiters_.size(), std::memory_order_relaxed);
      got = Admission::kWaits;
    }
  }
  for (auto& v : victims) v->Drop();
  if (passedOver) passedOver->NoPlace();
  return got;
}

bool ConnectionTable::PassOverLocked(const std::string& addr, std::shared_ptr<ConnectionSlot>* out) {
  std::unordered_map<std::string_view, size_t> held;
  for (const Waiter& w : waiters_) ++held[w.slot->address];
  const size_t own = held[addr];
  auto most = std::max_element(held.begin(), held.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; });
  if (most->second < own + 2) return false;
  const std::string_view from = most->first;
  for (auto it = waiters_.rbegin(); it != waiters_.rend(); ++it) {
    if (it->slot->address != from) continue;
    *out = it->ref.lock();
    waiters_.erase(std::next(it).base());
    return true;
  }
  return false;
}

bool ConnectionTable::GiveUpWaiting(const ConnectionSlot* s) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(waiters_.begin(), waiters_.end(), [s](const Waiter& w) { return w.slot == s; });
  if (it == waiters_.end()) return false;
  waiters_.erase(it);
  waiting_.store(waiters_.size(), std::memory_order_relaxed);
  return true;
}

int64_t ConnectionTable::Offer() {
  if (waiting_.load(std::memory_order_relaxed) == 0) return 0;
  std::vector<std::shared_ptr<ConnectionSlot>> victims;
  int64_t wakeAt = 0;
  {
    std::lock_guard lk(mu_);
    AdmitWaitersLocked(&victims, &wakeAt);
  }
  for (auto& v : victims) v->Drop();
  return wakeAt;
}

void ConnectionTable::Remove(Handle h) {
  std::vector<std::shared_ptr<ConnectionSlot>> victims;
  {
    std::lock_guard lk(mu_);
    if (h->dropped) {
      --dropped_;
    } else {
      CountOutLocked(h->slot->address);
    }
    list_.erase(h);
    int64_t wakeAt = 0;  // the waiters' own timers look again then
    AdmitWaitersLocked(&victims, &wakeAt);
  }
  for (auto& v : victims) v->Drop();
}

size_t ConnectionTable::Open() const {
  std::lock_guard lk(mu_);
  return list_.size() - dropped_;
}

bool ByteBudget::Take(size_t n, bool small, bool anyWhenEmpty) {
  const size_t max = small ? max_ : max_ - max_ / kBodyReserveDivisor;
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    if ((n > max || used > max - n) && !(anyWhenEmpty && used == 0)) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

std::string RedactedURI(std::string_view uri) {
  const auto q = uri.find('?');
  if (q == std::string_view::npos) return std::string(uri);
  std::string out(uri.substr(0, q + 1));
  std::string_view rest = uri.substr(q + 1);
  bool first = true;
  while (true) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (!first) out += '&';
    first = false;
    const auto eq = pair.find('=');
    std::string name(pair.substr(0, eq));
    // Names are matched as the handlers read them (%-escapes decoded; one
    // that does not decode is taken as a secret's).
    std::string lower;
    const bool decoded = URLUnescape(name, true, lower);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const bool secret = !decoded || lower == "key" || lower.find("token") != std::string::npos ||
                        lower.find("pass") != std::string::npos || lower.find("pwd") != std::string::npos ||
                        lower.find("secret") != std::string::npos;
    if (eq != std::string_view::npos && secret) {
      out += name + "=***";
    } else {
      out += pair;
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

int TransferEncodingStatus(std::string_view te, bool hasContentLength, unsigned version, bool parserChunked) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  auto isChunked = [](std::string_view v) {
    return v.size() == 7 && std::equal(v.begin(), v.end(), "chunked",
                                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  };
  int codings = 0, chunked = 0;
  bool lastChunked = false;
  for (size_t start = 0; start <= te.size();) {
    size_t end = te.find(',', start);
    if (end == std::string_view::npos) end = te.size();
    const std::string_view element = trim(te.substr(start, end - start));
    start = end + 1;
    if (element.empty()) continue;  // empty list elements are allowed
    ++codings;
    // "chunked" takes no parameters: one with them is no "chunked".
    lastChunked = isChunked(element);
    if (lastChunked) ++chunked;
  }
  if (codings == 0 || hasContentLength || version < 11 || !lastChunked || chunked > 1 || !parserChunked) return 400;
  if (codings > 1) return 501;
  return 0;
}

bool RunHandler(const HandlerFunc& h, ResponseWriter& w, HttpRequest& r) {
  try {
    h(w, r);
    return true;
  } catch (...) {
    utils::PanicHandlerWithDebugString(RedactedURI(r.RequestURI));
    return false;
  }
}

void RunIoLoop(asio::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (...) {
      // run() may be called again after a handler threw.
      auto f = utils::DescribeCurrentException("http server I/O loop");
      utils::GlobalLogger()->Errf("http server: I/O loop failure: %s", utils::LogText(f.text));
      utils::ReportFailure(f);
    }
  }
}

namespace {

// accept() failed for want of descriptors or kernel memory: trying again at
// once fails the same way.
bool OutOfResources(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  const int v = ec.value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

}  // namespace

void HttpServer::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](boost::system::error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted || closed) return;
    if (!ec) {
      OnAccepted(std::move(sock));
      AcceptQueued();
    } else if (OutOfResources(ec)) {
      PauseAccepting(ec);
      return;
    }
    Accept();
  });
}

void HttpServer::Impl::AcceptQueued() {
  boost::system::error_code ec;
  acceptor.non_blocking(true, ec);
  for (int i = 0; i < kAcceptBatch && !ec && !closed; ++i) {
    tcp::socket sock(asio::make_strand(ioc));
    acceptor.accept(sock, ec);
    // Would-block ends the batch; any other failure is met again, and
    // handled, by the next asynchronous accept.
    if (!ec) OnAccepted(std::move(sock));
  }
}

void HttpServer::Impl::OnAccepted(tcp::socket sock) {
  try {
    if (tls) {
      StartTlsSession(*this, std::move(sock));
    } else {
      StartPlainSession(*this, std::move(sock));
    }
  } catch (...) {
    utils::PanicHandlerWithDebugString("http server: starting a session");
  }
}

void HttpServer::Impl::PauseAccepting(const boost::system::error_code& ec) {
  if (auto held = pauseLog.Allow("accept")) {
    utils::GlobalLogger()->Errf("http server: accept failed: %s; retrying every %dms%s", ec.message(),
                                static_cast<long>(kAcceptPause.count()), utils::HeldBackSuffix(*held));
  }
  acceptPause.expires_after(kAcceptPause);
  acceptPause.async_wait([this](boost::system::error_code wec) {
    if (wec == asio::error::operation_aborted || closed) return;
    Accept();
  });
}

HttpServer::HttpServer(ServerOptions opts, HandlerFunc handler)
    : impl_(std::make_unique<Impl>(std::move(opts), std::move(handler))) {}

HttpServer::~HttpServer() {
  Shutdown();
  auto& im = *impl_;
  if (!im.leftBehind && im.pool && !im.pool->StopWithin(kHandlersStopBound)) {
    // A handler still waits (on its database, a peer): the stop does not
    // wait for it.
    utils::GlobalLogger()->Warnf("http server: handlers still running after %ds are left to finish on their own",
                                 static_cast<int>(kHandlersStopBound.count() / 1000));
    im.pool->Detach();
    im.leftBehind = true;
  }
  if (im.leftBehind) {
    // What the handlers left use stays allocated for them to finish with.
    static auto* left = new std::vector<std::unique_ptr<Impl>>;  // never freed
    static std::mutex leftMu;
    std::lock_guard lk(leftMu);
    left->push_back(std::move(impl_));
    return;
  }
  im.pool.reset();
  im.slots.Clear();
  im.reserved.Clear();
}

utils::Error HttpServer::Bind() {
  auto& im = *impl_;
  if (im.acceptor.is_open()) return {};
  if (!im.opts.CertFile.empty() || !im.opts.KeyFile.empty()) {
    if (!im.opts.CertFile.empty()) {
      auto [st, err] = MakeTlsState(im.opts.CertFile, im.opts.KeyFile);
      if (err) return err;
      im.tls = st;
    }
  }
  const std::string& addr = im.opts.Addr;
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return utils::Errorf("listen tcp %s: missing port in address", addr);
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  tcp::endpoint ep;
  // Digits only, at most 65535: the resolver would take a larger number
  // modulo 65536.
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end || port.find_first_not_of("0123456789") != std::string::npos || p < 0 || p > 65535)
    return utils::Errorf("listen tcp %s: invalid port", addr);
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(p));
  } else {
    tcp::resolver res(im.ioc);
    auto r = res.resolve(host, port, tcp::resolver::passive, ec);
    if (ec || r.empty()) return utils::Errorf("listen tcp %s: %s", addr, ec ? ec.message() : "no address");
    ep = r.begin()->endpoint();
  }
  im.acceptor.open(ep.protocol(), ec);
  if (!ec) im.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) im.acceptor.bind(ep, ec);
  if (ec) {
    boost::system::error_code ignore;
    im.acceptor.close(ignore);
    return utils::Errorf("listen tcp %s: %s", addr, ec.message());
  }
  im.port = im.acceptor.local_endpoint(ec).port();
  return {};
}

utils::Error HttpServer::Listen() {
  auto& im = *impl_;
  if (auto err = Bind()) return err;
  boost::system::error_code ec;
  im.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignore;
    im.acceptor.close(ignore);
    return utils::Errorf("listen tcp %s: %s", im.opts.Addr, ec.message());
  }
  return {};
}

int HttpServer::Port() const { return impl_->port; }

size_t HttpServer::OpenConnections() const { return impl_->connections.Open(); }

size_t HttpServer::BodyBytesHeld() const { return impl_->bodyBytes.Used(); }

HttpServer::Counts HttpServer::GetCounts() const {
  const auto& im = *impl_;
  Counts c;
  c.open = im.connections.Open();
  c.bodyBytesHeld = im.bodyBytes.Used();
  c.bodyWeightHandled = im.bodyWeight.Used();
  c.handlersHeld = im.slots.Held() + im.reserved.Held();
  c.handlersWaiting = im.slots.Waiting() + im.reserved.Waiting();
  c.connectionsRefused = im.connectionsRefused.Total();
  c.connectionsWaiting = im.connections.Waiting();
  c.bodiesRefused = im.bodiesRefused.Total();
  c.bodiesStalled = im.bodiesStalled.Total();
  c.headsStalled = im.headsStalled.Total();
  c.slotsRefused = im.slotsRefused.Total();
  return c;
}

int HttpServer::HandlersLeft() const { return impl_->handlersLeft.load(); }

std::string_view HttpServer::Impl::RouteKey(std::string_view path) const {
  return opts.RouteOf ? opts.RouteOf(path) : path.substr(0, kRouteKeyBytes);
}

bool HttpServer::Impl::Reserved(std::string_view route) const {
  for (const auto& r : opts.ReservedRoutes) {
    if (r.empty()) continue;
    if (r.back() == '/' ? route.starts_with(r) : route == r) return true;
  }
  return false;
}

utils::Error HttpServer::Serve() {
  auto& im = *impl_;
  if (!im.acceptor.is_open()) return utils::NewError("http: server not listening");
  if (!im.pool) {
    im.pool = std::make_unique<HandlerPool>(im.opts.HandlerThreads +
                                            std::max(2, im.opts.HandlerThreads / kReservedSlotsDivisor));
  }
  im.Accept();
  // Up to half of them run handlers inline; the other half stays free for
  // the sockets however long those handlers block. None runs on this
  // thread, so that a handler running inline never holds the stop.
  const int threads = 2 * std::max(1, im.opts.IOThreads);
  std::vector<std::thread> io;
  auto exited = std::make_shared<std::vector<char>>(threads, 0);  // under stopMu
  for (int i = 0; i < threads; ++i) {
    io.emplace_back([&im, exited, i] {
      RunIoLoop(im.ioc);
      std::lock_guard lk(im.stopMu);
      (*exited)[i] = 1;
      ++im.ioExited;
      im.stopCv.notify_all();
    });
  }
  std::chrono::steady_clock::time_point deadline;
  {
    std::unique_lock lk(im.stopMu);
    im.stopCv.wait(lk, [&] { return im.stopRequested || im.ioExited == threads; });
    deadline = std::chrono::steady_clock::now() + im.stopBound;
    im.stopCv.wait_until(lk, deadline, [&] { return im.ioExited == threads; });
  }
  bool left = false;
  for (int i = 0; i < threads; ++i) {
    bool done;
    {
      std::lock_guard lk(im.stopMu);
      done = (*exited)[i] != 0;
    }
    if (done) {
      io[i].join();
    } else {
      io[i].detach();  // in a handler: it ends on its own, the inside kept
      left = true;
    }
  }
  const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (!im.pool->StopWithin(std::max(rest, std::chrono::milliseconds(0)))) left = true;
  if (left) {
    im.pool->Detach();
    im.leftBehind = true;
    im.handlersLeft = im.unanswered.End();
    utils::GlobalLogger()->Warnf("http server: %d handler(s) still running at the stop are left to finish on their own",
                                 im.handlersLeft.load());
  }
  im.bodiesRefused.Flush();
  im.bodiesStalled.Flush();
  im.headsStalled.Flush();
  im.slotsRefused.Flush();
  im.connectionsRefused.Flush();
  return utils::NewError("http: Server closed");
}

utils::Error HttpServer::ListenAndServe() {
  if (auto err = Listen()) return err;
  return Serve();
}

void ExchangeCount::Begin() {
  std::lock_guard lk(mu_);
  ++n_;
}

void ExchangeCount::End() {
  {
    std::lock_guard lk(mu_);
    --n_;
  }
  cv_.notify_all();
}

bool ExchangeCount::WaitNone(std::chrono::milliseconds bound) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, bound, [this] { return n_ <= 0; });
}

void HttpServer::ShutdownGracefully(std::chrono::milliseconds grace) {
  impl_->closed = true;
  asio::post(impl_->acceptStrand, [this] {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    impl_->acceptPause.cancel();
  });
  impl_->exchanges.WaitNone(grace);
  {
    std::lock_guard lk(impl_->stopMu);
    impl_->stopBound = kHandlersLeftBound;
  }
  Shutdown();
}

void HttpServer::Shutdown() {
  impl_->closed = true;
  asio::post(impl_->acceptStrand, [this] {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    impl_->acceptPause.cancel();
  });
  impl_->ioc.stop();
  {
    std::lock_guard lk(impl_->stopMu);
    impl_->stopRequested = true;
  }
  impl_->stopCv.notify_all();
}

}  // namespace PrjHttpUtils
