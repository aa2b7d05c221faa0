// HTTP(S) server: asynchronous sessions on 2 * IOThreads I/O threads. The
// handler of a complete request runs on the thread that read it while at most
// IOThreads handlers run so, else on a pool of blocking handler threads;
// handlers may block, as IOThreads I/O threads always stay free. Handlers run
// only holding a handler slot (a request without one waits for a finishing
// handler to pass its slot on; see the lanes below). The reply the handler
// filled is written back once: a file body (ResponseWriter::SendFile) in
// pieces of kFileChunkBytes read as the client takes them, so a reply holds
// one such buffer beside its head. A client that takes nothing of a reply for
// WriteTimeout is dropped. Requests of one connection (kept alive or
// pipelined) are answered in order. A handler that fails drops only its
// connection. A reply without a content type is labelled from its first
// bytes. A request that cannot be read is answered 400, 413 or 431 and closes
// only its connection; no failure leaves a server thread. When the process is
// out of file descriptors, accepting pauses for kAcceptPause between attempts
// (logged at most once a minute). At most MaxConnections connections are
// open. At that bound a new connection takes the place of an open one: of
// its own address when that holds ConnectionsPerAddress or more, else of an
// address holding more than that, else of any (the order is
// ConnectionTable::VictimLocked's: those that never sent a byte (a TLS
// handshake under way sends none, and stalls once nothing of it came or
// went for kFreshGrace) past kFreshGrace, then waiters for a handler slot,
// whose handler never runs
// (those whose route holds its cap first; one whose route is under it
// waits only for its address's turn, and is kept through kPlaceWait),
// then those within the grace, then the one served longest without a byte
// read or written). A connection with a request on its way (a byte of it
// come, read or not) or running its handler is never put out so, nor one
// admitted (or past its TLS handshake), or that read its request or wrote
// a byte of a reply, within kFreshMinAge (but a request read so, of an
// address holding more connections than the address of one that has
// waited, is put out before that one: a flood's
// requests churn through the waiting room; and while another route holds
// more connections with a request in hand than the chosen waiter's, that
// route's newest waiter goes instead); while one admitted so has no byte
// come, one served earlier is not put out either; nor is a waiter or a
// reply under way of an address holding fewer connections than the
// newcomer's while one of an address holding as many is in that moment (a
// flood's connections churn through it). When
// there is none to put out the new connection waits, unread, for one (as
// requests are answered) up to kPlaceWait, and a RequestRateWindow more
// once a byte of its request came (places held by requests that stall
// come free at that window's end). A place goes to the waiter with most of
// its request come (whole, a head whose body's end is untold, a part,
// nothing), then, on TLS, of the address whose requests were dropped as
// too slow fewest times (counted while one comes within kStalledMemory of
// the last), then of the route fewest waiters ask for
// (RouteOf of the request line peeked), then the first come. It waits
// behind at most
// max(kMinPlaceWaiters, MaxConnections / kPlaceWaitersDivisor) others (the
// line full, the newest waiter of the address with most of it gives way to
// an address with two fewer); past that it is closed unread, answered 503
// on plain HTTP. A waiter that sent nothing leaves the line as soon as its
// client closes. A request must keep coming: each RequestRateWindow
// from its first byte brings RequestMinRate bytes a second, and its head
// comes whole within the first, else it is dropped with its connection, so
// that slow heads and bodies give their places back; a TLS handshake ends
// within RequestRateWindow or is dropped so too, and so are TLS bytes that
// decrypt to no byte of a request (a record trickled) once, from the first
// look that finds them, a window brings less than the rate or they come to
// more than kTlsRecordMost. A TLS connection the server closes waits at
// most kTlsCloseWait for the client's close_notify, put out meanwhile as
// an idle one. The
// request bodies held, across all connections, come to at most
// max(BodyBytesInFlight, 2 * BodyLimit) bytes, counted as they arrive; a
// large body (declared or grown past kSmallBodyBytes) leaves 1 /
// kBodyReserveDivisor of that to small ones, and those of one client
// address come to at most max(that / kBodyShareDivisor, BodyLimit): a
// request whose body would pass a bound is answered 503 and its connection
// closed. A body that goes BodyIdleTimeout without a byte is dropped with
// its connection. A body read whole
// is weighed as its parsed value is (its bytes, plus 64 for each ",", "{"
// and "["): the bodies being handled weigh at most BodyWeightInHandlers,
// large ones all but the reserve, one of any weight when none is handled;
// past that the request is answered 503 and its connection closed. Handler
// slots come in two lanes:
// HandlerThreads slots for every route, and HandlerThreads /
// kReservedSlotsDivisor (at least 2) of their own for the ReservedRoutes, so
// that those stay answered while other routes are slow (a reserved route
// takes a free slot of the common lane first). In each lane one client
// address, and one route (RouteOf), hold at most 1 / kSlotShareDivisor of
// the slots; an address at that share takes one slot more for a route it
// holds none of, when one is left to others (clients behind one proxy
// keep their other routes while one is flooded). Beyond that, or beyond
// the free slots, a request waits, the addresses served in turn.
// kSlotWaitersPerSlot waiters per slot may wait per address and per route,
// the route's shared between addresses and the address's between routes:
// past either, a request takes the place of the newest waiter of the
// address holding most of the route's room, or of the route holding most
// of the address's (when that holds two more than its own), which is
// answered 503; otherwise it is answered 503 at once.
// A waiter waits at most SlotWaitBound: then it is answered 503 and its
// connection closed. Refusals are counted (Counts) and logged, a line per
// kind at most every kRefusalLogEvery. The stop: Serve returns at most
// kHandlersStopBound after Shutdown, and kHandlersLeftBound after
// ShutdownGracefully's grace, whatever the handlers do; handlers still
// running then are left to finish on their own, counted (HandlersLeft) and
// logged, and the server's inside is never freed.
//
// Thread rule: Listen, Serve and the destructor belong to the owner; Port,
// the counts, Shutdown and ShutdownGracefully may be called from any thread.
// The handler runs on server threads, several at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "httptypes.h"
#include "timeutil.h"

namespace PrjHttpUtils {

inline constexpr size_t kMaxHeaderLimit = 64u << 10;
inline constexpr std::chrono::milliseconds kAcceptPause{100};
inline constexpr size_t kFileChunkBytes = 64u << 10;
inline constexpr size_t kDefaultMaxConnections = 4096;
inline constexpr size_t kDefaultBodyBytesInFlight = 64u << 20;
// How long a stop waits for handlers still running; past it they are left
// to finish on their own and the server's inside is never freed.
inline constexpr std::chrono::milliseconds kHandlersStopBound{5000};
// The same after a graceful stop, whose requests had their grace already.
inline constexpr std::chrono::milliseconds kHandlersLeftBound{250};
// Shares (see above).
inline constexpr size_t kConnectionShareDivisor = 4;
// A connection admitted this recently without a byte may still be sending
// its first: put out for room after the others.
inline constexpr std::chrono::milliseconds kFreshGrace{250};
// Nor is one admitted this recently ever put out: its request may be a
// moment behind its connect.
inline constexpr std::chrono::milliseconds kFreshMinAge{50};
// A newcomer finding no connection to put out waits this long for one.
inline constexpr std::chrono::milliseconds kPlaceWait{1000};
// A TLS connection closed by the server waits this long (WriteTimeout at
// most) for the client's close_notify after its own.
inline constexpr std::chrono::milliseconds kTlsCloseWait{1000};
// The most bytes of TLS records that decrypt to no byte of a request (a
// whole record and its header and tag).
inline constexpr size_t kTlsRecordMost = (16u << 10) + 256 + 5;
inline constexpr size_t kMinPlaceWaiters = 128;
// How long the requests of an address dropped as too slow count against
// its TLS newcomers waiting for a place.
inline constexpr std::chrono::milliseconds kStalledMemory{10000};
// Routes whose waiters for a slot are counted when one is to be put out.
inline constexpr size_t kRoutesLookedAt = 64;
inline constexpr size_t kPlaceWaitersDivisor = 8;
inline constexpr size_t kBodyShareDivisor = 4;
inline constexpr std::chrono::milliseconds kBodyIdleTimeout{15000};
inline constexpr size_t kSmallBodyBytes = 64u << 10;
inline constexpr size_t kBodyReserveDivisor = 4;
inline constexpr size_t kRequestMinRate = 1024;  // bytes a second
inline constexpr std::chrono::milliseconds kRequestRateWindow{5000};
inline constexpr size_t kDefaultBodyWeightInHandlers = 32u << 20;
// What a body weighs per ",", "{" and "[" beside its bytes.
inline constexpr size_t kBodyWeightPerItem = 64;
inline constexpr int kReservedSlotsDivisor = 4;
inline constexpr int kSlotShareDivisor = 2;
inline constexpr int kSlotWaitersPerSlot = 8;
inline constexpr std::chrono::milliseconds kSlotWaitBound{10000};
// Routes without a route table are told apart by at most this much of their
// path.
inline constexpr size_t kRouteKeyBytes = 256;
inline constexpr utils::Duration kRefusalLogEvery{int64_t{10} * 1000000000};  // 10 s

// A body's weight: its bytes, plus kBodyWeightPerItem for each ",", "{" and
// "[" (its parsed value takes at most about 4 times that).
size_t BodyWeight(std::string_view body);

struct ServerOptions {
  std::string Addr;  // "host:port" or ":port" (every interface)
  // Reading a whole request (and the idle time of a kept-alive connection);
  // the time a reply being written may go without the client taking any of
  // it.
  std::chrono::milliseconds ReadTimeout{std::chrono::seconds(120)};
  std::chrono::milliseconds WriteTimeout{std::chrono::seconds(120)};
  // A larger request body is answered 413 and the connection closed.
  size_t BodyLimit = 16u << 20;
  // The request line, and the header fields, are each read up to
  // HeaderLimit bytes, at most kMaxHeaderLimit (64 KiB) whatever is asked,
  // so that every field name and value fits (65533 bytes at most each); a
  // larger head is answered 431 and the connection closed.
  size_t HeaderLimit = kMaxHeaderLimit;
  size_t MaxConnections = kDefaultMaxConnections;
  // Of one client address; 0: MaxConnections / kConnectionShareDivisor.
  size_t ConnectionsPerAddress = 0;
  size_t BodyBytesInFlight = kDefaultBodyBytesInFlight;
  int IOThreads = 2;
  // Slots of the common lane; the pool has a thread for each slot of both.
  int HandlerThreads = 32;
  // The route a decoded request path belongs to, as the route table
  // registered it (its pattern; the view valid while the server runs):
  // shares are kept per route. Unset: the path itself, cut to
  // kRouteKeyBytes.
  std::function<std::string_view(std::string_view path)> RouteOf;
  // Routes of the reserved lane: a route as it stands, or, ending in "/",
  // the routes under it.
  std::vector<std::string> ReservedRoutes;
  std::chrono::milliseconds BodyIdleTimeout = kBodyIdleTimeout;
  // 0: no rate asked.
  size_t RequestMinRate = kRequestMinRate;
  std::chrono::milliseconds RequestRateWindow = kRequestRateWindow;
  size_t BodyWeightInHandlers = kDefaultBodyWeightInHandlers;
  std::chrono::milliseconds SlotWaitBound = kSlotWaitBound;
  // HTTPS when CertFile is set.
  std::string CertFile;
  std::string KeyFile;
};

class HttpServer {
 public:
  HttpServer(ServerOptions opts, HandlerFunc handler);
  ~HttpServer();  // waits for running handlers kHandlersStopBound at most
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Loads the certificate (HTTPS) and binds the address; connections are
  // refused until Listen.
  utils::Error Bind();
  // Bind when not bound yet, then takes connections (answered by Serve).
  utils::Error Listen();
  // The bound port; 0 before Bind.
  int Port() const;
  // Serves until Shutdown; returns "http: Server closed" then.
  utils::Error Serve();
  // Listen, then Serve.
  utils::Error ListenAndServe();
  void Shutdown();
  // Connections open now, and bytes of request bodies held now (any
  // thread).
  size_t OpenConnections() const;
  size_t BodyBytesHeld() const;
  struct Counts {
    size_t open = 0;
    size_t bodyBytesHeld = 0;
    int handlersHeld = 0;    // slots of both lanes
    int handlersWaiting = 0;
    int64_t connectionsRefused = 0;  // no room for a new connection
    size_t connectionsWaiting = 0;   // newcomers waiting for a place
    int64_t bodiesRefused = 0;       // past the body budget or a share of it
    size_t bodyWeightHandled = 0;    // weight of the bodies in handlers
    int64_t bodiesStalled = 0;       // dropped: too slow, or idle too long
    int64_t headsStalled = 0;        // dropped: too slow
    int64_t slotsRefused = 0;        // too many waiting, or waited too long
  };
  Counts GetCounts() const;
  // Handlers left running by the stop (0 before it, or when none was).
  int HandlersLeft() const;
  // Stops accepting, closes kept-alive connections as they finish, lets the
  // requests in hand be answered for up to grace, then Shutdown. Not from a
  // server thread.
  void ShutdownGracefully(std::chrono::milliseconds grace);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace PrjHttpUtils
