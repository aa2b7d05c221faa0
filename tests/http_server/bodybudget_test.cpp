// The body budget under attack: bodies held open by trickling their last
// bytes, from one address to many, never shut out other clients' small
// posts and are dropped once too slow; a body that keeps coming fast
// enough is read whole; the bodies in handlers are bounded by weight.
// Real sockets: the server on 127.0.0.1, clients from loopback addresses of
// their own (127.0.0.x).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "httpserver.h"
#include "loopback_client.h"
#include "server_fixture.h"

using namespace PrjHttpUtils;
using namespace std::chrono_literals;
using testsupport::Client;
using testsupport::Gate;
using testsupport::Clock;
using testsupport::Once;
using testsupport::PostHead;
using testsupport::Scaled;

namespace {

constexpr size_t kLimit = 256u << 10;

ServerOptions SmallBudget() {
  ServerOptions o;
  o.BodyLimit = kLimit;
  o.BodyBytesInFlight = 4 * kLimit;  // an address's share: kLimit
  // 4096 bytes a second on a quiet machine; the clients' pace slows alike.
  o.RequestMinRate = 4096 / testsupport::Slowness();
  o.RequestRateWindow = Scaled(1000ms);
  return o;
}

// A station's log post.
std::string SmallPost() { return PostHead("/log", 512) + std::string(512, 's'); }

}  // namespace

// Each attacking connection sends a body of nearly the whole limit, then a
// byte every 300 ms, and opens a new one whenever it is put out. Small
// posts from other addresses and from an attacker's own are all answered
// meanwhile, promptly; once the attackers stop reopening, what they hold
// is dropped within two rate windows though they trickle on.
TEST(BodyBudget, TricklingLargeBodiesNeverShutOutSmallPostsAndAreDropped) {
  struct Case {
    int addresses;
    int connections;
  };
  for (const Case& k : {Case{1, 2}, Case{5, 5}, Case{150, 150}}) {
    SCOPED_TRACE(k.addresses);
    testsupport::RunningServer srv(SmallBudget(),
                                   [](ResponseWriter& w, HttpRequest& r) { w.Write(std::to_string(r.Body.size())); });
    const int port = srv.Port();
    std::atomic<bool> reopen{true}, stop{false};
    std::thread attack([&] {
      std::vector<std::unique_ptr<Client>> conns(k.connections);
      while (!stop) {
        for (int i = 0; i < k.connections; ++i) {
          auto& c = conns[i];
          if (c && c->Send("a")) continue;
          c.reset();
          if (!reopen) continue;
          c = std::make_unique<Client>(2 + i % k.addresses, port);
          c->Send(PostHead("/big", kLimit) + std::string(kLimit - 64, 'a'));
        }
        std::this_thread::sleep_for(300ms);
      }
    });
    ASSERT_TRUE(testsupport::Eventually([&] { return srv.BodyBytesHeld() >= kLimit - 64; }));
    size_t held = 0;
    int answered = 0, tried = 0;
    Clock::duration slowest{};
    for (int i = 0; i < 10; ++i) {
      for (int host : {2, 200}) {  // an attacker's own address, and another
        held = std::max(held, srv.BodyBytesHeld());
        auto [status, took] = Once(host, port, SmallPost(), Scaled(2000ms));
        ++tried;
        answered += status == 200;
        slowest = std::max(slowest, took);
      }
    }
    EXPECT_EQ(answered, tried) << "up to " << held << " body bytes held by the attack";
    EXPECT_LT(slowest, Scaled(1000ms));
    reopen = false;
    EXPECT_TRUE(testsupport::Eventually([&] { return srv.BodyBytesHeld() == 0; }, 3000ms)) << srv.BodyBytesHeld();
    stop = true;
    attack.join();
    // The budget is whole again for a large body.
    EXPECT_EQ(Once(200, port, PostHead("/big", kLimit) + std::string(kLimit, 'b'), Scaled(5000ms)).first, 200);
  }
}

// A request sent in pieces is read whole while it comes at the rate,
// across several windows, and dropped unanswered once slower than that,
// whether in its body or its head; a head comes whole within one window,
// however fast.
TEST(BodyBudget, ARequestMustKeepComingAtTheRate) {
  constexpr size_t kBody = 40u << 10;  // 4 s of pieces when fast enough
  const std::string post = PostHead("/up", kBody) + std::string(kBody, 'u');
  const std::string longHead = "GET /up HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(kBody, 'h') + "\r\n\r\n";
  struct Case {
    const char* name;
    const std::string& request;
    size_t piece;  // bytes every 100 ms (the rate asks 4096 a second)
    bool answered;
  };
  for (const Case& k : {Case{"body fast enough", post, 1024, true}, Case{"body too slow", post, 200, false},
                        Case{"head too slow", longHead, 200, false},
                        Case{"head at the rate, longer than a window", longHead, 1024, false}}) {
    SCOPED_TRACE(k.name);
    testsupport::RunningServer srv(SmallBudget(), [](ResponseWriter& w, HttpRequest&) { w.Write("ok"); });
    Client c(3, srv.Port());
    size_t sent = 0;
    const auto end = Clock::now() + Scaled(8000ms);
    // The body's head goes at once.
    const size_t first = &k.request == &post ? post.size() - kBody : k.piece;
    while (sent < k.request.size() && Clock::now() < end &&
           c.Send(k.request.substr(sent, sent == 0 ? first : k.piece))) {
      sent += sent == 0 ? first : k.piece;
      std::this_thread::sleep_for(Scaled(100ms));
    }
    const auto counts = [&] { return srv.Counts().bodiesStalled + srv.Counts().headsStalled; };
    if (k.answered) {
      EXPECT_EQ(c.Status(Scaled(2000ms)), 200);
      EXPECT_EQ(counts(), 0);
    } else {
      EXPECT_LT(sent, k.request.size());
      EXPECT_EQ(c.Status(Scaled(2000ms)), 0);
      EXPECT_TRUE(c.Closed(Scaled(2000ms)));
      EXPECT_EQ(counts(), 1);
      EXPECT_EQ(srv.Counts().headsStalled, &k.request == &longHead ? 1 : 0);
    }
  }
}

namespace {

// A caster's log post of about 100 KiB: 1 000 lines, weighing about 164 KiB.
std::string CasterPost() {
  std::string body = "{\"list\":[";
  for (int i = 0; i < 1000; ++i) body += (i ? ",\"" : "\"") + std::string(96, 'm') + "\"";
  body += "]}";
  return PostHead("/caster", body.size()) + body;
}

}  // namespace

// While handlers hold caster log posts, the bodies they hold weigh at most
// the bound (a large one leaving the reserve); the rest are answered 503,
// and a station's small post is still answered.
TEST(BodyBudget, BodiesInHandlersAreBoundedByWeight) {
  const size_t weight = BodyWeight(CasterPost().substr(CasterPost().find("\r\n\r\n") + 4));
  ServerOptions o;
  o.BodyWeightInHandlers = 1u << 20;
  const int fits = static_cast<int>((o.BodyWeightInHandlers - o.BodyWeightInHandlers / kBodyReserveDivisor) / weight);
  ASSERT_EQ(fits, 4);
  Gate gate;
  testsupport::RunningServer srv(o, [&gate](ResponseWriter& w, HttpRequest& r) {
    if (r.Path == "/caster") gate.Hold(30s);
    w.Write("ok");
  });
  const int port = srv.Port();
  std::vector<std::unique_ptr<Client>> posts;
  for (int i = 0; i < 8; ++i) {
    posts.push_back(std::make_unique<Client>(10 + i % 4, port));
    ASSERT_TRUE(posts.back()->Send(CasterPost()));
  }
  int refused = 0;
  for (auto& c : posts) refused += c->Status(Scaled(300ms)) == 503;
  EXPECT_EQ(refused, 8 - fits);
  EXPECT_EQ(gate.entered.load(), fits);
  EXPECT_LE(srv.Counts().bodyWeightHandled, o.BodyWeightInHandlers);
  EXPECT_EQ(Once(3, port, SmallPost(), Scaled(2000ms)).first, 200);
  gate.Open();
  EXPECT_TRUE(testsupport::Eventually([&] { return srv.Counts().bodyWeightHandled == 0; }));
}
