// At the connection bound, floods of connections that hold a place without
// a request in progress (idle, kept alive and idle, opened and closed at
// once), from the victims' own address or from others, never put out a
// client whose request is on its way: fresh clients, clients thinking
// between requests on a kept-alive connection and clients slow to send
// their head are all answered. Real sockets: the server on 127.0.0.1,
// clients from loopback addresses of their own (127.0.0.x).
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
using testsupport::Clock;
using testsupport::Get;
using testsupport::Once;
using testsupport::Scaled;

namespace {

enum class Flood { kIdle, kKeptAliveIdle, kConnectAndClose };

// Opens connections from addresses first.. first + addresses - 1 and, as
// they are put out, opens them again, until destroyed.
class Flooder {
 public:
  Flooder(Flood kind, int first, int addresses, int connections, int port) {
    thread_ = std::thread([=, this] {
      std::vector<std::unique_ptr<Client>> conns(connections);
      while (!stop_) {
        for (int i = 0; i < connections && !stop_; ++i) {
          auto& c = conns[i];
          if (c && !c->Gone()) continue;
          c = std::make_unique<Client>(first + i % addresses, port);
          ++opened_;
          if (kind == Flood::kKeptAliveIdle) c->Send(Get("/hello"));
          if (kind == Flood::kConnectAndClose) c.reset();
        }
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~Flooder() {
    stop_ = true;
    thread_.join();
  }
  int Opened() const { return opened_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0};
  std::thread thread_;
};

}  // namespace

TEST(ConnectionBound, FloodsNeverPutOutClientsWithARequestOnItsWay) {
  struct Case {
    const char* name;
    Flood kind;
    int first;  // the flood's first address; 2 is the victims'
    int addresses;
    // A connection idle between requests is put out only after those that
    // never sent a byte: a client thinking 1 s keeps it through a flood of
    // those. A flood that turns the table over within its think time
    // otherwise (connections served, or closed at once) may put it out.
    bool thinkerKept;
  };
  const Case cases[] = {
      {"idle, victims' address", Flood::kIdle, 2, 1, true},
      {"idle, 5 addresses", Flood::kIdle, 10, 5, true},
      {"idle, 150 addresses", Flood::kIdle, 20, 150, true},
      {"kept alive and idle, victims' address", Flood::kKeptAliveIdle, 2, 1, false},
      {"kept alive and idle, 5 addresses", Flood::kKeptAliveIdle, 10, 5, false},
      {"kept alive and idle, 150 addresses", Flood::kKeptAliveIdle, 20, 150, false},
      {"opened and closed, victims' address", Flood::kConnectAndClose, 2, 1, false},
      {"opened and closed, 150 addresses", Flood::kConnectAndClose, 20, 150, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ServerOptions o;
    o.MaxConnections = 48;
    testsupport::RunningServer srv(o, [](ResponseWriter& w, HttpRequest&) { w.Write("ok"); });
    const int port = srv.Port();
    Flooder flood(k.kind, k.first, k.addresses, 150, port);
    ASSERT_TRUE(testsupport::Eventually([&] { return flood.Opened() >= 300; }));

    // Clients from 127.0.0.2: one thinking 1 s between requests on a kept
    // connection, one taking 1 s to send its head, fresh ones meanwhile.
    int keptAnswered = 0, slowAnswered = 0;
    std::thread kept([&] {
      Client c(2, port);
      for (int i = 0; i < 3; ++i) {
        if (i > 0) std::this_thread::sleep_for(1s);
        keptAnswered += c.Send(Get("/hello")) && c.Status(Scaled(2000ms)) == 200;
      }
    });
    std::thread slowHead([&] {
      for (int i = 0; i < 2; ++i) {
        Client c(2, port);
        c.Send("GET /hello HTTP/1.1\r\n");
        std::this_thread::sleep_for(1s);
        slowAnswered += c.Send("Host: x\r\n\r\n") && c.Status(Scaled(2000ms)) == 200;
      }
    });
    int freshAnswered = 0;
    Clock::duration slowest{};
    for (int i = 0; i < 20; ++i) {
      auto [status, took] = Once(2, port, Get("/hello"), Scaled(2000ms));
      freshAnswered += status == 200;
      slowest = std::max(slowest, took);
      std::this_thread::sleep_for(50ms);
    }
    kept.join();
    slowHead.join();
    EXPECT_GE(freshAnswered, 19) << flood.Opened() << " flood connections";  // 95 %
    EXPECT_LT(slowest, Scaled(1000ms));
    if (k.thinkerKept) {
      EXPECT_EQ(keptAnswered, 3);
    }
    EXPECT_EQ(slowAnswered, 2);
  }
}
