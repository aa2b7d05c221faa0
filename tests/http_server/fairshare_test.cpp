// No few clients shut the others out: the body budget, the handler slots
// and the connection bound under attack from some client addresses, while
// other clients' answers are counted; and a stop bounded whatever its
// handlers do. Real sockets: the server on 127.0.0.1, each client from a
// loopback address of its own (127.0.0.x).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "fairshare.h"
#include "httpserver.h"
#include "loopback_client.h"
#include "server_fixture.h"

using namespace PrjHttpUtils;
using namespace std::chrono_literals;
using testsupport::Client;
using testsupport::Gate;
using testsupport::Get;
using testsupport::Once;
using testsupport::PostHead;
using testsupport::Scaled;
using Clock = std::chrono::steady_clock;

// Heads that declare large bodies and send none hold nothing of the budget;
// bodies that arrive count against it and against their address's share;
// a body that stops coming is dropped after the body's time-out, not the
// read time-out; refusals are counted.
TEST(BodyBudget, CountedAsBytesArriveSharedFairlyAndStalledBodiesDropped) {
  constexpr size_t kLimit = 256u << 10;
  ServerOptions o;
  o.BodyLimit = kLimit;
  o.BodyBytesInFlight = 2 * kLimit;  // the share of one address: kLimit
  o.BodyIdleTimeout = Scaled(2000ms);
  testsupport::RunningServer srv(o, [](ResponseWriter& w, HttpRequest& r) { w.Write(std::to_string(r.Body.size())); });
  const int port = srv.Port();

  // The attacker (127.0.0.2): eight heads of the largest body, no byte of it.
  std::vector<std::unique_ptr<Client>> heads;
  for (int i = 0; i < 8; ++i) {
    heads.push_back(std::make_unique<Client>(2, port));
    ASSERT_TRUE(heads.back()->Send(PostHead("/in", kLimit))) << i;
  }
  // Other clients' posts all go through meanwhile.
  int answered = 0;
  for (int i = 0; i < 10; ++i) answered += Once(3, port, PostHead("/in", 64u << 10) + std::string(64u << 10, 'p'),
                                                Scaled(5000ms)).first == 200;
  EXPECT_EQ(answered, 10);
  EXPECT_TRUE(testsupport::Eventually([&] { return srv.BodyBytesHeld() == 0; })) << srv.BodyBytesHeld();

  // Bodies that arrive count; past its address's share a body is refused,
  // while another address still posts.
  ASSERT_TRUE(heads[0]->Send(std::string(kLimit / 2, 'a')));
  ASSERT_TRUE(heads[1]->Send(std::string(kLimit / 2, 'a')));
  ASSERT_TRUE(testsupport::Eventually([&] { return srv.BodyBytesHeld() == kLimit; })) << srv.BodyBytesHeld();
  ASSERT_TRUE(heads[2]->Send(std::string(1024, 'a')));
  EXPECT_EQ(heads[2]->Status(Scaled(5000ms)), 503);
  EXPECT_EQ(Once(4, port, PostHead("/in", kLimit / 2) + std::string(kLimit / 2, 'q'), Scaled(5000ms)).first, 200);

  // Bodies that stop coming are dropped after the body's time-out, and what
  // they held is given back.
  for (int i : {0, 1, 3}) EXPECT_TRUE(heads[i]->Closed(Scaled(5000ms))) << i;
  EXPECT_TRUE(testsupport::Eventually([&] { return srv.BodyBytesHeld() == 0; })) << srv.BodyBytesHeld();
  const auto c = srv.Counts();
  EXPECT_GE(c.bodiesRefused, 1);
  EXPECT_GE(c.bodiesStalled, 3);
}

namespace {

// A server of 8 + 2 reserved handler slots: "/slow" and "/login" block (a
// slow query, a login waiting for a locked table); "/hello" and "/intake"
// are on the reserved lane.
struct SlowRoutes {
  Gate gate;
  std::unique_ptr<testsupport::RunningServer> srv;
  SlowRoutes() {
    ServerOptions o;
    o.HandlerThreads = 8;
    o.ReservedRoutes = {"/hello", "/intake"};
    o.SlotWaitBound = Scaled(1000ms);
    srv = std::make_unique<testsupport::RunningServer>(o, [this](ResponseWriter& w, HttpRequest& r) {
      if (r.Path == "/slow" || r.Path == "/login") gate.Hold(Scaled(2000ms));
      w.Write("ok");
    });
  }
  ~SlowRoutes() { gate.Open(); }
};

}  // namespace

// While one client address floods a slow route, or many addresses flood one
// route, "/hello", posts to the intake, another route and a kept-alive
// client are answered promptly; requests that wait too long for a slot are
// answered 503 and their connections closed.
TEST(HandlerSlots, ASlowRouteOrAddressNeverTakesEverySlot) {
  struct Case {
    const char* name;
    int slowFrom;   // addresses (127.0.0.10 onwards) on "/slow"; 0: none
    int loginFrom;  // addresses (127.0.0.30 onwards) on "/login"
  };
  for (const Case& k : {Case{"one user, slow route", 1, 0}, Case{"anonymous logins", 0, 20},
                        Case{"both: the common lane full", 1, 20}}) {
    SCOPED_TRACE(k.name);
    const bool both = k.slowFrom && k.loginFrom;
    SlowRoutes s;
    const int port = s.srv->Port();
    constexpr int kAttack = 200;
    std::vector<std::unique_ptr<Client>> attack;
    for (int i = 0; i < kAttack; ++i) {
      const bool slow = both ? i % 2 == 0 : k.slowFrom > 0;
      attack.push_back(std::make_unique<Client>(slow ? 10 + i % k.slowFrom : 30 + i % k.loginFrom, port));
      attack.back()->Send(Get(slow ? "/slow" : "/login"));
    }
    const int held = both ? 8 : 4;  // half the common lane per address or route
    ASSERT_TRUE(testsupport::Eventually([&] { return s.gate.entered >= held; }));
    // Another route is answered while the common lane has room; "/hello",
    // the intake and a kept-alive client always.
    std::vector<std::string> probes{Get("/hello"), PostHead("/intake", 5) + "hello", Get("/hello")};
    if (!both) probes.push_back(Get("/other"));
    Client kept(5, port);
    int answered = 0, tried = 0;
    Clock::duration slowest{};
    for (const std::string& req : probes) {
      auto [status, took] = Once(4, port, req, Scaled(2000ms));
      ++tried;
      answered += status == 200;
      slowest = std::max(slowest, took);
      ASSERT_TRUE(kept.Send(Get("/hello")));
      ++tried;
      answered += kept.Status(Scaled(2000ms)) == 200;
    }
    EXPECT_EQ(answered, tried);
    EXPECT_LT(slowest, Scaled(1000ms));
    // The rest of the attack was answered 503 (refused at once, or after
    // waiting its bound) or put out.
    EXPECT_LE(s.gate.entered.load(), held);
    int served = 0;
    for (auto& c : attack) served += c->Status(Scaled(4000ms)) == 200;
    EXPECT_LE(served, held);
    EXPECT_GE(s.srv->Counts().slotsRefused, 8);
  }
}

// Unit rules of a lane: caps per address and per route, turns between
// addresses, bounded waiters, a wait taken back.
TEST(FairSlots, CapsTurnsAndCancel) {
  FairSlots lane(FairSlots::Limits{4, 2, 2, 2, 3});
  std::vector<std::string> ran;
  uint64_t t = 0;
  auto acquire = [&](const std::string& a, const std::string& r) {
    return lane.Acquire(a, r, [&ran, a, r] { ran.push_back(a + r); }, &t);
  };
  using G = FairSlots::Got;
  EXPECT_EQ(acquire("A", "/x"), G::kNow);
  EXPECT_EQ(acquire("A", "/y"), G::kNow);
  EXPECT_EQ(acquire("A", "/z"), G::kQueued);  // A's share
  EXPECT_EQ(acquire("A", "/z"), G::kQueued);
  EXPECT_EQ(acquire("A", "/z"), G::kRefused);  // A's waiters
  const uint64_t second = t;
  EXPECT_EQ(acquire("B", "/x"), G::kNow);
  EXPECT_EQ(acquire("C", "/x"), G::kQueued);  // route /x's share
  EXPECT_EQ(acquire("D", "/w"), G::kNow);     // the last free slot
  EXPECT_EQ(acquire("D", "/w"), G::kQueued);
  EXPECT_EQ(lane.Held(), 4);
  EXPECT_TRUE(lane.Cancel(second));
  EXPECT_FALSE(lane.Cancel(second));
  // B's slot on /x: A, first in turn, still uses its share, C's /x runs.
  // A's slot: D is next in turn; D's: A's.
  lane.Release("B", "/x");
  lane.Release("A", "/y");
  lane.Release("D", "/w");
  EXPECT_EQ(ran, (std::vector<std::string>{"C/x", "D/w", "A/z"}));
  EXPECT_EQ(lane.Waiting(), 0);
  EXPECT_EQ(lane.Held(), 4);
}

// Kept-alive clients between requests and clients slow to send their head
// outlast a flood of connections from other addresses that never send a
// request; one address holds no more than its share of the connections.
TEST(ConnectionBound, FloodPutsOutItsOwnNewestConnectionsNotServedClients) {
  ServerOptions o;
  o.MaxConnections = 32;  // 8 per address
  testsupport::RunningServer srv(o, [](ResponseWriter& w, HttpRequest&) { w.Write("ok"); });
  const int port = srv.Port();
  Client kept(3, port);
  ASSERT_TRUE(kept.Send(Get("/a")));
  ASSERT_EQ(kept.Status(Scaled(2000ms)), 200);
  // Begun, to be ended after the flood.
  std::vector<std::unique_ptr<Client>> slowHeads;
  for (int i = 0; i < 4; ++i) {
    slowHeads.push_back(std::make_unique<Client>(4 + i, port));
    ASSERT_TRUE(slowHeads.back()->Send("GET /b HTTP/1.1\r\n"));
  }

  // The flood: 6 addresses reopening idle connections, bounded in count
  // and time.
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::thread flood([&] {
    std::vector<std::unique_ptr<Client>> held;
    const auto end = Clock::now() + Scaled(10000ms);
    for (int i = 0; i < 50000 && !stop && Clock::now() < end; ++i) {
      held.push_back(std::make_unique<Client>(20 + i % 6, port));
      ++opened;
      if (held.size() > 300) held.erase(held.begin(), held.begin() + 100);
    }
  });
  ASSERT_TRUE(testsupport::Eventually([&] { return opened >= 500; }));
  // After a second of think time, the kept-alive client's next requests.
  std::this_thread::sleep_for(1s);
  int answered = 0;
  for (int i = 0; i < 3; ++i) {
    answered += kept.Send(Get("/a")) && kept.Status(Scaled(2000ms)) == 200;
  }
  for (auto& c : slowHeads) {
    answered += c->Send("Host: x\r\n\r\n") && c->Status(Scaled(2000ms)) == 200;
  }
  const int flooded = opened;
  stop = true;
  flood.join();
  EXPECT_EQ(answered, 7) << flooded << " connections flooded meanwhile";
}

// A handler that runs on past the stop's grace, inline on an I/O thread,
// does not hold Serve: it is left and counted.
TEST(HttpServerStop, AHandlerStillRunningIsLeftAndCounted) {
  // Shared with the handler, which outlives the test.
  auto gate = std::make_shared<Gate>();
  ServerOptions o;
  o.Addr = "127.0.0.1:0";
  auto* svr = new HttpServer(o, [gate](ResponseWriter& w, HttpRequest&) {
    gate->Hold(60s);
    w.Write("late");
  });
  ASSERT_FALSE(svr->Listen());
  std::atomic<bool> served{false};
  std::thread serve([&] {
    (void)svr->Serve();
    served = true;
  });
  Client c(3, svr->Port());
  ASSERT_TRUE(c.Send(Get("/q")));
  ASSERT_TRUE(testsupport::Eventually([&] { return gate->entered == 1; }));
  const auto start = Clock::now();
  svr->ShutdownGracefully(200ms);
  ASSERT_TRUE(testsupport::Eventually([&] { return served.load(); }));
  EXPECT_LT(Clock::now() - start, Scaled(200ms + kHandlersLeftBound + 1000ms));
  serve.join();
  EXPECT_EQ(svr->HandlersLeft(), 1);
  delete svr;  // the inside stays for the handler left
  gate->Open();
}
