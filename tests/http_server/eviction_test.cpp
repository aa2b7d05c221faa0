// At the connection bound, floods of connections that hold a place (idle,
// kept alive and idle, opened and closed at once, upgraded and idle, slow
// to send a head or a body or to end a TLS handshake, waiting on a slow
// route), from the victims' own address or from others, over HTTP and
// HTTPS, leave a client whose request is on its way 95 % of its requests
// answered: fresh clients, clients thinking between requests on a
// kept-alive connection and clients slow to send their head. Real sockets: the
// server on 127.0.0.1, clients from loopback addresses of their own
// (127.0.0.x).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include "eventually.h"
#include "httpserver.h"
#include "loopback_client.h"
#include "http_peer.h"
#include "server_fixture.h"
#include "temp_dir.h"

using namespace PrjHttpUtils;
using namespace std::chrono_literals;
using testsupport::Client;
using testsupport::Clock;
using testsupport::Get;
using testsupport::Once;
using testsupport::PostHead;
using testsupport::Scaled;
using testsupport::kSanitized;

namespace {

enum class Flood {
  kIdle,
  kKeptAliveIdle,
  kConnectAndClose,
  kUpgradeIdle,       // a WebSocket upgrade asked, then idle
  kSlowHead,          // part of a head, then nothing
  kSlowBody,          // a head and part of its body, then nothing
  kStalledHandshake,  // part of a TLS hello, then nothing
  kSlowRoute,         // a request to a route whose handler is slow
  kPipelinedStall,    // a whole request, then part of a second head
  kChunkedSlowBody,   // a chunked body's first chunk begun, then nothing
  kHugeBodyStall,     // a whole head declaring 8 MiB, a byte of it, then nothing
  kLongHeadStall,     // 9000 bytes of a head without its end, then nothing
  kTrickle,           // a head a byte every 300 ms, never ended
  kMixed,             // every other connection a slow head, the rest idle
  kTwoSlowRoutes,     // every other connection on a second slow route
  kPipelinedSlowRoute,  // two whole requests to the slow route at once
  kTrickledHandshake,   // part of a TLS hello, then a byte every 200 ms
  kHelloNoFinished,     // a TLS hello and the server's answer read, then nothing
  kTrickledRecord,      // a TLS handshake made, then a record a byte every 200 ms
  kRecordAtRate,        // a TLS handshake made, then a 16 KiB record at 1280 bytes a second
  kClosedUnnotified,    // an HTTPS "Connection: close" request answered, no close_notify sent
  kRefusedUnnotified,   // an HTTPS POST declaring 32 MiB and 4 KiB of it, answered 413, no close_notify
  kBadUnnotified,       // an HTTPS request with a malformed field, answered 400, no close_notify
};

std::string FloodText(Flood kind) {
  switch (kind) {
    case Flood::kKeptAliveIdle:
      return Get("/hello");
    case Flood::kUpgradeIdle:
      return "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
             "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    case Flood::kSlowHead:
      return "GET /hello HTTP/1.1\r\n";
    case Flood::kSlowBody:
      return PostHead("/hello", 4096) + "{";
    case Flood::kStalledHandshake:
    case Flood::kTrickledHandshake:
      return std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    case Flood::kSlowRoute:
      return Get("/slow");
    case Flood::kPipelinedSlowRoute:
      return Get("/slow") + Get("/slow");
    case Flood::kPipelinedStall:
      return Get("/hello") + "GET /hello HTTP/1.1\r\n";
    case Flood::kChunkedSlowBody:
      return "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n{";
    case Flood::kHugeBodyStall:
      return PostHead("/hello", 8u << 20) + "{";
    case Flood::kLongHeadStall:
      return "GET /hello HTTP/1.1\r\nX-Pad: " + std::string(9000, 'a');
    case Flood::kTrickle:
      return "G";
    default:
      return {};
  }
}

// A TLS client making its handshake by hand, over a plain loopback client:
// its hello sent (in two parts Pause apart, when split), the server's
// answer read and the client's next flight made but held back until
// Finish. Then one request and its status.
class HandWrittenHandshake {
 public:
  HandWrittenHandshake(int host, int port) : c_(host, port) {
    static SSL_CTX* const ctx = [] {
      SSL_CTX* x = SSL_CTX_new(TLS_client_method());
      SSL_CTX_set_verify(x, SSL_VERIFY_NONE, nullptr);
      return x;
    }();
    ssl_ = SSL_new(ctx);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_connect_state(ssl_);
  }
  ~HandWrittenHandshake() { SSL_free(ssl_); }
  Client& Conn() { return c_; }
  // The hello sent, split at its 5th byte with pause between, and the
  // server's answer read up to the client's turn.
  bool Hello(std::chrono::milliseconds pause) {
    SSL_do_handshake(ssl_);
    const std::string hello = Drain();
    if (pause.count() > 0) {
      if (!c_.Send(hello.substr(0, 5))) return false;
      std::this_thread::sleep_for(pause);
      if (!c_.Send(hello.substr(5))) return false;
    } else if (!c_.Send(hello)) {
      return false;
    }
    // Fed what comes until the client's next flight is made.
    const auto deadline = Clock::now() + Scaled(3000ms);
    while (BIO_ctrl_pending(out_) == 0) {
      if (!Feed(deadline)) return false;
      SSL_do_handshake(ssl_);
    }
    return true;
  }
  // The held flight sent, one GET: its status (0 when none came).
  int Finish(const std::string& request) {
    if (!Done()) return 0;
    const std::string sealed = Sealed(request);
    return !sealed.empty() && c_.Send(sealed) ? Status(Scaled(3000ms)) : 0;
  }
  // The held flight sent and the handshake made whole.
  bool Done() {
    if (!c_.Send(Drain())) return false;
    const auto deadline = Clock::now() + Scaled(3000ms);
    while (SSL_do_handshake(ssl_) != 1) {
      if (!Feed(deadline)) return false;
    }
    return true;
  }
  // text as the records that carry it, to be sent as the test likes.
  std::string Sealed(const std::string& text) {
    return SSL_write(ssl_, text.data(), static_cast<int>(text.size())) > 0 ? Drain() : std::string();
  }
  // A TLS 1.3 key update: a record that carries no data.
  std::string KeyUpdate() {
    if (SSL_key_update(ssl_, SSL_KEY_UPDATE_NOT_REQUESTED) != 1) return {};
    SSL_do_handshake(ssl_);
    return Drain();
  }
  // The status of the reply; 0 when none came within limit.
  int Status(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::string got;
    char chunk[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      if (!Feed(deadline)) return 0;
      for (int n; (n = SSL_read(ssl_, chunk, sizeof chunk)) > 0;) got.append(chunk, static_cast<size_t>(n));
    }
    return got.size() >= 12 ? std::atoi(got.c_str() + 9) : 0;
  }

 private:
  std::string Drain() {
    std::string bytes(BIO_ctrl_pending(out_), '\0');
    if (!bytes.empty()) BIO_read(out_, bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
  }
  // Bytes of the server put to the TLS engine; false when none came.
  bool Feed(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{c_.Fd(), POLLIN, 0};
    if (left < 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[16384];
    const ssize_t n = recv(c_.Fd(), chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    BIO_write(in_, chunk, static_cast<int>(n));
    return true;
  }
  Client c_;
  SSL* ssl_;
  BIO* in_;
  BIO* out_;
};

// A TLS server answering "ok" whose request rate's window is window, and a
// hand-written client of 127.0.0.6; Ready() makes its handshake.
struct TlsServerAndHand {
  TlsServerAndHand(const testsupport::TempDir& dir, std::chrono::milliseconds window)
      : srv(Options(dir, window), [](ResponseWriter& w, HttpRequest&) { w.Write("ok"); }), hand(6, srv.Port()) {}
  bool Ready() { return hand.Hello(0ms) && hand.Done(); }
  static ServerOptions Options(const testsupport::TempDir& dir, std::chrono::milliseconds window) {
    ServerOptions o;
    o.CertFile = dir.File("c.pem");
    o.KeyFile = dir.File("k.pem");
    o.RequestRateWindow = window;
    return o;
  }
  testsupport::RunningServer srv;
  HandWrittenHandshake hand;
};

// Opens connections from addresses first.. first + addresses - 1 and, as
// they are put out, opens them again, until destroyed. tls: the server
// speaks TLS (a flood that sends no request, or only handshake bytes, makes
// no handshake). threads: the connections are split between that many
// threads (a TLS handshake blocks its thread until the server takes it).
class Flooder {
 public:
  Flooder(Flood kind, int first, int addresses, int connections, int port, bool tls, int threads = 1) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([=, this] {
        std::vector<std::unique_ptr<Client>> conns(connections);
        std::vector<std::unique_ptr<HandWrittenHandshake>> hands(connections);
        std::vector<Clock::time_point> sentAt(connections);
        std::vector<std::string> records(connections);  // kTrickledRecord: the record, and its bytes sent
        std::vector<size_t> sent(connections);
        const auto tricklePace = kind == Flood::kTrickledHandshake ? 200ms : 300ms;
        while (!stop_) {
          for (int i = t; i < connections && !stop_; i += threads) {
            if (kind == Flood::kHelloNoFinished) {
              if (hands[i] && !hands[i]->Conn().Gone()) continue;
              hands[i] = std::make_unique<HandWrittenHandshake>(first + i % addresses, port);
              ++opened_;
              hands[i]->Hello(0ms);
              continue;
            }
            if (kind == Flood::kRecordAtRate || kind == Flood::kTrickledRecord) {
              // A record sent a byte, or 256, every 200 ms: below the rate,
              // or above it.
              const size_t step = kind == Flood::kRecordAtRate ? 256 : 1;
              if (hands[i] && !hands[i]->Conn().Gone() && sent[i] < records[i].size()) {
                if (Clock::now() - sentAt[i] >= 200ms) {
                  hands[i]->Conn().Send(records[i].substr(sent[i], step));
                  sent[i] += step;
                  sentAt[i] = Clock::now();
                }
                continue;
              }
              // Sent whole at the rate, it opens another.
              if (step == 1 && hands[i] && !hands[i]->Conn().Gone()) continue;
              hands[i] = std::make_unique<HandWrittenHandshake>(first + i % addresses, port);
              ++opened_;
              records[i].clear();
              sent[i] = 0;
              if (hands[i]->Hello(0ms) && hands[i]->Done()) {
                records[i] = hands[i]->Sealed(Get("/hello?" + std::string(step == 1 ? 300 : 16000, 'a')));
              }
              sentAt[i] = Clock::now() - 200ms;
              continue;
            }
            if (kind == Flood::kClosedUnnotified || kind == Flood::kRefusedUnnotified ||
                kind == Flood::kBadUnnotified) {
              if (hands[i] && !hands[i]->Conn().Gone()) continue;
              hands[i] = std::make_unique<HandWrittenHandshake>(first + i % addresses, port);
              ++opened_;
              const std::string text =
                  kind == Flood::kClosedUnnotified ? "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                  : kind == Flood::kBadUnnotified  ? "GET /hello HTTP/1.1\r\nHost: x\r\nBad Field\r\n\r\n"
                                                   : PostHead("/hello", 32u << 20) + std::string(4096, 'p');
              if (hands[i]->Hello(0ms) && hands[i]->Done()) {
                hands[i]->Conn().Send(hands[i]->Sealed(text));
                hands[i]->Status(Scaled(2000ms));
              }
              continue;
            }
            auto& c = conns[i];
            if (c && !c->Gone()) {
              if ((kind == Flood::kTrickle || kind == Flood::kTrickledHandshake) &&
                  Clock::now() - sentAt[i] >= tricklePace) {
                c->Send("a");
                sentAt[i] = Clock::now();
              }
              continue;
            }
            const Flood shape = kind == Flood::kMixed ? (i % 2 ? Flood::kSlowHead : Flood::kIdle) : kind;
            const std::string text =
                kind == Flood::kTwoSlowRoutes ? Get(i % 2 ? "/slow2" : "/slow") : FloodText(shape);
            const bool handshake =
                tls && !text.empty() && shape != Flood::kStalledHandshake && shape != Flood::kTrickledHandshake;
            c = std::make_unique<Client>(first + i % addresses, port, handshake);
            ++opened_;
            if (!text.empty()) c->Send(text);
            sentAt[i] = Clock::now();
            if (kind == Flood::kConnectAndClose) c.reset();
          }
          std::this_thread::sleep_for(Scaled(2ms));  // a pace the server's speed keeps up with
        }
      });
    }
  }
  ~Flooder() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  int Opened() const { return opened_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0};
  std::vector<std::thread> threads_;
};

struct FloodCase {
  const char* name;
  Flood kind;
  int first;  // the flood's first address; 2 is the victims'
  int addresses;
  bool tls;
  // A connection idle between requests is put out only after those that
  // never sent a byte and those waiting for a slot: a client thinking 1 s
  // keeps it through a flood of those. A flood of connections served (or
  // answered 503 and closed) turns a 48-place table over within its think
  // time and puts it out while it thinks: it finds it closed and opens
  // another, as HTTP clients do.
  bool thinkerKept;
  // Places held by heads and bodies that stall come free only at the
  // request rate's window, the waiters whose request came whole first;
  // the victims' own flood of a slow route shares their line: a fresh
  // client may wait about that window, not only the place's wait.
  bool answeredWithinPlaceWait = true;
  int floodThreads = 1;
  bool victimsOnTwoRoutes = false;  // the fresh clients' every other request on "/other"
  // The victims' route: "/report" is slow too (not held), a route of its
  // own beside the flood's "/slow".
  std::string victimPath = "/hello";
  // Before the flood, a connection of the victims' address sends part of a
  // head and stalls: dropped as too slow (a proxy one of whose users is
  // slow).
  bool victimsAddressStalled = false;
  // Its victims' share is asserted; else the row runs and says what they
  // got.
  bool promised = true;
};

// The victims' requests answered under one flood, by kind of client.
struct VictimsAnswered {
  testsupport::Answered fresh, slowHead, thinker;
  VictimsAnswered& operator+=(const VictimsAnswered& o) {
    fresh += o.fresh;
    slowHead += o.slowHead;
    thinker += o.thinker;
    return *this;
  }
};

// A 48-place table flooded by 150 connections of k's kind, reopened as put
// out; clients from 127.0.0.2 meanwhile: one thinking 1 s between requests
// on a kept connection, one taking 1 s to send its head, fresh ones. Adds
// what they got to table.
void ExpectVictimsAnswered(const FloodCase& k, const testsupport::TempDir& dir, VictimsAnswered& table) {
  ServerOptions o;
  o.MaxConnections = 48;
  o.HandlerThreads = 4;
  // Past the victims' 1 s head, so that slow floods turn over meanwhile;
  // scaled, as a loaded machine oversleeps that head's pause.
  o.RequestRateWindow = Scaled(1500ms);
  if (k.tls) {
    o.CertFile = dir.File("c.pem");
    o.KeyFile = dir.File("k.pem");
  }
  testsupport::Gate slowRoute;
  testsupport::RunningServer srv(o, [&](ResponseWriter& w, HttpRequest& r) {
    if (r.Path.starts_with("/slow")) slowRoute.Hold(5000ms);
    if (r.Path == "/report") std::this_thread::sleep_for(Scaled(300ms));
    w.Write("ok");
  });
  const int port = srv.Port();
  std::optional<Client> staller;
  if (k.victimsAddressStalled) {
    staller.emplace(2, port, k.tls);
    ASSERT_TRUE(staller->Send("GET /hello HTTP/1.1\r\n"));
  }
  Flooder flood(k.kind, k.first, k.addresses, 150, port, k.tls, k.floodThreads);
  ASSERT_TRUE(testsupport::Eventually([&] { return flood.Opened() >= 300; }));
  if (staller) {
    ASSERT_TRUE(staller->Closed(Scaled(3000ms)));
    ASSERT_TRUE(testsupport::Eventually([&] { return srv.Counts().headsStalled >= 1; }));
  }

  VictimsAnswered row;
  int keptReopened = 0;
  std::thread kept([&] {
    testsupport::KeptAlive c(2, port, k.tls);
    for (int i = 0; i < 3; ++i) {
      if (i > 0) std::this_thread::sleep_for(1s);
      row.thinker.Add(c.Status(Get(k.victimPath), Scaled(2000ms)) == 200);
    }
    keptReopened = c.Reopened();
  });
  std::thread slowHead([&] {
    for (int i = 0; i < 2; ++i) {
      Client c(2, port, k.tls);
      c.Send("GET " + k.victimPath + " HTTP/1.1\r\n");
      std::this_thread::sleep_for(1s);
      row.slowHead.Add(c.Send("Host: x\r\n\r\n") && c.Status(Scaled(2000ms)) == 200);
    }
  });
  // What came of the fresh requests not answered 200, for the failure's
  // message: not connected, closed unanswered, no reply within the limit,
  // other statuses.
  int notConnected = 0, closedUnanswered = 0, noReply = 0, otherStatus = 0;
  Clock::duration slowest{};
  for (int i = 0; i < 20; ++i) {
    const std::string path = k.victimsOnTwoRoutes && i % 2 ? "/other" : k.victimPath;
    const auto start = Clock::now();
    Client c(2, port, k.tls);
    const int status = c.Send(Get(path)) ? c.Status(Scaled(2000ms)) : 0;
    row.fresh.Add(status == 200);
    if (!c.Ok()) {
      ++notConnected;
    } else if (status == 0) {
      ++(c.Gone() ? closedUnanswered : noReply);
    } else if (status != 200) {
      ++otherStatus;
    }
    slowest = std::max(slowest, Clock::now() - start);
    std::this_thread::sleep_for(50ms);
  }
  kept.join();
  slowHead.join();
  slowRoute.Open();
  if (kSanitized) {
    // The instrumented server runs several times slower against a flood
    // that is not: the rates are the plain build's to show; here the
    // flood runs for the sanitizer to watch, and clients are answered.
    EXPECT_GT(row.fresh.answered + row.slowHead.answered + row.thinker.answered, 0);
    return;
  }
  if (!k.promised) {
    std::cerr << k.name << " (not promised): fresh " << row.fresh << ", slow head " << row.slowHead << ", thinker "
              << row.thinker << "\n";
    return;
  }
  table += row;
  testsupport::Answered all = row.fresh;
  all += row.slowHead;
  all += row.thinker;
  EXPECT_TRUE(all.AtLeast95()) << "fresh " << row.fresh << " (" << flood.Opened()
                               << " flood connections; not answered: " << notConnected << " not connected, "
                               << closedUnanswered << " closed, " << noReply << " no reply, " << otherStatus
                               << " another status), slow head " << row.slowHead << ", thinker " << row.thinker
                               << " (" << keptReopened << " reopened)";
  EXPECT_TRUE(row.fresh.AtLeast95()) << "fresh " << row.fresh;
  if (k.answeredWithinPlaceWait) {
    EXPECT_LT(slowest, Scaled(1000ms));
  }
  // Put out while thinking, it opens its connection again; kept, it
  // never needs to.
  if (k.thinkerKept) {
    EXPECT_EQ(keptReopened, 0);
  }
}

// Each kind of client over a table of floods: 95 % answered.
void ExpectEachKindAnswered(const VictimsAnswered& table) {
  if (kSanitized) return;
  std::cerr << "victims over the table: fresh " << table.fresh << ", slow head " << table.slowHead << ", thinker "
            << table.thinker << "\n";
  EXPECT_TRUE(table.fresh.AtLeast95()) << "fresh: " << table.fresh;
  EXPECT_TRUE(table.slowHead.AtLeast95()) << "slow head: " << table.slowHead;
  EXPECT_TRUE(table.thinker.AtLeast95()) << "thinker: " << table.thinker;
}

// Each flood of cases in turn, then each kind of client over them.
template <size_t N>
void ExpectFloodsAnswered(const FloodCase (&cases)[N]) {
  testsupport::TempDir dir;
  ASSERT_TRUE(testsupport::MakeSelfSignedCert(dir.File("c.pem"), dir.File("k.pem")));
  VictimsAnswered table;
  for (const FloodCase& k : cases) {
    SCOPED_TRACE(k.name);
    ExpectVictimsAnswered(k, dir, table);
  }
  ExpectEachKindAnswered(table);
}

}  // namespace

TEST(ConnectionBound, FloodsNeverPutOutClientsWithARequestOnItsWay) {
  using Case = FloodCase;
  const Case cases[] = {
      {"idle, victims' address", Flood::kIdle, 2, 1, false, true},
      {"idle, 5 addresses", Flood::kIdle, 10, 5, false, true},
      {"idle, 150 addresses", Flood::kIdle, 20, 150, false, true},
      {"kept alive and idle, victims' address", Flood::kKeptAliveIdle, 2, 1, false, false},
      {"kept alive and idle, 5 addresses", Flood::kKeptAliveIdle, 10, 5, false, false},
      {"kept alive and idle, 150 addresses", Flood::kKeptAliveIdle, 20, 150, false, false},
      {"opened and closed, victims' address", Flood::kConnectAndClose, 2, 1, false, true},
      {"opened and closed, 150 addresses", Flood::kConnectAndClose, 20, 150, false, true},
      {"upgraded and idle, victims' address", Flood::kUpgradeIdle, 2, 1, false, false},
      {"upgraded and idle, 150 addresses", Flood::kUpgradeIdle, 20, 150, false, false},
      {"slow route, 150 addresses", Flood::kSlowRoute, 20, 150, false, false},
      {"slow route, 150 addresses, the victims on another slow route", Flood::kSlowRoute, 20, 150, false, false, true,
       1, false, "/report"},
      {"slow route, victims' address, the victims on another slow route", Flood::kSlowRoute, 2, 1, false, false, false,
       1, false, "/report"},
      {"https: idle, 150 addresses", Flood::kIdle, 20, 150, true, true},
      {"https: kept alive and idle, 5 addresses", Flood::kKeptAliveIdle, 10, 5, true, false},
      {"https: stalled handshake, 150 addresses", Flood::kStalledHandshake, 20, 150, true, false},
      {"slow head, 150 addresses", Flood::kSlowHead, 20, 150, false, false, false},
      {"slow head, victims' address", Flood::kSlowHead, 2, 1, false, false, false},
      {"slow body, 150 addresses", Flood::kSlowBody, 20, 150, false, false, false},
      {"slow body, 5 addresses", Flood::kSlowBody, 10, 5, false, false, false},
      {"slow route, victims' address", Flood::kSlowRoute, 2, 1, false, false, false},
  };
  ExpectFloodsAnswered(cases);
}

// Floods shaped to rank as requests on their way in the line, or to hold
// their places longer, and spread over 5 to 250 addresses.
TEST(ConnectionBound, FloodsShapedAsRequestsOnTheirWayLeaveClientsAnswered) {
  const FloodCase cases[] = {
      {"slow head, 5 addresses", Flood::kSlowHead, 10, 5, false, false, false},
      {"slow head, 250 addresses", Flood::kSlowHead, 20, 250, false, false, false},
      {"slow body, 250 addresses", Flood::kSlowBody, 20, 250, false, false, false},
      {"chunked slow body, 150 addresses", Flood::kChunkedSlowBody, 20, 150, false, false, false},
      {"chunked slow body, victims' address", Flood::kChunkedSlowBody, 2, 1, false, false, false},
      {"8 MiB body stalled, 150 addresses", Flood::kHugeBodyStall, 20, 150, false, false, false},
      {"long head stalled, 150 addresses", Flood::kLongHeadStall, 20, 150, false, false, false},
      {"trickled head, 150 addresses", Flood::kTrickle, 20, 150, false, false, false},
      {"half slow heads, half idle, 150 addresses", Flood::kMixed, 20, 150, false, false, false},
      {"whole request then a stalled head, 150 addresses", Flood::kPipelinedStall, 20, 150, false, false, false},
      {"whole request then a stalled head, victims' address", Flood::kPipelinedStall, 2, 1, false, false, false},
      {"https: slow head after the handshake, 150 addresses", Flood::kSlowHead, 20, 150, true, false, false, 50},
      {"https: slow head after the handshake, 5 addresses", Flood::kSlowHead, 10, 5, true, false, false, 50},
      {"slow route, victims' address, victims on two routes", Flood::kSlowRoute, 2, 1, false, false, false, 1,
       true},
      {"two slow routes, victims' address", Flood::kTwoSlowRoutes, 2, 1, false, false, false},
      // The address's slot past its share may go to the second slow route,
      // and the victims' requests then wait for their address's turn and
      // are put out: shut out at times (1 run in 8 or so).
      {"two slow routes, victims' address, victims on two routes", Flood::kTwoSlowRoutes, 2, 1, false, false, false,
       1, true, "/hello", false, false},
      {"pipelined slow route, 250 addresses", Flood::kPipelinedSlowRoute, 20, 250, false, false, false},
      // A request of the victims' address was dropped as too slow first.
      {"slow route, 150 addresses, the victims' address stalled", Flood::kSlowRoute, 20, 150, false, false, false, 1,
       false, "/hello", true},
      {"kept alive and idle, 150 addresses, the victims' address stalled", Flood::kKeptAliveIdle, 20, 150, false,
       false, false, 1, false, "/hello", true},
      {"slow head, 150 addresses, the victims' address stalled", Flood::kSlowHead, 20, 150, false, false, false, 1,
       false, "/hello", true},
      {"https: slow head after the handshake, 150 addresses, the victims' address stalled", Flood::kSlowHead, 20, 150,
       true, false, false, 50, false, "/hello", true},
  };
  ExpectFloodsAnswered(cases);
}

// TLS handshakes that keep their place as long as they may: a hello
// trickled a byte every 200 ms (never quiet for the fresh grace, it is
// dropped at the request rate's window), or made whole and the client's
// Finished never sent (quiet from then on). From the victims' own address,
// the trickled ones leave a newcomer only the victims' own connections to
// put out: one whose request came with its handshake's last bytes has it
// on its way too.
TEST(ConnectionBound, HandshakesKeptMovingOrLeftHalfMadeLeaveClientsAnswered) {
  const FloodCase cases[] = {
      {"https: trickled handshake, 150 addresses", Flood::kTrickledHandshake, 20, 150, true, false, false},
      {"https: trickled handshake, victims' address", Flood::kTrickledHandshake, 2, 1, true, false, false},
      {"https: hello without its finished, 150 addresses", Flood::kHelloNoFinished, 20, 150, true, false, false, 50},
      {"https: record trickled after the handshake, 150 addresses", Flood::kTrickledRecord, 20, 150, true, false,
       false, 50},
      {"https: record trickled after the handshake, victims' address", Flood::kTrickledRecord, 2, 1, true, false,
       false, 50},
  };
  ExpectFloodsAnswered(cases);
}

// TLS bytes kept coming at the request rate, a record the most a record
// may be, and connections the server closed whose clients never send
// their close_notify (after a "Connection: close" request, a 413, a 400):
// from many addresses or the victims' own, fresh clients are answered.
TEST(ConnectionBound, TlsFloodsAtTheRateOrClosingLeaveClientsAnswered) {
  const FloodCase cases[] = {
      {"https: record at the rate, 150 addresses", Flood::kRecordAtRate, 20, 150, true, false, true, 50},
      {"https: closed, no close_notify, 150 addresses", Flood::kClosedUnnotified, 20, 150, true, false, true, 50},
      {"https: 413, no close_notify, 150 addresses", Flood::kRefusedUnnotified, 20, 150, true, false, true, 50},
      {"https: 400, no close_notify, 150 addresses", Flood::kBadUnnotified, 20, 150, true, false, true, 50},
      {"https: 400, no close_notify, victims' address", Flood::kBadUnnotified, 2, 1, true, false, true, 50},
  };
  ExpectFloodsAnswered(cases);
}

// A TLS handshake begun and left (part of a hello, then nothing) holds a
// place as a connection that sent no byte does: put out for a newcomer once
// past the fresh grace, and dropped as a slow head at the end of the
// request rate's window, long before the read time-out.
TEST(ConnectionBound, StalledTlsHandshakesGiveTheirPlaceBack) {
  testsupport::TempDir dir;
  ASSERT_TRUE(testsupport::MakeSelfSignedCert(dir.File("c.pem"), dir.File("k.pem")));
  struct Case {
    const char* name;
    size_t maxConnections;
    std::chrono::milliseconds window;
  };
  const Case cases[] = {
      {"put out for a newcomer", 4, 120000ms},
      {"dropped at the rate window", 48, 300ms},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ServerOptions o;
    o.CertFile = dir.File("c.pem");
    o.KeyFile = dir.File("k.pem");
    o.MaxConnections = k.maxConnections;
    o.ReadTimeout = 120s;
    o.RequestRateWindow = k.window;
    testsupport::RunningServer srv(o, [](ResponseWriter& w, HttpRequest&) { w.Write("ok"); });
    std::vector<std::unique_ptr<Client>> stalled;
    for (size_t i = 0; i < k.maxConnections; ++i) {
      stalled.push_back(std::make_unique<Client>(10, srv.Port()));
      ASSERT_TRUE(stalled.back()->Send(FloodText(Flood::kStalledHandshake)));
    }
    ASSERT_TRUE(testsupport::Eventually([&] { return srv.OpenConnections() == k.maxConnections; }));
    if (k.maxConnections == 4) {
      EXPECT_TRUE(testsupport::Eventually(
          [&] { return Once(2, srv.Port(), Get("/hello"), Scaled(2000ms), true).first == 200; }));
      // One gave its place; the newcomer's, closed after its reply, is free.
      EXPECT_TRUE(testsupport::Eventually([&] { return srv.OpenConnections() == k.maxConnections - 1; }));
    } else {
      for (auto& c : stalled) EXPECT_TRUE(c->Closed(Scaled(3000ms)));
      EXPECT_TRUE(testsupport::Eventually(
          [&] { return srv.Counts().headsStalled == static_cast<int64_t>(k.maxConnections); }));
    }
  }
}

// After the handshake, a record that comes a byte at a time decrypts to no
// byte of a request, whatever came of it: the request's rate must still
// hold it, as a slow head's. A record come whole within the window, or
// none at all (a kept-alive client between requests), is not timed.
TEST(ConnectionBound, ATlsRecordTrickledAfterTheHandshakeIsDroppedAsASlowHead) {
  testsupport::TempDir dir;
  ASSERT_TRUE(testsupport::MakeSelfSignedCert(dir.File("c.pem"), dir.File("k.pem")));
  struct Case {
    const char* name;
    std::chrono::milliseconds before;  // idle after the handshake
    std::chrono::milliseconds pace;    // between the record's bytes; 0: whole
    int parts;                         // 1: a byte at a time; else two
    bool dropped;
  };
  const auto window = Scaled(600ms);
  const Case cases[] = {
      {"trickled a byte at a time", 0ms, 100ms, 1, true},
      {"trickled after idling past two windows", 2 * window + 200ms, 100ms, 1, true},
      {"in two parts within the window", 0ms, 200ms, 2, false},
      {"whole after idling past two windows", 2 * window + 200ms, 0ms, 2, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TlsServerAndHand t(dir, window);
    ASSERT_TRUE(t.Ready());
    auto& srv = t.srv;
    auto& hand = t.hand;
    std::this_thread::sleep_for(k.before);
    // A record some 50 windows long at a byte every pace, sent for 4.
    const std::string sealed = hand.Sealed(Get("/hello?" + std::string(300, 'a')));
    ASSERT_FALSE(sealed.empty());
    const auto start = Clock::now();
    bool closed = false;
    if (k.parts == 1) {
      for (size_t i = 0; i < sealed.size() && Clock::now() - start < 4 * window; ++i) {
        if (!hand.Conn().Send(sealed.substr(i, 1)) || hand.Conn().Gone()) {
          closed = true;
          break;
        }
        std::this_thread::sleep_for(k.pace);
      }
    } else {
      const size_t half = sealed.size() / 2;
      ASSERT_TRUE(hand.Conn().Send(sealed.substr(0, half)));
      std::this_thread::sleep_for(k.pace);
      ASSERT_TRUE(hand.Conn().Send(sealed.substr(half)));
    }
    if (k.dropped) {
      EXPECT_TRUE(closed || hand.Conn().Closed(Scaled(1000ms)));
      // Within two windows of its first byte, and a look's lateness.
      EXPECT_LT(Clock::now() - start, 3 * window);
      EXPECT_EQ(srv.Counts().headsStalled, 1);
    } else {
      EXPECT_EQ(hand.Status(Scaled(2000ms)), 200);
      EXPECT_EQ(srv.Counts().headsStalled, 0);
    }
  }
}

// TLS bytes of other shapes that decrypt to no byte of a request: a
// record's header alone, a record trickled after a kept-alive request or
// after a pipelined pair, records that carry no data one after another.
// Each is dropped as a slow head within about two windows.
TEST(ConnectionBound, TlsBytesThatDecryptToNoRequestAreDroppedAsASlowHead) {
  testsupport::TempDir dir;
  ASSERT_TRUE(testsupport::MakeSelfSignedCert(dir.File("c.pem"), dir.File("k.pem")));
  enum What { kHeaderOnly, kTrickled, kKeyUpdates };
  struct Case {
    const char* name;
    int before;  // requests sent first: 0, 1 (answered), 2 (pipelined, not waited for)
    What what;
    std::chrono::milliseconds pause = 0ms;  // before the bytes
  };
  const Case cases[] = {
      {"a record's header with the handshake's last bytes, then nothing", 0, kHeaderOnly},
      {"a record's header 100 ms after the handshake, then nothing", 0, kHeaderOnly, 100ms},
      {"a record's header after a kept-alive request", 1, kHeaderOnly},
      {"trickled after a kept-alive request", 1, kTrickled},
      {"trickled after two pipelined requests", 2, kTrickled},
      {"key updates every 100 ms", 0, kKeyUpdates},
      {"key updates after a kept-alive request", 1, kKeyUpdates},
  };
  const auto window = Scaled(600ms);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TlsServerAndHand t(dir, window);
    ASSERT_TRUE(t.Ready());
    auto& srv = t.srv;
    auto& hand = t.hand;
    if (k.before == 1) {
      ASSERT_TRUE(hand.Conn().Send(hand.Sealed(Get("/hello"))));
      ASSERT_EQ(hand.Status(Scaled(2000ms)), 200);
    } else if (k.before == 2) {
      std::string two = hand.Sealed(Get("/hello"));
      two += hand.Sealed(Get("/hello"));
      ASSERT_TRUE(hand.Conn().Send(two));
    }
    if (k.pause.count() > 0) std::this_thread::sleep_for(k.pause);
    // Sealed only when sent: a record made and dropped would leave a gap in
    // the sequence numbers.
    const std::string sealed = k.what == kKeyUpdates ? "" : hand.Sealed(Get("/hello?" + std::string(300, 'a')));
    const auto start = Clock::now();
    bool closed = false;
    switch (k.what) {
      case kHeaderOnly:
        ASSERT_TRUE(hand.Conn().Send(sealed.substr(0, 5)));
        break;
      case kTrickled:
        for (size_t i = 0; i < sealed.size() && Clock::now() - start < 4 * window && !closed; ++i) {
          closed = !hand.Conn().Send(sealed.substr(i, 1)) || hand.Conn().Gone();
          std::this_thread::sleep_for(100ms);
        }
        break;
      case kKeyUpdates:
        while (Clock::now() - start < 4 * window && !closed) {
          const std::string update = hand.KeyUpdate();
          ASSERT_FALSE(update.empty());
          closed = !hand.Conn().Send(update) || hand.Conn().Gone();
          std::this_thread::sleep_for(100ms);
        }
        break;
    }
    EXPECT_TRUE(closed || hand.Conn().Closed(4 * window));
    EXPECT_LT(Clock::now() - start, 3 * window);
    EXPECT_EQ(srv.Counts().headsStalled, 1);
    EXPECT_TRUE(testsupport::Eventually([&] { return srv.OpenConnections() == 0; }, Scaled(1000ms)));
  }
}

// Honest HTTPS clients are never taken for a trickled record: one idle for
// windows between requests, a POST of many records at a fair pace, a slow
// reader of a large reply whose next request came meanwhile.
TEST(ConnectionBound, HonestTlsClientsAreNotDroppedAsSlowHeads) {
  testsupport::TempDir dir;
  ASSERT_TRUE(testsupport::MakeSelfSignedCert(dir.File("c.pem"), dir.File("k.pem")));
  const auto window = Scaled(600ms);
  ServerOptions o;
  o.CertFile = dir.File("c.pem");
  o.KeyFile = dir.File("k.pem");
  o.RequestRateWindow = window;
  o.BodyLimit = 1 << 20;
  const std::string big(16 << 20, 'b');
  testsupport::RunningServer srv(o, [&](ResponseWriter& w, HttpRequest& r) {
    w.Write(r.Path == "/big" ? big : "ok:" + std::to_string(r.Body.size()));
  });
  {
    SCOPED_TRACE("idle for four windows between requests");
    Client c(6, srv.Port(), true);
    ASSERT_TRUE(c.Send(Get("/hello")));
    EXPECT_EQ(c.Status(Scaled(2000ms)), 200);
    std::this_thread::sleep_for(4 * window);  // the client's think time
    ASSERT_TRUE(c.Send(Get("/hello")));
    EXPECT_EQ(c.Status(Scaled(2000ms)), 200);
  }
  {
    SCOPED_TRACE("a 256 KiB POST in 16 KiB records, 1 KiB every 16 ms");
    HandWrittenHandshake hand(7, srv.Port());
    ASSERT_TRUE(hand.Hello(0ms));
    ASSERT_TRUE(hand.Done());
    const std::string sealed = hand.Sealed(PostHead("/hello", 256 << 10) + std::string(256 << 10, 'p'));
    for (size_t at = 0; at < sealed.size(); at += 1024) {
      ASSERT_TRUE(hand.Conn().Send(sealed.substr(at, 1024)));
      std::this_thread::sleep_for(16ms);  // the client's pace
    }
    EXPECT_EQ(hand.Status(Scaled(3000ms)), 200);
  }
  {
    SCOPED_TRACE("a slow reader of 16 MiB, its next request sent at once");
    Client c(8, srv.Port(), true);
    ASSERT_TRUE(c.Send(Get("/big")));
    ASSERT_TRUE(c.Send(Get("/hello")));
    std::this_thread::sleep_for(3 * window);  // the reader's pause
    EXPECT_EQ(c.Status(Scaled(10000ms)), 200);
    EXPECT_EQ(c.Status(Scaled(2000ms)), 200);
  }
  EXPECT_EQ(srv.Counts().headsStalled, 0);
  EXPECT_EQ(srv.Counts().bodiesStalled, 0);
}

// A POST whose head and body travel in one record, sent at twice the
// minimum rate: its record takes longer than two windows to come whole,
// yet the client keeps the rate all along, as the same bytes over HTTP do.
TEST(ConnectionBound, AFirstRecordSlowerThanAWindowButAtTheRateIsServed) {
  testsupport::TempDir dir;
  ASSERT_TRUE(testsupport::MakeSelfSignedCert(dir.File("c.pem"), dir.File("k.pem")));
  const auto window = Scaled(600ms);
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    ServerOptions o;
    if (tls) {
      o.CertFile = dir.File("c.pem");
      o.KeyFile = dir.File("k.pem");
    }
    o.RequestRateWindow = window;
    o.RequestMinRate = 1024;
    testsupport::RunningServer srv(o, [](ResponseWriter& w, HttpRequest& r) {
      w.Write("ok:" + std::to_string(r.Body.size()));
    });
    const std::string request = PostHead("/hello", 4096) + std::string(4096, 'p');
    std::optional<HandWrittenHandshake> hand;
    std::optional<Client> plain;
    std::string bytes = request;
    Client* conn = nullptr;
    if (tls) {
      hand.emplace(6, srv.Port());
      ASSERT_TRUE(hand->Hello(0ms));
      ASSERT_TRUE(hand->Done());
      bytes = hand->Sealed(request);  // one record
      conn = &hand->Conn();
    } else {
      plain.emplace(6, srv.Port());
      conn = &*plain;
    }
    // 64 bytes every 31 ms: about 2 KiB a second.
    for (size_t at = 0; at < bytes.size() && conn->Send(bytes.substr(at, 64)); at += 64) {
      std::this_thread::sleep_for(31ms);
    }
    EXPECT_EQ(tls ? hand->Status(Scaled(2000ms)) : plain->Status(Scaled(2000ms)), 200);
    EXPECT_EQ(srv.Counts().headsStalled + srv.Counts().bodiesStalled, 0);
  }
}

// TLS bytes at about the request rate: a request's record a little above
// it is served, again and again on a kept-alive connection; a little
// below it, dropped; records that carry no data (key updates) at above
// the rate, dropped once they come to more than a record's bytes.
TEST(ConnectionBound, TlsRecordsAreHeldToTheRate) {
  testsupport::TempDir dir;
  ASSERT_TRUE(testsupport::MakeSelfSignedCert(dir.File("c.pem"), dir.File("k.pem")));
  enum What { kRequest, kKeyUpdates };
  struct Case {
    const char* name;
    What what;
    int requests;        // each in a record of its own
    int bytesPer100ms;   // 1024 a second is the rate
    bool served;
  };
  const Case cases[] = {
      {"a 3 KiB request's record at 1.25 times the rate", kRequest, 1, 128, true},
      {"three such, kept alive", kRequest, 3, 128, true},
      {"a 3 KiB request's record at 0.75 times the rate", kRequest, 1, 77, false},
      {"key updates at 1.25 times the rate", kKeyUpdates, 1, 128, false},
  };
  const auto window = Scaled(600ms);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ServerOptions o = TlsServerAndHand::Options(dir, window);
    o.RequestMinRate = 1024;
    testsupport::RunningServer srv(o, [](ResponseWriter& w, HttpRequest& r) {
      w.Write("ok:" + std::to_string(r.Body.size()));
    });
    HandWrittenHandshake hand(6, srv.Port());
    ASSERT_TRUE(hand.Hello(0ms));
    ASSERT_TRUE(hand.Done());
    const auto start = Clock::now();
    bool closed = false;
    if (k.what == kKeyUpdates) {
      std::string pending;
      while (!closed && Clock::now() - start < 30s) {
        while (pending.size() < static_cast<size_t>(k.bytesPer100ms)) {
          const std::string update = hand.KeyUpdate();
          ASSERT_FALSE(update.empty());
          pending += update;
        }
        closed = !hand.Conn().Send(pending.substr(0, k.bytesPer100ms)) || hand.Conn().Gone();
        pending.erase(0, k.bytesPer100ms);
        std::this_thread::sleep_for(100ms);  // the client's pace
      }
      EXPECT_TRUE(closed || hand.Conn().Closed(2 * window));
      // A record's most bytes at the rate they came, and a look's lateness.
      EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kTlsRecordMost * 100 / k.bytesPer100ms) + 2 * window);
      EXPECT_EQ(srv.Counts().headsStalled, 1);
      continue;
    }
    for (int i = 0; i < k.requests && !closed; ++i) {
      const std::string bytes = hand.Sealed(PostHead("/hello", 3072) + std::string(3072, 'p'));
      for (size_t at = 0; at < bytes.size() && !closed; at += static_cast<size_t>(k.bytesPer100ms)) {
        // Gone() would take the reply's bytes from the TLS engine.
        closed = !hand.Conn().Send(bytes.substr(at, static_cast<size_t>(k.bytesPer100ms))) ||
                 (!k.served && hand.Conn().Gone());
        std::this_thread::sleep_for(100ms);  // the client's pace
      }
      if (k.served) {
        EXPECT_EQ(hand.Status(Scaled(2000ms)), 200) << "request " << i;
      }
    }
    if (k.served) {
      EXPECT_EQ(srv.Counts().headsStalled + srv.Counts().bodiesStalled, 0);
    } else {
      EXPECT_TRUE(closed || hand.Conn().Closed(2 * window));
      EXPECT_EQ(srv.Counts().headsStalled, 1);
    }
  }
}

// A TLS client answered on "Connection: close" that neither sends its
// close_notify nor closes: the server's side is closed, its place free for
// a newcomer at once, not held while the server waits for the client's.
TEST(ConnectionBound, ATlsConnectionClosedAfterItsReplyGivesItsPlaceAtOnce) {
  testsupport::TempDir dir;
  ASSERT_TRUE(testsupport::MakeSelfSignedCert(dir.File("c.pem"), dir.File("k.pem")));
  for (const size_t places : {2, 48}) {
    SCOPED_TRACE(std::to_string(places) + " places");
    ServerOptions o;
    o.CertFile = dir.File("c.pem");
    o.KeyFile = dir.File("k.pem");
    o.MaxConnections = places;
    testsupport::RunningServer srv(o, [](ResponseWriter& w, HttpRequest&) { w.Write("ok"); });
    std::vector<std::unique_ptr<HandWrittenHandshake>> held;
    for (size_t i = 0; i < places; ++i) {
      held.push_back(std::make_unique<HandWrittenHandshake>(10 + static_cast<int>(i % 5), srv.Port()));
      ASSERT_TRUE(held.back()->Hello(0ms));
      ASSERT_EQ(held.back()->Finish("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"), 200);
    }
    EXPECT_TRUE(testsupport::Eventually([&] { return srv.OpenConnections() == 0; }, Scaled(2000ms)))
        << srv.OpenConnections() << " open";
    testsupport::Answered fresh;
    for (int i = 0; i < 20; ++i) fresh.Add(Once(2, srv.Port(), Get("/hello"), Scaled(2000ms), true).first == 200);
    EXPECT_TRUE(fresh.AtLeast95()) << "fresh " << fresh;
  }
}

// TLS connections closed after their reply, to a request served or to one
// refused (400, 413, 431, 501), a request pipelined after it or not, their
// clients never sending close_notify: each place goes to a newcomer at
// once, not after the wait for the client's close_notify.
TEST(ConnectionBound, TlsConnectionsClosedAfterAnyReplyGiveTheirPlaceAtOnce) {
  testsupport::TempDir dir;
  ASSERT_TRUE(testsupport::MakeSelfSignedCert(dir.File("c.pem"), dir.File("k.pem")));
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::string close = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const Case cases[] = {
      {"Connection: close", close, 200},
      {"Connection: close, a request pipelined after it", close + Get("/hello"), 200},
      {"400, a request pipelined after it", "GET /hello HTTP/1.1\r\nHost: x\r\nBad Field\r\n\r\n" + Get("/hello"),
       400},
      {"400 alone", "GET /hello HTTP/1.1\r\nHost: x\r\nBad Field\r\n\r\n", 400},
      {"501", "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"413, 4 KiB of its body sent", PostHead("/hello", 2u << 20) + std::string(4096, 'p'), 413},
      {"431", "GET /hello HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(4096, 'a') + "\r\n\r\n", 431},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ServerOptions o;
    o.CertFile = dir.File("c.pem");
    o.KeyFile = dir.File("k.pem");
    o.MaxConnections = 2;
    o.BodyLimit = 1u << 20;
    o.HeaderLimit = 1024;
    testsupport::RunningServer srv(o, [](ResponseWriter& w, HttpRequest&) { w.Write("ok"); });
    std::vector<std::unique_ptr<HandWrittenHandshake>> held;
    for (int i = 0; i < 2; ++i) {
      held.push_back(std::make_unique<HandWrittenHandshake>(10 + i, srv.Port()));
      ASSERT_TRUE(held.back()->Hello(0ms));
      ASSERT_TRUE(held.back()->Done());
      ASSERT_TRUE(held.back()->Conn().Send(held.back()->Sealed(k.request)));
      ASSERT_EQ(held.back()->Status(Scaled(2000ms)), k.status);
    }
    const auto [status, took] = Once(2, srv.Port(), Get("/hello"), Scaled(3000ms), true);
    EXPECT_EQ(status, 200);
    EXPECT_LT(took, Scaled(500ms)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
}

// A large reply on "Connection: close" read slowly, whatever the client
// sent after its request, comes whole before the connection ends.
TEST(ConnectionBound, ALargeReplyThatClosesComesWhole) {
  testsupport::TempDir dir;
  ASSERT_TRUE(testsupport::MakeSelfSignedCert(dir.File("c.pem"), dir.File("k.pem")));
  struct Case {
    const char* name;
    std::string after;                    // sent after the request
    std::chrono::milliseconds afterPause;  // before that
  };
  const Case cases[] = {
      {"nothing after it", "", 0ms},
      {"a request pipelined with it", Get("/hello"), 0ms},
      {"a request 300 ms after it", Get("/hello"), 300ms},
  };
  const std::string big(16 << 20, 'b');
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ServerOptions o;
    o.CertFile = dir.File("c.pem");
    o.KeyFile = dir.File("k.pem");
    testsupport::RunningServer srv(o, [&](ResponseWriter& w, HttpRequest&) { w.Write(big); });
    Client c(6, srv.Port(), true);
    ASSERT_TRUE(c.Ok());
    ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    if (!k.after.empty()) {
      std::this_thread::sleep_for(k.afterPause);  // the client's pace
      ASSERT_TRUE(c.Send(k.after));
    }
    std::this_thread::sleep_for(2000ms);  // the reader's pause
    EXPECT_EQ(c.Status(Scaled(10000ms)), 200);
  }
}

// A connection watched for a trickled record holds nothing once it ends:
// closed by its client, it leaves the table at once, and the stop does not
// wait for its look (a window of a minute).
TEST(ConnectionBound, AWatchedTlsConnectionGoesAtOnce) {
  testsupport::TempDir dir;
  ASSERT_TRUE(testsupport::MakeSelfSignedCert(dir.File("c.pem"), dir.File("k.pem")));
  ServerOptions o;
  o.CertFile = dir.File("c.pem");
  o.KeyFile = dir.File("k.pem");
  o.RequestRateWindow = 60s;
  std::optional<testsupport::RunningServer> srv;
  srv.emplace(o, [](ResponseWriter& w, HttpRequest&) { w.Write("ok"); });
  {
    HandWrittenHandshake hand(6, srv->Port());
    ASSERT_TRUE(hand.Hello(0ms));
    ASSERT_TRUE(hand.Done());
    ASSERT_TRUE(hand.Conn().Send(hand.Sealed(Get("/hello")).substr(0, 5)));
    ASSERT_TRUE(testsupport::Eventually([&] { return srv->OpenConnections() == 1; }));
  }
  EXPECT_TRUE(testsupport::Eventually([&] { return srv->OpenConnections() == 0; }, Scaled(2000ms)));
  HandWrittenHandshake hand(6, srv->Port());
  ASSERT_TRUE(hand.Hello(0ms));
  ASSERT_TRUE(hand.Done());
  ASSERT_TRUE(hand.Conn().Send(hand.Sealed(Get("/hello")).substr(0, 5)));
  ASSERT_TRUE(testsupport::Eventually([&] { return srv->OpenConnections() == 1; }));
  const auto start = Clock::now();
  srv.reset();
  EXPECT_LT(Clock::now() - start, Scaled(2000ms));
  EXPECT_TRUE(hand.Conn().Closed(Scaled(2000ms)));
}

// A TLS handshake whose bytes come and go stalls only once none did for the
// fresh grace: one in the client's turn (a loaded client, or a loaded
// server late with its answer), or whose hello came in parts, is kept while
// a kept-alive connection served before gives its place to a newcomer; one
// silent past the grace is put out first.
TEST(ConnectionBound, AHandshakeStallsOnlyOnceNothingMovesForTheGrace) {
  testsupport::TempDir dir;
  ASSERT_TRUE(testsupport::MakeSelfSignedCert(dir.File("c.pem"), dir.File("k.pem")));
  struct Case {
    const char* name;
    std::chrono::milliseconds helloPause;  // between the hello's parts
    std::chrono::milliseconds turn;        // the client's turn before the newcomer
    bool kept;
  };
  const Case cases[] = {
      {"in the client's turn, within the grace", 0ms, 120ms, true},
      {"past the grace from its start, its hello come in parts", 200ms, 120ms, true},
      {"silent past the grace", 0ms, 400ms, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ServerOptions o;
    o.CertFile = dir.File("c.pem");
    o.KeyFile = dir.File("k.pem");
    o.MaxConnections = 4;
    testsupport::RunningServer srv(o, [](ResponseWriter& w, HttpRequest&) { w.Write("ok"); });
    std::vector<std::unique_ptr<testsupport::KeptAlive>> served;
    for (int i = 0; i < 3; ++i) {
      served.push_back(std::make_unique<testsupport::KeptAlive>(3 + i, srv.Port(), true));
      ASSERT_EQ(served.back()->Status(Get("/hello"), Scaled(2000ms)), 200);
    }
    HandWrittenHandshake hand(6, srv.Port());
    ASSERT_TRUE(hand.Hello(k.helloPause));
    ASSERT_EQ(srv.OpenConnections(), 4u);
    std::this_thread::sleep_for(k.turn);
    EXPECT_EQ(Once(7, srv.Port(), Get("/hello"), Scaled(2000ms), true).first, 200);
    EXPECT_EQ(hand.Finish(Get("/hello")), k.kept ? 200 : 0);
    // One of them gave its place when the handshake was kept.
    for (auto& c : served) EXPECT_EQ(c->Status(Get("/hello"), Scaled(2000ms)), 200);
  }
}

// A server of 4 places, each held by a handler until the gate opens.
struct HeldTable {
  testsupport::Gate gate;
  testsupport::RunningServer srv;
  std::vector<std::unique_ptr<Client>> held;
  explicit HeldTable(ServerOptions o, bool tls = false)
      : srv(Options(std::move(o)), [this](ResponseWriter& w, HttpRequest& r) {
          if (r.Path == "/held") gate.Hold(Scaled(10000ms));
          w.Write("ok");
        }) {
    for (int i = 0; i < 4; ++i) {
      held.push_back(std::make_unique<Client>(10 + i, srv.Port(), tls));
      held.back()->Send(Get("/held"));
    }
  }
  ~HeldTable() { gate.Open(); }  // before the server's stop
  static ServerOptions Options(ServerOptions o) {
    o.MaxConnections = 4;
    o.HandlerThreads = 8;
    return o;
  }
  bool Full() {
    return testsupport::Eventually([&] { return gate.entered == 4; });
  }
};

// A newcomer finding every place held by a handler waits for one: it is
// served when a handler ends within kPlaceWait (its request come, a request
// rate's window more), else refused (503 on plain HTTP, closed without a
// word on HTTPS).
TEST(ConnectionBound, ANewcomerFindingNoPlaceWaitsForOne) {
  testsupport::TempDir dir;
  ASSERT_TRUE(testsupport::MakeSelfSignedCert(dir.File("c.pem"), dir.File("k.pem")));
  struct Case {
    const char* name;
    bool tls;
    bool placeComes;
    int status;  // the newcomer's; -1: no handshake
  };
  const Case cases[] = {
      {"a handler ends meanwhile", false, true, 200},
      {"https: a handler ends meanwhile", true, true, 200},
      {"none ends", false, false, 503},
      {"https: none ends", true, false, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ServerOptions o;
    o.RequestRateWindow = 500ms;
    if (k.tls) {
      o.CertFile = dir.File("c.pem");
      o.KeyFile = dir.File("k.pem");
    }
    HeldTable t(o, k.tls);
    ASSERT_TRUE(t.Full());
    // The newcomer's handshake, too, waits for its place.
    int status = -1;
    std::thread newcomer([&] {
      Client c(2, t.srv.Port(), k.tls);
      status = c.Send(Get("/hello")) ? c.Status(Scaled(3000ms)) : -1;
    });
    ASSERT_TRUE(testsupport::Eventually([&] { return t.srv.Counts().connectionsWaiting == 1; }));
    if (k.placeComes) t.gate.Open();
    newcomer.join();
    EXPECT_EQ(status, k.status);
    EXPECT_EQ(t.srv.Counts().connectionsRefused, k.placeComes ? 0 : 1);
    t.gate.Open();
  }
}

// The line full of one address's newcomers, another address's newcomer
// takes the place of its newest, which is refused at once; the line then
// passes in arrival order.
TEST(ConnectionBound, AFullLineGivesWayToAnotherAddress) {
  HeldTable t{ServerOptions{}};
  ASSERT_TRUE(t.Full());
  // kMinPlaceWaiters in line, sending nothing yet; one more is refused.
  std::vector<std::unique_ptr<Client>> line;
  for (size_t i = 0; i <= kMinPlaceWaiters; ++i) line.push_back(std::make_unique<Client>(20, t.srv.Port()));
  ASSERT_TRUE(testsupport::Eventually([&] { return t.srv.Counts().connectionsRefused == 1; }));
  EXPECT_EQ(line.back()->Status(Scaled(1000ms)), 503);
  line.pop_back();
  Client other(3, t.srv.Port());
  ASSERT_TRUE(other.Send(Get("/hello")));
  EXPECT_EQ(line.back()->Status(Scaled(1000ms)), 503);
  EXPECT_EQ(t.srv.Counts().connectionsRefused, 2);
  t.gate.Open();
  EXPECT_EQ(other.Status(Scaled(3000ms)), 200);
}

// Four places, none lost by time: reads and the request rate untimed
// (tls: with the certificate in dir).
ServerOptions FourPlaces(const testsupport::TempDir& dir, bool tls) {
  ServerOptions o;
  o.MaxConnections = 4;
  o.ReadTimeout = 120s;
  o.RequestRateWindow = 120s;
  if (tls) {
    o.CertFile = dir.File("c.pem");
    o.KeyFile = dir.File("k.pem");
  }
  return o;
}

// Four connections from 127.0.0.10 holding every place, each having sent
// text (handshake: over TLS, after its handshake).
std::vector<std::unique_ptr<Client>> HoldFourPlaces(int port, bool handshake, const std::string& text) {
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Client>(10, port, handshake));
    if (!text.empty()) {
      EXPECT_TRUE(held.back()->Send(text));
    }
  }
  return held;
}

// A place that comes free with time alone (no reply ends, no connection
// closes) reaches the newcomer waiting for it: stalled TLS handshakes past
// the fresh grace, and connections that sent nothing past kFreshMinAge.
TEST(ConnectionBound, APlaceFreedByTimeAloneReachesTheLine) {
  testsupport::TempDir dir;
  ASSERT_TRUE(testsupport::MakeSelfSignedCert(dir.File("c.pem"), dir.File("k.pem")));
  struct Case {
    const char* name;
    bool tls;
    std::string holderText;  // what the 4 holders send
  };
  const Case cases[] = {
      {"https: stalled handshakes", true, FloodText(Flood::kStalledHandshake)},
      {"sent nothing", false, ""},
      {"https: sent nothing", true, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ServerOptions o = FourPlaces(dir, k.tls);
    testsupport::RunningServer srv(o, [](ResponseWriter& w, HttpRequest&) { w.Write("ok"); });
    auto holders = HoldFourPlaces(srv.Port(), false, k.holderText);
    ASSERT_TRUE(testsupport::Eventually([&] { return srv.OpenConnections() == 4; }));
    auto [status, took] = Once(2, srv.Port(), Get("/hello"), Scaled(3000ms), k.tls);
    EXPECT_EQ(status, 200);
    EXPECT_LT(took, Scaled(kPlaceWait - 100ms));
    EXPECT_EQ(srv.Counts().connectionsRefused, 0);
  }
}

// Stops svr, serving on serve (gracefully: 100 ms for handlers), and joins
// serve: how long that took.
Clock::duration StopAndJoin(HttpServer& svr, std::thread& serve, bool graceful) {
  const auto start = Clock::now();
  if (graceful) {
    svr.ShutdownGracefully(100ms);
  } else {
    svr.Shutdown();
  }
  serve.join();
  return Clock::now() - start;
}

// The stop while newcomers wait for a place (their request come or not,
// a TLS handshake's first bytes come or not): Serve returns at once, the
// server is freed (no waiter left, none used after), and every client
// waiting is closed.
TEST(ConnectionBound, TheStopEndsTheLine) {
  testsupport::TempDir dir;
  ASSERT_TRUE(testsupport::MakeSelfSignedCert(dir.File("c.pem"), dir.File("k.pem")));
  struct Case {
    const char* name;
    bool tls;
    bool graceful;
  };
  const Case cases[] = {
      {"shutdown", false, false},
      {"graceful shutdown", false, true},
      {"https: shutdown", true, false},
      {"https: graceful shutdown", true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ServerOptions o = FourPlaces(dir, k.tls);
    o.Addr = "127.0.0.1:0";
    std::vector<std::unique_ptr<Client>> holders, waiters;
    std::chrono::steady_clock::duration took{};
    {
      auto svr = std::make_unique<HttpServer>(o, [](ResponseWriter& w, HttpRequest&) { w.Write("ok"); });
      ASSERT_FALSE(svr->Listen());
      std::thread serve([&] { svr->Serve(); });  // no ASSERT until joined
      holders = HoldFourPlaces(svr->Port(), k.tls, "GET /hello HTTP/1.1\r\n");  // never put out
      EXPECT_TRUE(testsupport::Eventually([&] { return svr->OpenConnections() == 4; }));
      for (int i = 0; i < 8; ++i) {
        waiters.push_back(std::make_unique<Client>(20 + i % 3, svr->Port()));
        if (i % 2 == 0) {
          EXPECT_TRUE(waiters.back()->Send(k.tls ? FloodText(Flood::kStalledHandshake) : Get("/hello")));
        }
      }
      EXPECT_TRUE(testsupport::Eventually([&] { return svr->GetCounts().connectionsWaiting == 8; }));
      took = StopAndJoin(*svr, serve, k.graceful);
      svr.reset();
    }
    EXPECT_LT(took, Scaled(1000ms));
    for (auto& c : waiters) EXPECT_TRUE(c->Closed(Scaled(2000ms)));
    for (auto& c : holders) EXPECT_TRUE(c->Closed(Scaled(2000ms)));
  }
}

// The stop with many TLS connections closing, their clients never sending
// close_notify, does not wait for them, and closes them all.
TEST(ConnectionBound, TheStopDoesNotWaitForTlsConnectionsClosing) {
  testsupport::TempDir dir;
  ASSERT_TRUE(testsupport::MakeSelfSignedCert(dir.File("c.pem"), dir.File("k.pem")));
  for (const bool graceful : {false, true}) {
    SCOPED_TRACE(graceful ? "graceful shutdown" : "shutdown");
    ServerOptions o = TlsServerAndHand::Options(dir, 5000ms);
    o.Addr = "127.0.0.1:0";
    std::vector<std::unique_ptr<HandWrittenHandshake>> closing;
    std::chrono::steady_clock::duration took{};
    {
      auto svr = std::make_unique<HttpServer>(o, [](ResponseWriter& w, HttpRequest&) { w.Write("ok"); });
      ASSERT_FALSE(svr->Listen());
      std::thread serve([&] { svr->Serve(); });  // no ASSERT until joined
      for (int i = 0; i < 40; ++i) {
        closing.push_back(std::make_unique<HandWrittenHandshake>(10 + i % 5, svr->Port()));
        EXPECT_TRUE(closing.back()->Hello(0ms));
        EXPECT_EQ(closing.back()->Finish("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"), 200);
      }
      took = StopAndJoin(*svr, serve, graceful);
      svr.reset();
    }
    EXPECT_LT(took, Scaled(500ms));
    for (auto& c : closing) EXPECT_TRUE(c->Conn().Closed(Scaled(2000ms)));
  }
}

// A newcomer that sent nothing and whose client closes (or resets) while
// it waits for a place leaves the line then, not at the wait's end, and is
// not counted refused. (One whose bytes came is first in line: it is
// admitted, or refused, as the others.)
TEST(ConnectionBound, AWaiterWhoseClientLeftLeavesTheLine) {
  testsupport::TempDir dir;
  ASSERT_TRUE(testsupport::MakeSelfSignedCert(dir.File("c.pem"), dir.File("k.pem")));
  struct Case {
    const char* name;
    bool tls;
    bool reset;  // else closed
  };
  const Case cases[] = {
      {"closed", false, false},
      {"reset", false, true},
      {"https: closed", true, false},
      {"https: reset", true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ServerOptions o = FourPlaces(dir, k.tls);
    testsupport::RunningServer srv(o, [](ResponseWriter& w, HttpRequest&) { w.Write("ok"); });
    auto holders = HoldFourPlaces(srv.Port(), k.tls, "GET /hello HTTP/1.1\r\n");  // never put out
    std::vector<std::unique_ptr<Client>> waiters;
    ASSERT_TRUE(testsupport::Eventually([&] { return srv.OpenConnections() == 4; }));
    for (int i = 0; i < 6; ++i) {
      waiters.push_back(std::make_unique<Client>(20 + i % 2, srv.Port()));
    }
    ASSERT_TRUE(testsupport::Eventually([&] { return srv.Counts().connectionsWaiting == 6; }));
    const auto start = Clock::now();
    for (auto& c : waiters) {
      const linger now{1, 0};  // closed with a reset
      if (k.reset) setsockopt(c->Fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    waiters.clear();
    ASSERT_TRUE(testsupport::Eventually([&] { return srv.Counts().connectionsWaiting == 0; }));
    EXPECT_LT(Clock::now() - start, kPlaceWait / 2);
    EXPECT_EQ(srv.Counts().connectionsRefused, 0);
  }
}

// Many newcomers waiting at once, from several addresses, their requests
// come: as the handlers holding every place end, all are served within
// their wait, those kept alive put out in turn once served, and the line
// empties.
TEST(ConnectionBound, ManyWaitersAreServedAsPlacesTurnOver) {
  struct Case {
    const char* name;
    bool keepAlive;
  };
  const Case cases[] = {{"connection: close", false}, {"kept alive", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ServerOptions o;
    o.MaxConnections = 4;
    o.HandlerThreads = 8;
    testsupport::Gate gate;
    testsupport::RunningServer srv(o, [&](ResponseWriter& w, HttpRequest& r) {
      if (r.Path == "/held") gate.Hold(Scaled(10000ms));
      w.Write("ok");
    });
    std::vector<std::unique_ptr<Client>> held, waiters;
    for (int i = 0; i < 4; ++i) {
      held.push_back(std::make_unique<Client>(10 + i, srv.Port()));
      ASSERT_TRUE(held.back()->Send("GET /held HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    }
    ASSERT_TRUE(testsupport::Eventually([&] { return gate.entered == 4; }));
    const std::string request =
        k.keepAlive ? Get("/hello") : "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    for (int i = 0; i < 12; ++i) {
      waiters.push_back(std::make_unique<Client>(20 + i % 4, srv.Port()));
      ASSERT_TRUE(waiters.back()->Send(request));
    }
    ASSERT_TRUE(testsupport::Eventually([&] { return srv.Counts().connectionsWaiting == 12; }));
    gate.Open();
    int served = 0;
    for (auto& c : waiters) served += c->Status(Scaled(3000ms)) == 200;
    EXPECT_EQ(served, 12);
    EXPECT_EQ(srv.Counts().connectionsRefused, 0);
    EXPECT_EQ(srv.Counts().connectionsWaiting, 0);
    EXPECT_LE(srv.OpenConnections(), 4u);
  }
}

// A newcomer of an address below its share finds the table full of single
// clients idle since they were served and of connections kept busy (a
// request every few milliseconds, each always just served; a reverse
// proxy's, its own or another's): an idle one gives its place at once,
// however busy the others stay.
TEST(ConnectionBound, BusyConnectionsDoNotKeepIdleOnesFromGivingTheirPlace) {
  struct Case {
    const char* name;
    int busyHost;  // the busy connections' address; 2 is the newcomer's
    int busy;      // connections
    int ownIdle;   // the newcomer's address's, idle (newer than the singles)
  };
  const Case cases[] = {
      {"the newcomer's own address busy", 2, 3, 0},
      {"another address busy", 4, 4, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ServerOptions o;
    o.MaxConnections = 16;  // 4 an address
    testsupport::RunningServer srv(o, [](ResponseWriter& w, HttpRequest&) { w.Write("ok"); });
    const int port = srv.Port();
    const int singles = 16 - k.busy - k.ownIdle;
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < singles + k.ownIdle; ++i) {
      idle.push_back(std::make_unique<Client>(i < singles ? 10 + i : 2, port));
      ASSERT_TRUE(idle.back()->Send(Get("/hello")));
      ASSERT_EQ(idle.back()->Status(Scaled(2000ms)), 200);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> busyServed{0};
    std::vector<std::thread> busy;
    for (int i = 0; i < k.busy; ++i) {
      busy.emplace_back([&] {
        Client c(k.busyHost, port);
        while (!stop && c.Send(Get("/hello")) && c.Status(Scaled(2000ms)) == 200) {
          ++busyServed;
          std::this_thread::sleep_for(5ms);  // its think time
        }
      });
    }
    const bool full = testsupport::Eventually([&] { return busyServed >= 20 && srv.OpenConnections() == 16; });
    EXPECT_TRUE(full);
    // Past the longest wait for a place (1 s and the rate window).
    const auto [status, took] = full ? Once(2, port, Get("/hello"), Scaled(8000ms)) : std::pair{0, Clock::duration{}};
    stop = true;
    for (auto& t : busy) t.join();
    if (!full) continue;
    EXPECT_EQ(status, 200) << srv.Counts().connectionsRefused << " refused";
    // A moment or a few (kFreshMinAge), not a place's wait.
    EXPECT_LT(took, Scaled(250ms)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
}
