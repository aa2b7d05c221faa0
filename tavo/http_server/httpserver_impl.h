// Inside of HttpServer, shared by the server core and the plain and TLS
// session files only.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "fairshare.h"
#include "httpserver.h"
#include "logthrottle.h"

namespace PrjHttpUtils {

// Fixed set of blocking threads; Post wakes one. Runs the handlers that
// would leave too few I/O threads free if run inline.
class HandlerPool {
 public:
  explicit HandlerPool(int threads);
  ~HandlerPool();  // StopWithin without a bound
  void Post(std::function<void()> fn);
  // Drops the work not begun and joins the threads once each has finished
  // its handler, waiting at most bound; false when one is still running,
  // and then the pool must outlive it (never destroyed).
  bool StopWithin(std::chrono::milliseconds bound);
  // After a StopWithin that returned false: the threads still running are
  // let go (detached); the pool must then never be destroyed.
  void Detach();

 private:
  void Run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable exitedCv_;
  std::deque<std::function<void()>> work_;
  bool stop_ = false;
  size_t exited_ = 0;
  bool joined_ = false;
  std::vector<std::thread> threads_;
};

// Requests in hand: read whole and not yet answered (or dropped), for the
// draining shutdown. Thread rule: any thread.
class ExchangeCount {
 public:
  void Begin();
  void End();
  // Waits until none is in hand or bound passed; true when none is.
  bool WaitNone(std::chrono::milliseconds bound);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// What the connections of one client address hold. Thread rule: bodyBytes
// any thread; conns under the connection table's lock.
struct AddressShare {
  std::atomic<size_t> bodyBytes{0};
  size_t conns = 0;
  // Takes n of at most max body bytes; false when they would pass it.
  bool TakeBody(size_t n, size_t max);
};

// How much of a request waits unread on a socket (on TLS: of the first
// handshake record): nothing, a part, a head whose body's end it does not
// tell (chunked), or the whole of it.
enum class Arrival : uint8_t { kNothing, kPart, kHead, kWhole };
// Looks at (never reads) unread bytes of socket fd. *path (when given):
// the request target's path as it came (not decoded), once its request
// line came; else left empty.
Arrival ArrivalOf(int fd, bool tls, int unread, std::string* path = nullptr);

class ConnectionSlot;
// A connection's place in the connection table.
struct ConnectionEntry {
  ConnectionSlot* slot;  // valid while the entry is listed
  std::weak_ptr<ConnectionSlot> ref;
  bool dropped = false;
};
using ConnectionHandle = std::list<ConnectionEntry>::iterator;

// One open connection as the connection bound sees it. Thread rule: any
// thread (address is fixed; share is set by Admit before the session
// starts).
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::string addr) : address(std::move(addr)) {}
  virtual ~ConnectionSlot() = default;
  // Any thread: closes the connection at once, on its own strand.
  virtual void Drop() = 0;
  // Under the connection table's lock, while a reference is held: the
  // connection that waited for a place is listed as h; it starts on its
  // own strand.
  virtual void Admitted(ConnectionHandle h) = 0;
  // Any thread: the connection that waited for a place gets none (it is
  // refused on its own strand).
  virtual void NoPlace() = 0;
  // Under the connection table's lock: the first waiter looks again at
  // steady-clock time at (ns), when a place may come free unasked.
  virtual void WakeAt(int64_t at) = 0;
  // Steady-clock time of the last byte read or written, in ns.
  std::atomic<int64_t> lastActive{0};
  // From its handler's start until its reply is built a connection is never
  // put out for room, and once put out its handler never starts: the two
  // race on one flag, the first wins. EnterHandler is false when put out;
  // TryPutOut when in a handler.
  bool EnterHandler() { return Move(kOpen, kInHandler); }
  void LeaveHandler() { phase_.store(kOpen, std::memory_order_release); }
  bool TryPutOut() { return Move(kOpen, kPutOut); }
  bool InHandler() const { return phase_.load(std::memory_order_acquire) == kInHandler; }
  bool IsPutOut() const { return phase_.load(std::memory_order_acquire) == kPutOut; }
  // Waiting for a handler slot, its request read whole (kWaitsCommon or
  // kWaitsReserved, the lane): put out after the idle, those of the
  // reserved lane (short requests) last.
  static constexpr uint8_t kWaitsNot = 0, kWaitsCommon = 1, kWaitsReserved = 2;
  std::atomic<uint8_t> waiting{kWaitsNot};
  // The route of the request waiting for a slot (a hash of its key, set
  // before waiting), and whether that route held its cap of slots then
  // (else it waits for its address's turn only: put out after the replies
  // under way, as a reserved route's).
  std::atomic<uint64_t> route{0};
  std::atomic<bool> routeFull{false};
  // No byte of a request read, before the first or between requests: only
  // such a connection, with no byte waiting unread either, or one waiting
  // for a slot, is put out for room.
  std::atomic<bool> idle{true};
  // A TLS handshake not yet made: whatever came of it counts as no byte
  // of a request.
  std::atomic<bool> handshaking{false};
  // A reply was written whole; a reply is being written.
  std::atomic<bool> served{false};
  std::atomic<bool> replying{false};
  // The socket, looked at (never read) for bytes come; set by Admit.
  std::atomic<int> fd{-1};
  // The socket's bytes accounted for: on plain HTTP those read; on TLS what
  // the kernel had received (BytesReceived) after the handshake and when
  // the last request was read whole. A byte more received is the next
  // request on its way, though not read yet.
  std::atomic<uint64_t> receivedMark{0};
  // The client address (no port).
  const std::string address;
  // Set by Admit.
  std::shared_ptr<AddressShare> share;

 private:
  enum : uint8_t { kOpen, kInHandler, kPutOut };
  bool Move(uint8_t from, uint8_t to) { return phase_.compare_exchange_strong(from, to, std::memory_order_acq_rel); }
  std::atomic<uint8_t> phase_{kOpen};
};

// The open connections, at most max of them; once they are that many, at
// most perAddress of one address. A newcomer finding no connection to put
// out waits for one (see Admit; the bound of waiters is HttpServer's):
// places turn over within milliseconds as requests on their way are
// answered. A place goes to the waiter with most of its request come (a
// flood of heads or bodies that stall waits behind whole requests), then,
// on TLS, where nothing of a request is seen, of the address whose requests
// stalled fewest times lately, then of the route fewest waiters ask for
// (a flooded route's waiters, of whatever addresses, wait behind other
// routes'), then the first come. The line full, the address with most
// waiters gives way (PassOverLocked).
// Thread rule: any thread.
class ConnectionTable {
  using Entry = ConnectionEntry;

 public:
  using Handle = ConnectionHandle;
  enum class Admission { kListed, kWaits, kRefused };
  // routeOf: the route of a decoded request path (HttpServer::Impl's
  // RouteKey).
  ConnectionTable(size_t max, size_t perAddress, std::function<std::string_view(std::string_view)> routeOf)
      : max_(std::max<size_t>(1, max)),
        perAddress_(std::max<size_t>(1, perAddress)),
        maxWaiters_(std::max(kMinPlaceWaiters, max_ / kPlaceWaitersDivisor)),
        routeOf_(std::move(routeOf)) {}
  // Lists s in *h and sets s->share (kListed). At a bound a listed
  // connection (of s's address at its bound; else of an address over its
  // share, else of one holding more than s's will, else of s's own, else of
  // any) that is idle with no byte waiting, or waiting for a handler slot,
  // is dropped and counted out at once: see HttpServer (httpserver.h). When
  // there is none, s waits for one behind
  // those already waiting (kWaits: Admitted lists it, NoPlace refuses it;
  // GiveUpWaiting ends the wait), else it is refused (kRefused: not listed).
  // *wakeAt (steady ns, 0: none): when waiting, the time a place may come
  // free without an Offer (a fresh connection's grace ends).
  Admission Admit(const std::shared_ptr<ConnectionSlot>& s, Handle* h, int64_t* wakeAt);
  // True when s waited and waits no more; false when it was admitted (its
  // Admitted called) or never waited.
  bool GiveUpWaiting(const ConnectionSlot* s);
  // A listed connection may now be put out (its reply under way, or it
  // waits for a handler slot): the newcomers waiting take places.
  // Also called by a waiter at its wake time. Returns the next wake time
  // (0: none), as Admit's.
  int64_t Offer();
  // By the connection's destructor (or before it, never twice).
  void Remove(Handle h);
  size_t Open() const;
  size_t Waiting() const { return waiting_.load(std::memory_order_relaxed); }
  // A request of addr was dropped as too slow: for kStalledMemory its TLS
  // waiters (nothing of whose requests is seen) go after those of addresses
  // whose requests stalled fewer times.
  void NoteStalled(const std::string& addr);

 private:
  // The connection to put out, of addr only when given, of an address
  // holding more than moreThan connections; nullptr if none.
  // *wakeAt: see httpserver.cpp.
  Entry* VictimLocked(const std::string& addr, size_t own, bool addressFull, int64_t* wakeAt);
  // Lists s, putting one out at the bound; false when none may go.
  // *wakeAt: lowered to the time one may go, when none may now.
  bool ListLocked(const std::shared_ptr<ConnectionSlot>& s, Handle* h, std::shared_ptr<ConnectionSlot>* victim,
                  int64_t* wakeAt);
  // Lists waiters while places come free; the connections put out go to
  // victims, to be dropped after the lock. A waiter tried and not listed
  // is told when to look again (WakeAt).
  void AdmitWaitersLocked(std::vector<std::shared_ptr<ConnectionSlot>>* victims, int64_t* wakeAt);
  // The line full, a newcomer of addr takes the place of the newest waiter
  // of the address with most waiters, when that has two more than addr;
  // false when it does not. *out: the waiter passed over (null if gone).
  bool PassOverLocked(const std::string& addr, std::shared_ptr<ConnectionSlot>* out);
  void CountOutLocked(const std::string& addr);
  mutable std::mutex mu_;
  std::list<Entry> list_;
  size_t dropped_ = 0;  // listed, dropped, not yet removed
  const size_t max_;
  const size_t perAddress_;
  // Addresses with connections listed and not dropped.
  std::unordered_map<std::string, std::shared_ptr<AddressShare>> addrs_;
  // Newcomers waiting for a place, the first come first (the reference
  // is the wait timer's; an expired one is passed over).
  struct Waiter {
    std::weak_ptr<ConnectionSlot> ref;
    const ConnectionSlot* slot;
    // What of its request had come when last looked at (of unread bytes),
    // and its route once its request line came ("": not yet, or on TLS).
    int unread = -1;
    Arrival arrival = Arrival::kNothing;
    std::string route;
  };
  std::deque<Waiter> waiters_;
  std::atomic<size_t> waiting_{0};  // waiters_.size(), read unlocked
  const size_t maxWaiters_;
  const std::function<std::string_view(std::string_view)> routeOf_;
  // Addresses whose requests stalled: the last time (steady ns), and how
  // many times since one kStalledMemory without; swept of the old ones once
  // it holds stalledSweepAt_.
  struct Stalls {
    int64_t last;
    size_t n;
  };
  std::unordered_map<std::string, Stalls> stalled_;
  size_t stalledSweepAt_ = kStalledSweepFloor;
  static constexpr size_t kStalledSweepFloor = 1024;
  // How many times addr's requests stalled, 0 once kStalledMemory passed
  // without.
  size_t StallsLocked(const std::string& addr, int64_t now) const;
  // Looks again at what came of the requests of the waiters from `from` on
  // (a waiter's when its unread bytes changed), and counts the waiters of
  // each route.
  void CountRoutesLocked(std::deque<Waiter>::iterator from, std::unordered_map<std::string, size_t>* routes);
};

// Bytes of request bodies being read and held, at most max in all; large
// takes leave max / kBodyReserveDivisor to small ones.
// Thread rule: any thread.
class ByteBudget {
 public:
  explicit ByteBudget(size_t max) : max_(max) {}
  // anyWhenEmpty: a take of any size passes while nothing is held.
  bool Take(size_t n, bool small, bool anyWhenEmpty = false);
  void Give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  size_t Used() const { return used_.load(std::memory_order_relaxed); }

 private:
  std::atomic<size_t> used_{0};
  const size_t max_;
};

// Handlers begun whose reply is not yet under way. End (at the stop)
// fixes the count: handlers and replies after it are refused, so those
// counted get no reply. Thread rule: any thread.
class PendingReplies {
 public:
  // False after End: the handler must not run.
  bool Begin() { return (n_.fetch_add(1, std::memory_order_acq_rel) & kEnded) == 0; }
  // Once per true Begin; false after End: no reply is written.
  bool Settle() { return (n_.fetch_sub(1, std::memory_order_acq_rel) & kEnded) == 0; }
  int End() { return static_cast<int>(n_.fetch_or(kEnded, std::memory_order_acq_rel) & (kEnded - 1)); }

 private:
  static constexpr int64_t kEnded = int64_t{1} << 40;
  std::atomic<int64_t> n_{0};
};

int64_t SteadyNowNs();
// Bytes the kernel received on socket fd in all (read or not); 0 when it
// cannot tell, or once the peer closed its side.
uint64_t BytesReceived(int fd);
// Bytes of socket fd the peer acknowledged in all; 0 when it cannot tell.
uint64_t BytesAcked(int fd);
// Milliseconds since a byte last came or went on socket fd (since its
// start when none did); -1 when it cannot tell.
int64_t QuietMs(int fd);
// Whether the peer of socket fd closed its side (kClosed: its bytes sent
// before may still wait unread) or reset it; *unread: the bytes waiting.
enum class PeerEnd { kOpen, kClosed, kReset };
PeerEnd PeerEndOf(int fd, int* unread);

struct TlsState;  // the TLS context (httpsession_tls.cpp)
std::pair<std::shared_ptr<TlsState>, utils::Error> MakeTlsState(const std::string& certFile,
                                                                  const std::string& keyFile);

inline constexpr int kAcceptBatch = 64;

struct HttpServer::Impl {
  Impl(ServerOptions o, HandlerFunc h) : opts(std::move(o)), handler(std::move(h)) {}
  ServerOptions opts;
  HandlerFunc handler;
  // Before ioc: sessions that ioc destroys still count down.
  ExchangeCount exchanges;
  ConnectionTable connections{
      opts.MaxConnections,
      opts.ConnectionsPerAddress ? opts.ConnectionsPerAddress : opts.MaxConnections / kConnectionShareDivisor,
      [this](std::string_view path) { return RouteKey(path); }};
  ByteBudget bodyBytes{std::max(opts.BodyBytesInFlight, 2 * opts.BodyLimit)};
  ByteBudget bodyWeight{opts.BodyWeightInHandlers};
  const size_t bodyShare = std::max(std::max(opts.BodyBytesInFlight, 2 * opts.BodyLimit) / kBodyShareDivisor,
                                    opts.BodyLimit);
  RefusalCount connectionsRefused{"connection(s) refused: the connection bound is reached and every connection "
                                  "that could be put out is in a handler",
                                  "http-refused-conn"};
  RefusalCount bodiesRefused{"request body(ies) refused: the body budget, the client's share of it or the weight "
                             "of bodies in handlers is used",
                             "http-refused-body"};
  RefusalCount bodiesStalled{"request body(ies) dropped: too slow, or no byte came for the body's time-out",
                             "http-stalled-body"};
  RefusalCount headsStalled{"request head(s) dropped: too slow", "http-stalled-head"};
  RefusalCount slotsRefused{"request(s) answered 503: too many waiting for a handler slot, or waited too long",
                            "http-refused-slot"};
  boost::asio::io_context ioc;
  // The accept chain, its pause and the shutdown's close run on one strand.
  boost::asio::strand<boost::asio::io_context::executor_type> acceptStrand{boost::asio::make_strand(ioc)};
  boost::asio::ip::tcp::acceptor acceptor{acceptStrand};
  std::shared_ptr<TlsState> tls;
  std::atomic<int> port{0};
  std::atomic<bool> closed{false};
  FairSlots slots{FairSlots::LimitsFor(opts.HandlerThreads)};
  FairSlots reserved{FairSlots::LimitsFor(std::max(2, opts.HandlerThreads / kReservedSlotsDivisor))};
  // The route shares are kept for (see ServerOptions::RouteOf).
  std::string_view RouteKey(std::string_view path) const;
  // Whether a route belongs to the reserved lane.
  bool Reserved(std::string_view route) const;
  // Handlers not yet replying; those left by the stop without a reply.
  PendingReplies unanswered;
  std::atomic<int> handlersLeft{0};
  // Shutdown's signal to Serve, and the I/O threads' exits.
  std::mutex stopMu;
  std::condition_variable stopCv;
  bool stopRequested = false;
  int ioExited = 0;
  std::chrono::milliseconds stopBound{kHandlersStopBound};
  // Threads left running by the stop: the inside is never freed.
  std::atomic<bool> leftBehind{false};
  // Handlers running inline on I/O threads; at most IOThreads of the
  // 2 * IOThreads I/O threads, the rest go to the pool.
  std::atomic<int> inlineHandlers{0};
  std::unique_ptr<HandlerPool> pool;
  // The pause of the accept loop while out of descriptors (used by the
  // accept chain only, one step at a time) and its log line, once a minute.
  boost::asio::steady_timer acceptPause{acceptStrand};
  utils::LogThrottle pauseLog{utils::Minute};

  void Accept();
  // The connections already queued, up to kAcceptBatch, taken at once:
  // a flood of them is taken (and put out for newer ones at the bound)
  // without waiting behind their own sessions' work.
  void AcceptQueued();
  void OnAccepted(boost::asio::ip::tcp::socket sock);
  void PauseAccepting(const boost::system::error_code& ec);
};

// Runs the I/O loop until it is stopped or out of work. A failure thrown by
// its work is reported, logged, and the loop goes on.
void RunIoLoop(boost::asio::io_context& ioc);

// Runs the exchange handler guarded: false when it failed.
bool RunHandler(const HandlerFunc& h, ResponseWriter& w, HttpRequest& r);
// The request target as a failure dump shows it: values of query parameters
// whose names hold "token", "pass", "pwd" or "secret" become "***".
std::string RedactedURI(std::string_view uri);

// The status a request's framing by Transfer-Encoding asks for; 0 when it
// may be read. te: the values of every Transfer-Encoding field joined by
// ","; parserChunked: the parser reads the body as chunked. A coding list
// whose last coding is not "chunked" (or that has none, or names "chunked"
// twice), one beside Content-Length, one in an HTTP/1.0 request, or one the
// parser disagrees with leaves the body's end unknown: 400. A coding before
// "chunked" (none is decoded here): 501. Both close the connection, so what
// follows is never read as the next request.
int TransferEncodingStatus(std::string_view te, bool hasContentLength, unsigned version, bool parserChunked);

void StartPlainSession(HttpServer::Impl& srv, boost::asio::ip::tcp::socket sock);
void StartTlsSession(HttpServer::Impl& srv, boost::asio::ip::tcp::socket sock);

}  // namespace PrjHttpUtils
