// The loopback test client (loopback_client.h) after a flood of its own
// address. Real sockets: servers on 127.0.0.1, clients from 127.0.0.2.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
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
