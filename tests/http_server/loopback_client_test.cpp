// The loopback test client (loopback_client.h) after a flood of its own
// address. Real sockets: servers on 127.0.0.1, clients from 127.0.0.2.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <poll.h>

#include "eventually.h"
#include "http_peer.h"
#include "httpserver.h"
#include "loopback_client.h"
#include "server_fixture.h"
#include "temp_dir.h"

using namespace PrjHttpUtils;
using namespace std::chrono_literals;
using testsupport::Client;
using testsupport::Clock;
using testsupport::Get;
using testsupport::Scaled;

namespace {

// How many source ports the kernel hands out for connections.
int EphemeralPorts() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0, high = 0;
  return f >> low >> high && high > low ? high - low + 1 : 28232;
}

}  // namespace

// A flood from 127.0.0.2 that opens and closes more connections than there
// are source ports, the client closing first: each leaves a TIME_WAIT of
// its port for a minute. Then 20 clients of 127.0.0.2, to the flooded
// server or to a fresh one, connect and are answered.
TEST(LoopbackClient, AFloodOfItsAddressLeavesItsNextClientsAPort) {
  auto ok = [](ResponseWriter& w, HttpRequest&) { w.Write("ok"); };
  for (const bool freshServer : {false, true}) {
    SCOPED_TRACE(freshServer ? "a fresh server" : "the flooded server");
    testsupport::RunningServer flooded(ok);
    const int want = EphemeralPorts() + 1000;
    std::atomic<int> opened{0}, notConnected{0};
    std::vector<std::thread> threads;
    const auto end = Clock::now() + Scaled(60s);
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        while (opened < want && Clock::now() < end) {
          Client c(2, flooded.Port());
          ++opened;
          notConnected += !c.Ok();
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(notConnected, 0) << "of " << opened << " flood connections";
    std::optional<testsupport::RunningServer> fresh;
    if (freshServer) fresh.emplace(ok);
    const int port = fresh ? fresh->Port() : flooded.Port();
    int answered = 0, notOk = 0;
    for (int i = 0; i < 20; ++i) {
      Client c(2, port);
      notOk += !c.Ok();
      answered += c.Send(Get("/hello")) && c.Status(Scaled(2000ms)) == 200;
    }
    EXPECT_EQ(answered, 20) << notOk << " not connected, after " << opened << " flood connections";
  }
}

// A connection with nothing to read is not gone, at once; a reply slower
// than the status's limit: no status within it, the connection still open,
// and the reply read by the next status. Over TLS too, where the session
// tickets sent after the handshake come before any reply.
TEST(LoopbackClient, NoReplyWithinTheLimitLeavesTheConnectionOpen) {
  testsupport::TempDir dir;
  ASSERT_TRUE(testsupport::MakeSelfSignedCert(dir.File("c.pem"), dir.File("k.pem")));
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    ServerOptions o;
    if (tls) {
      o.CertFile = dir.File("c.pem");
      o.KeyFile = dir.File("k.pem");
    }
    testsupport::Gate gate;
    testsupport::RunningServer srv(o, [&](ResponseWriter& w, HttpRequest&) {
      gate.Hold(Scaled(10000ms));
      w.Write("ok");
    });
    Client c(2, srv.Port(), tls);
    ASSERT_TRUE(c.Ok());
    if (tls) {
      // The session tickets the server sends once the handshake is done.
      pollfd p{c.Fd(), POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, static_cast<int>(Scaled(2000ms).count())), 1);
    }
    auto start = Clock::now();
    EXPECT_FALSE(c.Gone());
    EXPECT_LT(Clock::now() - start, Scaled(500ms));
    ASSERT_TRUE(c.Send(Get("/hello")));
    ASSERT_TRUE(testsupport::Eventually([&] { return gate.entered == 1; }));
    start = Clock::now();
    EXPECT_EQ(c.Status(Scaled(300ms)), 0);
    const auto took = Clock::now() - start;
    EXPECT_LT(took, Scaled(1500ms)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_FALSE(c.Gone());
    gate.Open();
    EXPECT_EQ(c.Status(Scaled(2000ms)), 200);
  }
}
