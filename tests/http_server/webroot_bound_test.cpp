// The web root under a file swapped for a link while it is served, and the
// bound on connections, over real sockets on 127.0.0.1 (the bodies' budget:
// fairshare_test.cpp).
#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "http_peer.h"
#include "httpserver.h"
#include "prjhttputils.h"
#include "server_fixture.h"
#include "temp_dir.h"

using namespace PrjHttpUtils;
using namespace std::chrono_literals;
using testsupport::Fetch;
using testsupport::HttpPeer;
using testsupport::RequestText;
using testsupport::RunningServer;

namespace {

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Descriptors of this process open on the file at path.
int FdsOn(const std::string& path) {
  char want[PATH_MAX];
  if (!realpath(path.c_str(), want)) return -1;
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    char got[PATH_MAX];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t len = readlink(link.c_str(), got, sizeof got - 1);
    if (len > 0 && std::string(got, static_cast<size_t>(len)) == want) ++n;
  }
  closedir(d);
  return n;
}

}  // namespace

// A file of the web root replaced by rename, again and again, with a
// regular file and with a link out of the root: no reply ever carries a
// byte of the outside file, while the regular one is still served.
TEST(WebRoot, FileSwappedForALinkIsNeverServedFromOutside) {
  testsupport::TempDir dir;
  const std::string www = dir.File("www");
  ASSERT_EQ(mkdir(www.c_str(), 0755), 0);
  WriteFile(dir.File("secret.json"), "SECRET-PASSWORD");
  WriteFile(www + "/page.txt", "inside");
  RunningServer srv(FileServer(www));

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string reg = www + "/.reg", link = www + "/.link";
    while (!stop) {
      WriteFile(reg, "inside");
      rename(reg.c_str(), (www + "/page.txt").c_str());
      symlink(dir.File("secret.json").c_str(), link.c_str());
      rename(link.c_str(), (www + "/page.txt").c_str());
    }
  });
  std::atomic<int> served{0}, leaked{0}, total{0};
  std::vector<std::thread> clients;
  const auto until = std::chrono::steady_clock::now() + testsupport::Scaled(3s);
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      while (std::chrono::steady_clock::now() < until) {
        auto rep = Fetch(srv.Port(), "GET", "/page.txt");
        if (!rep) continue;
        ++total;
        if (rep->body.find("SECRET") != std::string::npos) ++leaked;
        if (rep->status == 200 && rep->body == "inside") ++served;
      }
    });
  }
  for (auto& t : clients) t.join();
  stop = true;
  swapper.join();
  EXPECT_EQ(leaked, 0) << "of " << total;
  EXPECT_GT(served, 0) << "of " << total;
}

namespace {

// A server with a small connection bound, serving "/hello" and a web root
// holding a file larger than what the sockets hold.
class ConnectionBound : public testing::Test {
 protected:
  static constexpr size_t kMaxConnections = 32;
  static constexpr size_t kBodyBytes = 256u << 10;

  void SetUp() override {
    ASSERT_EQ(mkdir(dir_.File("www").c_str(), 0755), 0);
    WriteFile(dir_.File("www/big.bin"), std::string(8u << 20, 'b'));
    ServerOptions o;
    o.MaxConnections = kMaxConnections;
    o.BodyLimit = kBodyBytes / 2;
    o.BodyBytesInFlight = kBodyBytes;
    o.RequestRateWindow = testsupport::Scaled(500ms);
    auto files = FileServer(dir_.File("www"));
    srv_ = std::make_unique<RunningServer>(o, [files](ResponseWriter& w, HttpRequest& r) {
      if (r.Path == "/hello") {
        w.Write("hello world");
      } else if (r.Path == "/echo") {
        w.Write(std::to_string(r.Body.size()));
      } else {
        files(w, r);
      }
    });
  }

  testsupport::TempDir dir_;
  std::unique_ptr<RunningServer> srv_;
};

}  // namespace

// Many more stalled clients than the bound, each holding a file reply it
// does not take or a request it never finishes: readers longest idle are
// put out for newer ones, requests that stop coming are dropped after their
// rate window, the server holds no more files than the bound, and "/hello"
// is answered then, each within a second.
TEST_F(ConnectionBound, StalledClientsPastTheBoundLeaveHelloAnswering) {
  constexpr int kStalled = 300;
  std::vector<std::unique_ptr<HttpPeer>> peers;
  for (int i = 0; i < kStalled; ++i) {
    auto peer = HttpPeer::Connect(srv_->Port(), false, 4096);
    ASSERT_TRUE(peer) << i;
    // Half take nothing of a file reply, half never end their request.
    peer->Send(i % 2 ? RequestText("GET", "/big.bin") : "GET /hello HTTP/1.1\r\nHost: x\r\n");
    peers.push_back(std::move(peer));
  }
  // Until the unfinished requests are dropped a new client may find every
  // place taken by a request on its way.
  EXPECT_TRUE(testsupport::Eventually([&] {
    auto first = Fetch(srv_->Port(), "GET", "/hello");
    return first && first->status == 200;
  }));
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    auto rep = Fetch(srv_->Port(), "GET", "/hello");
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->status, 200);
    EXPECT_EQ(rep->body, "hello world");
    EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::Scaled(1s)) << round;
  }
  // Those put out were closed, the newest kept; those still waiting for a
  // place are closed at their wait's end.
  std::vector<bool> gone(peers.size());
  int closed = 0;
  EXPECT_TRUE(testsupport::Eventually([&] {
    for (size_t i = 0; i < peers.size(); ++i) {
      if (!gone[i] && peers[i]->WaitClosed(10ms)) {
        gone[i] = true;
        ++closed;
      }
    }
    return closed >= kStalled - int(kMaxConnections);
  })) << closed;
  EXPECT_TRUE(testsupport::Eventually([&] { return srv_->OpenConnections() <= kMaxConnections; }))
      << srv_->OpenConnections();
  EXPECT_TRUE(testsupport::Eventually([&] { return FdsOn(dir_.File("www/big.bin")) <= int(kMaxConnections); }))
      << FdsOn(dir_.File("www/big.bin"));
}

// With every connection in its handler none is put out: a new one is
// answered 503 unread and closed, and those in hand are answered.
TEST(ConnectionBoundFull, NewConnectionRefusedWhileAllAreHandled) {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool release = false;
  ServerOptions o;
  o.MaxConnections = 2;
  o.ConnectionsPerAddress = 2;
  RunningServer srv(o, [&](ResponseWriter& w, HttpRequest&) {
    std::unique_lock lk(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    w.Write("done");
  });
  std::vector<std::unique_ptr<HttpPeer>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(HttpPeer::Connect(srv.Port()));
    ASSERT_TRUE(held.back());
    ASSERT_TRUE(held.back()->Send(RequestText("GET", "/block")));
  }
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, testsupport::Scaled(10s), [&] { return entered == 2; }));
  }
  auto refused = Fetch(srv.Port(), "GET", "/hello");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "503 Service Unavailable\n");
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& p : held) {
    auto rep = p->Read();
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->body, "done");
  }
}
