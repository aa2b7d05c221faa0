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
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "free_port.h"
#include "fairshare.h"
#include "httpserver.h"
#include "loopback_client.h"
#include "prjhttputils.h"
#include "server_fixture.h"
#include "servemux.h"
#include "supervalue.h"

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

// Unit rules of a lane: caps per address and per route, one slot past its
// share for an address's other route, turns between addresses, bounded
// waiters (a route holding most of its address's room gives way), a wait
// taken back.
TEST(FairSlots, CapsTurnsAndCancel) {
  FairSlots lane(FairSlots::Limits{4, 2, 2, 2, 3});
  std::vector<std::string> ran;
  uint64_t t = 0;
  auto acquire = [&](const std::string& a, const std::string& r) {
    return lane.Acquire(
        a, r, [&ran, a, r](bool granted) { ran.push_back(granted ? a + r : "out:" + a + r); }, &t);
  };
  using G = FairSlots::Got;
  EXPECT_EQ(acquire("A", "/x"), G::kNow);
  EXPECT_EQ(acquire("A", "/y"), G::kNow);
  EXPECT_EQ(acquire("A", "/z"), G::kNow);     // a route A holds none of; one slot left
  EXPECT_EQ(acquire("A", "/x"), G::kQueued);  // past A's share, though a slot is free
  const uint64_t first = t;
  EXPECT_EQ(acquire("A", "/x"), G::kQueued);
  EXPECT_EQ(acquire("A", "/x"), G::kRefused);  // A's waiters, of its route
  EXPECT_EQ(acquire("A", "/w"), G::kQueued);   // the newest of /x gives way
  EXPECT_EQ(ran, (std::vector<std::string>{"out:A/x"}));
  EXPECT_EQ(acquire("B", "/x"), G::kNow);     // the last free slot
  EXPECT_EQ(acquire("C", "/x"), G::kQueued);  // route /x's share
  EXPECT_EQ(lane.Held(), 4);
  EXPECT_TRUE(lane.Cancel(first));
  EXPECT_FALSE(lane.Cancel(first));
  // B's slot: A, first in turn, is past its share, C's /x runs. A's /y
  // slot: A is back at its share, and holds none on /w.
  lane.Release("B", "/x");
  lane.Release("A", "/y");
  lane.Release("A", "/x");
  EXPECT_EQ(ran, (std::vector<std::string>{"out:A/x", "C/x", "A/w"}));
  EXPECT_EQ(lane.Waiting(), 0);
  EXPECT_EQ(lane.Held(), 3);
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
  // The grace and the handlers' bound as stated; the harness's head room scaled.
  EXPECT_LT(Clock::now() - start, 200ms + kHandlersLeftBound + Scaled(1000ms));
  serve.join();
  EXPECT_EQ(svr->HandlersLeft(), 1);
  delete svr;  // the inside stays for the handler left
  gate->Open();
}

// A route's waiting room is shared between addresses: one that holds it
// all gives its newest waiters up to addresses holding fewer, down to one
// more than theirs; then newcomers are refused.
TEST(FairSlots, WaitingRoomSharedBetweenAddresses) {
  FairSlots lane(FairSlots::Limits{1, 1, 1, 8, 4});
  std::vector<std::string> ran;
  uint64_t t = 0;
  int n = 0;
  auto acquire = [&](const std::string& a) {
    const std::string id = a + std::to_string(++n);
    return lane.Acquire(a, "/r", [&ran, id](bool granted) { ran.push_back(granted ? id : "out:" + id); }, &t);
  };
  using G = FairSlots::Got;
  ASSERT_EQ(acquire("A"), G::kNow);                                // A1 runs
  for (int i = 0; i < 4; ++i) ASSERT_EQ(acquire("A"), G::kQueued);  // A2..A5 fill the room
  struct Step {
    const char* addr;
    G got;
    const char* out;  // the waiter put out, or ""
  };
  for (const Step& k : {Step{"B", G::kQueued, "out:A5"}, Step{"C", G::kQueued, "out:A4"},
                        Step{"D", G::kQueued, "out:A3"}, Step{"E", G::kRefused, ""}, Step{"B", G::kRefused, ""}}) {
    SCOPED_TRACE(k.addr);
    ran.clear();
    EXPECT_EQ(acquire(k.addr), k.got);
    EXPECT_EQ(ran, (*k.out ? std::vector<std::string>{k.out} : std::vector<std::string>{}));
  }
  EXPECT_EQ(lane.Waiting(), 4);
  // The addresses are served in turn.
  ran.clear();
  for (const char* a : {"A", "A", "B", "C"}) lane.Release(a, "/r");
  EXPECT_EQ(ran, (std::vector<std::string>{"A2", "B6", "C7", "D8"}));
}

namespace {

// Keeps perHost requests in flight from each of hosts, each on a connection
// of its own: one answered, refused or put out is followed by a new one.
class Flood {
 public:
  Flood(int port, std::vector<int> hosts, int perHost, std::function<std::string(int)> request)
      : port_(port), hosts_(std::move(hosts)), perHost_(perHost), request_(std::move(request)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  int Sent() const { return sent_; }

 private:
  void Run() {
    std::vector<std::unique_ptr<Client>> conns(hosts_.size() * static_cast<size_t>(perHost_));
    auto open = [&](size_t i) {
      conns[i] = std::make_unique<Client>(hosts_[i % hosts_.size()], port_);
      conns[i]->Send(request_(sent_++));
    };
    for (size_t i = 0; i < conns.size() && !stop_; ++i) open(i);
    std::vector<pollfd> fds(conns.size());
    while (!stop_) {
      for (size_t i = 0; i < conns.size(); ++i) fds[i] = pollfd{conns[i] ? conns[i]->Fd() : -1, POLLIN, 0};
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (size_t i = 0; i < conns.size() && !stop_; ++i) {
        if (!fds[i].revents) continue;
        if (conns[i]->Status(1ms) != 0 || conns[i]->Gone()) open(i);
      }
    }
  }
  const int port_;
  const std::vector<int> hosts_;
  const int perHost_;
  const std::function<std::string(int)> request_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

// The application's routes on 8 + 2 handler slots: "/api/web/" (every
// table of the web API, one handler) is slow; the reserved routes and
// "/api/other" answer at once.
struct ApiServer {
  static constexpr auto kSlow = 300ms;
  ServeMux mux;
  std::unique_ptr<testsupport::RunningServer> srv;
  explicit ApiServer(size_t maxConnections) {
    auto ok = [](ResponseWriter& w, HttpRequest&) { w.Write("ok"); };
    mux.Handle("/api/web/", [](ResponseWriter& w, HttpRequest&) {
      std::this_thread::sleep_for(Scaled(kSlow));  // a slow query
      w.Write("[]");
    });
    mux.Handle("/api/other", ok);
    mux.Handle("/api/report/", [](ResponseWriter& w, HttpRequest&) {
      std::this_thread::sleep_for(Scaled(kSlow));  // another slow route
      w.Write("[]");
    });
    for (auto route : kReservedRoutes) mux.Handle(std::string(route), ok);
    ServerOptions o;
    o.HandlerThreads = 8;
    o.MaxConnections = maxConnections;
    o.SlotWaitBound = Scaled(1500ms);
    o.ReservedRoutes.assign(kReservedRoutes.begin(), kReservedRoutes.end());
    o.RouteOf = [this](std::string_view path) { return mux.Route(path); };
    srv = std::make_unique<testsupport::RunningServer>(o, [this](ResponseWriter& w, HttpRequest& r) { mux.Serve(w, r); });
  }
};

// Spellings of one route's paths, as an attacker varies them.
std::string SlowListPath(int i) {
  const std::string n = std::to_string(i);
  switch (i % 4) {
    case 0:
      return "/api/web/slow/list/" + n;
    case 1:
      return "/api/web/slow/list/" + n + "?page=" + n;
    case 2:
      return "/api/web//slow/list/" + n;
    default:
      return "/api/web/%73low/list/" + n;
  }
}

std::vector<int> Hosts(int first, int count) {
  std::vector<int> v;
  for (int i = 0; i < count; ++i) v.push_back(first + i);
  return v;
}

}  // namespace

// Attackers keep one slow route's handlers busy, its paths spelt many ways,
// from 1, 2, 4 and 150 addresses (filling the connection table with
// requests waiting for a slot, or staying below its bound) and from the
// kept-alive client's own address. Meanwhile "/hello" (fresh and kept
// alive), the log intake, the monitor page and the counts are answered
// promptly, and so are another route and other users of the attacked route;
// waiters never outnumber the connections. (Fresh connections from the
// flooding address itself are one client with it: not promised.)
TEST(HandlerSlots, AFloodedRouteLeavesOtherClientsTheirShare) {
  struct Case {
    const char* name;
    std::vector<int> hosts;
    int perHost;
    size_t maxConnections;
    bool sameRoute;  // another address's request on the attacked route is answered
  };
  // 127.0.0.3: fresh connections; .4: the kept-alive client; .5: another
  // user of the attacked route.
  std::map<std::string, testsupport::Answered> byClient;  // over the table
  for (const Case& k : {Case{"one address", {10}, 80, 64, true}, Case{"two addresses", Hosts(10, 2), 40, 64, true},
                        Case{"four addresses", Hosts(10, 4), 20, 64, true},
                        Case{"150 addresses, below the table's bound", Hosts(10, 150), 2, 512, false},
                        Case{"the kept-alive client's own address", {4}, 80, 64, true}}) {
    SCOPED_TRACE(k.name);
    ApiServer api(k.maxConnections);
    auto& srv = *api.srv;
    const int port = srv.Port();
    auto kept = std::make_unique<Client>(4, port);
    ASSERT_TRUE(kept->Send(Get("/hello")));
    ASSERT_EQ(kept->Status(Scaled(2000ms)), 200);
    // When every other connection is in a handler or on its way, the
    // kept-alive one, idle between requests, gives its place to a newcomer:
    // as HTTP clients do, it opens a new one when it finds the old closed
    // unanswered. Its requests are all answered either way.
    int keptReopened = 0;
    auto keptHello = [&] {
      if (kept->Send(Get("/hello"))) {
        const int status = kept->Status(Scaled(1000ms));
        if (status != 0 || !kept->Gone()) return status == 200;
      }
      ++keptReopened;
      kept = std::make_unique<Client>(4, port);
      return kept->Send(Get("/hello")) && kept->Status(Scaled(1000ms)) == 200;
    };

    Flood flood(port, k.hosts, k.perHost, [](int i) { return Get(SlowListPath(i)); });
    ASSERT_TRUE(testsupport::Eventually([&] {
      const auto c = srv.Counts();
      return c.handlersHeld >= 4 && c.handlersWaiting >= 32;
    })) << srv.Counts().handlersWaiting;

    struct Probe {
      const char* name;
      int host;
      std::string request;
      bool expected;
      std::chrono::milliseconds within;
    };
    const auto quick = Scaled(1000ms);
    const auto waited = Scaled(1500ms + 2 * ApiServer::kSlow);
    const std::vector<Probe> probes{
        {"fresh /hello", 3, Get("/hello"), true, quick},
        {"log intake", 3, PostHead("/sys/log/add", 5) + "hello", true, quick},
        {"monitor page", 3, Get("/monitor/status"), true, quick},
        {"counts", 3, Get("/proj/app/info"), true, quick},
        {"another route", 3, Get("/api/other"), true, quick},
        {"another user of the route", 5, Get("/api/web/user/list"), k.sameRoute, waited},
    };
    int waitersOverConnections = 0;
    testsupport::Answered row;
    std::string missed;
    auto add = [&](const std::string& name, bool ok) {
      row.Add(ok);
      byClient[name].Add(ok);
      if (!ok) missed += name + "; ";
    };
    for (const Probe& p : probes) {
      if (!p.expected) continue;
      Clock::duration slowest{};
      for (int i = 0; i < 3; ++i) {
        auto [status, took] = Once(p.host, port, p.request, Scaled(5000ms));
        add(p.name, status == 200);
        if (status == 200) slowest = std::max(slowest, took);
        const auto c = srv.Counts();
        waitersOverConnections = std::max(waitersOverConnections, c.handlersWaiting - static_cast<int>(c.open));
      }
      EXPECT_LT(slowest, p.within) << p.name;
      // The kept-alive client between them.
      add("kept-alive /hello", keptHello());
    }
    EXPECT_TRUE(row.AtLeast95()) << row << "; missed: " << missed << "(kept-alive reopened " << keptReopened << ")";
    EXPECT_LE(waitersOverConnections, 0);
  }
  for (const auto& [name, a] : byClient) {
    std::cerr << name << " over the table: " << a << "\n";
    EXPECT_TRUE(a.AtLeast95()) << name << ": " << a;
  }
}

// One slow route flooded from 1 to 32 addresses, each reopening what is
// answered, refused or put out: a client of another address waiting on the
// same route, or on another slow route, or sharing its address with a light
// flood, is answered, and 2 or 3 users of one address are not put out
// (95 % of their requests kept);
// clients behind a reverse proxy (one address holding more than half an
// address's share) on the flooded route get their turn.
TEST(HandlerSlots, ARouteFloodedFromSeveralAddressesAnswersItsOtherUsers) {
  struct Case {
    const char* name;
    std::vector<int> hosts;
    int perHost;
    std::string path;  // the client's request, from 127.0.0.5
    int lightPerHost;  // a light flood's connections from 127.0.0.5
    int proxied;       // clients behind a proxy at 127.0.0.5, at once
    // The client's request that has waited goes before the newest of an
    // address holding more connections than its address: else the flood's
    // churning requests are spared and the client's is not promised.
    bool promised = true;
    // The client's address holds this many connections at once (several
    // users behind it), each a request on the client's route.
    int together = 1;
    // The route's slots serve its waiting addresses in turn: past about
    // 16 addresses (4 slots, 300 ms a request) the client's turn comes
    // after the slot wait bound, and it is answered 503; it is still not
    // put out.
    bool turnWithinBound = true;
  };
  const std::string same = "/api/web/user/list";
  const std::string other = "/api/report/week";
  const std::vector<Case> cases{
      {"1 address, same route", {10}, 80, same, 0, 0},
      {"2 addresses, same route", Hosts(10, 2), 40, same, 0, 0},
      {"3 addresses, same route", Hosts(10, 3), 27, same, 0, 0},
      {"4 addresses, same route", Hosts(10, 4), 20, same, 0, 0},
      // Every flood connection may be one served, read or admitted a
      // moment ago, the client's waiter the only one that may go: the
      // newcomer waits for a flood connection instead.
      {"6 addresses, same route", Hosts(10, 6), 14, same, 0, 0},
      {"8 addresses, same route", Hosts(10, 8), 10, same, 0, 0},
      {"4 addresses, another slow route", Hosts(10, 4), 20, other, 0, 0},
      {"8 addresses, another slow route", Hosts(10, 8), 10, other, 0, 0},
      {"4 addresses, the client's address floods lightly", Hosts(10, 4), 20, same, 3, 0},
      // Its address's own 3 take their turns with it, past the slot wait,
      // and their newcomers may put out its request, as an address's own.
      {"8 addresses, the client's address floods lightly", Hosts(10, 8), 10, same, 3, 0, false},
      {"2 addresses, 12 clients behind a proxy", Hosts(10, 2), 40, same, 0, 12},
      {"4 addresses, 12 clients behind a proxy", Hosts(10, 4), 20, same, 0, 12},
      {"6 addresses, 12 clients behind a proxy", Hosts(10, 6), 14, same, 0, 12},
      {"8 addresses, 12 clients behind a proxy", Hosts(10, 8), 10, same, 0, 12},
      {"12 addresses, same route", Hosts(10, 12), 7, same, 0, 0},
      {"16 addresses, same route", Hosts(10, 16), 5, same, 0, 0},
      // Its turn comes past the slot wait: answered 503 at times; each
      // flooding address holds 2 or 3 against its 1.
      {"32 addresses, same route", Hosts(10, 32), 3, same, 0, 0, true, 1, false},
      {"4 addresses, the client's address holds 2", Hosts(10, 4), 20, same, 0, 0, true, 2},
      {"8 addresses, the client's address holds 2", Hosts(10, 8), 10, same, 0, 0, true, 2},
      {"4 addresses, the client's address holds 3", Hosts(10, 4), 20, same, 0, 0, true, 3},
      {"8 addresses, the client's address holds 3", Hosts(10, 8), 10, same, 0, 0, true, 3},
  };
  testsupport::Answered table;  // the promised rows' requests not put out
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ApiServer api(64);  // 16 connections per address
    auto& srv = *api.srv;
    const int port = srv.Port();
    Flood flood(port, k.hosts, k.perHost, [](int i) { return Get(SlowListPath(i)); });
    std::optional<Flood> light;
    if (k.lightPerHost) light.emplace(port, std::vector<int>{5}, k.lightPerHost, [](int i) { return Get(SlowListPath(i)); });
    ASSERT_TRUE(testsupport::Eventually([&] {
      const auto c = srv.Counts();
      return c.handlersHeld >= 4 && c.handlersWaiting >= 32;
    })) << srv.Counts().handlersWaiting;
    const auto waited = Scaled(1500ms + 2 * ApiServer::kSlow);
    if (k.proxied) {
      // Each client behind the proxy sends one request; the proxy holds a
      // connection for each.
      std::vector<std::unique_ptr<Client>> clients;
      for (int i = 0; i < k.proxied; ++i) {
        clients.push_back(std::make_unique<Client>(5, port));
        clients.back()->Send(Get(k.path + "/" + std::to_string(i)));
      }
      int answered = 0, refused = 0;
      for (auto& c : clients) {
        const int status = c->Status(Scaled(5000ms));
        answered += status == 200;
        refused += status == 503;
      }
      // Served in turn with the flood's addresses within the wait bound:
      // at 8 addresses, a turn in 9 of some 20 handler runs.
      EXPECT_GE(answered, k.proxied / 6) << refused << " answered 503, the rest closed unanswered";
      continue;
    }
    int answered = 0, closed = 0;
    Clock::duration slowest{};
    std::string statuses;
    for (int i = 0; i < 3; ++i) {
      // The client's address's users send theirs at once.
      std::vector<std::thread> users;
      std::mutex mu;
      for (int u = 0; u < k.together; ++u) {
        users.emplace_back([&, u] {
          // Past a place's longest wait (1 s and the rate window) and the
          // slot's: no answer by then is a request put out.
          auto [status, took] = Once(5, port, Get(k.path + "/" + std::to_string(u)), Scaled(9000ms));
          std::lock_guard lk(mu);
          answered += status == 200;
          closed += status == 0;
          statuses += std::to_string(status) + " ";
          if (status != 0) slowest = std::max(slowest, took);
        });
      }
      for (auto& t : users) t.join();
    }
    if (!k.promised) continue;
    // As good as none is put out (95 % of the requests kept, over the
    // table and in each row); the address's users are served in turn with
    // the flood's addresses: 3 answered, less the one put out (the others
    // may wait past the slot wait bound and be answered 503).
    testsupport::Answered kept;
    for (int i = 0; i < 3 * k.together; ++i) kept.Add(i >= closed);
    table += kept;
    EXPECT_TRUE(kept.AtLeast95()) << statuses;
    if (!k.turnWithinBound) continue;
    EXPECT_GE(answered + closed, 3) << statuses;
    EXPECT_LT(slowest, waited);
  }
  std::cerr << "the client's requests over the promised rows: " << table.answered << " of " << table.tried
            << " not put out\n";
  EXPECT_TRUE(table.AtLeast95()) << "put out: " << table.tried - table.answered << " of " << table.tried;
}

// A connection put out for room (while its request is read, or while it
// waits for a slot) never runs its handler: every handler that starts
// answers its client.
TEST(ConnectionBound, AConnectionPutOutNeverRunsItsHandler) {
  Gate gate;
  std::mutex mu;
  std::set<int> entered;
  ServerOptions o;
  o.MaxConnections = 16;  // 4 per address once full
  o.HandlerThreads = 8;
  testsupport::RunningServer srv(o, [&](ResponseWriter& w, HttpRequest& r) {
    {
      std::lock_guard lk(mu);
      entered.insert(std::atoi(r.Path.c_str() + 1));
    }
    gate.Hold(Scaled(10000ms));
    w.Write("ok");
  });
  const int port = srv.Port();
  // Connections from four addresses, each sending its whole request at
  // once; the newer put the newest of the others out.
  constexpr int kClients = 200;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(20 + i % 4, port));
    clients.back()->Send(Get("/" + std::to_string(i)));
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return srv.Counts().handlersHeld == 8; }));
  gate.Open();
  std::map<int, int> status;
  for (int i = 0; i < kClients; ++i) status[i] = clients[i]->Status(Scaled(5000ms));
  ASSERT_TRUE(testsupport::Eventually([&] {
    const auto c = srv.Counts();
    return c.handlersHeld == 0 && c.handlersWaiting == 0;
  }));
  std::lock_guard lk(mu);
  int answered = 0;
  for (int id : entered) {
    EXPECT_EQ(status[id], 200) << "request " << id << " ran its handler";
    answered += status[id] == 200;
  }
  EXPECT_GE(answered, 8);
}

// Handlers left running by the stop are counted when their request gets no
// reply, and only then: one that ends after the stop writes no reply,
// whether it ran inline on an I/O thread or on the pool.
TEST(HttpServerStop, HandlersLeftAreThoseWithoutAReply) {
  auto gate = std::make_shared<Gate>();
  ServerOptions o;
  o.Addr = "127.0.0.1:0";
  o.IOThreads = 2;  // two handlers inline, the third on the pool
  auto* svr = new HttpServer(o, [gate](ResponseWriter& w, HttpRequest& r) {
    if (r.Path == "/held") gate->Hold(Scaled(30000ms));
    w.Write("ok");
  });
  ASSERT_FALSE(svr->Listen());
  std::thread serve([&] { (void)svr->Serve(); });
  Client done(3, svr->Port());
  ASSERT_TRUE(done.Send(Get("/quick")));
  ASSERT_EQ(done.Status(Scaled(2000ms)), 200);
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Client>(4 + i, svr->Port()));
    ASSERT_TRUE(held.back()->Send(Get("/held")));
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return gate->entered == 3; }));
  svr->ShutdownGracefully(100ms);
  serve.join();
  const int left = svr->HandlersLeft();
  gate->Open();
  int noReply = 0;
  for (auto& c : held) noReply += c->Status(Scaled(1000ms)) == 0;
  EXPECT_EQ(left, noReply);
  EXPECT_EQ(left, 3);
  delete svr;  // the inside stays for the handlers left
}

// At the bound, a newcomer from an address below its share puts out a
// connection of an address that holds more than its own will, else one of
// its own: never the one connection of a client holding fewer.
TEST(ConnectionBound, ANewcomerBelowItsShareSparesSmallerHolders) {
  ServerOptions o;
  o.MaxConnections = 16;  // 4 per address
  testsupport::RunningServer srv(o, [](ResponseWriter& w, HttpRequest&) { w.Write("ok"); });
  const int port = srv.Port();
  // Four addresses at their share, idle before their first request.
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(std::make_unique<Client>(10 + i / 4, port));
    ASSERT_TRUE(testsupport::Eventually([&] { return srv.OpenConnections() == static_cast<size_t>(i + 1); }));
  }
  // The victim's connection takes the place of one of 127.0.0.13's,
  Client victim(3, port);
  ASSERT_TRUE(testsupport::Eventually([&] { return srv.Counts().open == 16; }));
  // which, below its share now, opens more.
  std::vector<std::unique_ptr<Client>> more;
  for (int i = 0; i < 3; ++i) more.push_back(std::make_unique<Client>(13, port));
  ASSERT_TRUE(more.back()->Send(Get("/last")));
  ASSERT_EQ(more.back()->Status(Scaled(2000ms)), 200);
  ASSERT_TRUE(victim.Send(Get("/mine")));
  EXPECT_EQ(victim.Status(Scaled(2000ms)), 200);
}

// The program's server keeps its shares per route of the route table:
// requests to one subtree route from many addresses, each path its own,
// hold at most half the common lane; the rest wait.
TEST(HandlerSlots, TheProgramsServerKeepsSharesPerRegisteredRoute) {
  auto gate = std::make_shared<Gate>();  // the handlers may outlive the test
  RegisterHandler();
  HandleFunc("/gated/", [gate](ResponseWriter& w, HttpRequest&) {
    gate->Hold(Scaled(10000ms));
    w.Write("ok");
  });
  const int port = testsupport::FreePort();
  ASSERT_NE(port, 0);
  std::atomic<bool> listening{false};
  std::thread serve([&] {
    const auto conf = *wrapper::NewSVFromBuf(R"({"http":{"addr":"127.0.0.1:)" + std::to_string(port) + R"("}})").first;
    EXPECT_TRUE(StartHttpSvrFromConfEx(conf, [&] { listening = true; }));
  });
  ASSERT_TRUE(testsupport::Eventually([&] { return listening.load(); }));
  // The route's share of the 32 slots: 16.
  constexpr int kRequests = 20;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.push_back(std::make_unique<Client>(10 + i, port));
    ASSERT_TRUE(clients.back()->Send(PostHead("/gated/list/" + std::to_string(i), 3) + "[1]"));
  }
  EXPECT_TRUE(testsupport::Eventually([&] { return gate->entered == 16; })) << gate->entered;
  // The last requests may still be on their way to the waiting room.
  EXPECT_TRUE(testsupport::Eventually([&] {
    return HttpServerCountsJson().find("\"http-handlers-waiting\":4") != std::string::npos;
  })) << HttpServerCountsJson();
  // Each body weighs 3 bytes and 64 for its "[", waiting or handled.
  const std::string counts = HttpServerCountsJson();
  for (const char* shown : {"\"http-handlers-held\":16,\"http-handlers-waiting\":4", "\"http-body-weight-handled\":1340,",
                            "\"http-heads-stalled\":0,", "\"http-connections-waiting\":0"}) {
    EXPECT_NE(counts.find(shown), std::string::npos) << shown << " in " << counts;
  }
  gate->Open();
  int answered = 0;
  for (auto& c : clients) answered += c->Status(Scaled(5000ms)) == 200;
  EXPECT_EQ(answered, kRequests);
  StopHttpSvr();
  serve.join();
}
