// Large replies over real sockets on 127.0.0.1, plain and TLS: web-root
// files are sent in pieces from disk, byte for byte; a client that stops
// taking a reply is dropped after the write time-out and, while it waits,
// holds no copy of the file; one that takes it slowly is not dropped.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "eventually.h"
#include "http_peer.h"
#include "httpserver.h"
#include "prjhttputils.h"
#include "server_fixture.h"
#include "temp_dir.h"

using namespace PrjHttpUtils;
using namespace std::chrono_literals;
using testsupport::HttpPeer;
using testsupport::RequestText;
using testsupport::RunningServer;
using testsupport::kSanitized;

namespace {

constexpr size_t kFileBytes = 4u << 20;
constexpr int kClients = 16;

int OpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// A web root holding "big.bin" (kFileBytes of varied bytes), "/mem" the
// same bytes as an in-memory reply, "/small" a short one; a certificate.
class LargeReplies : public testing::Test {
 protected:
  void SetUp() override {
    mkdir(dir_.File("www").c_str(), 0755);
    data_.resize(kFileBytes);
    std::mt19937 gen(7);
    for (auto& c : data_) c = static_cast<char>(gen());
    std::ofstream(dir_.File("www/big.bin"), std::ios::binary) << data_;
    ASSERT_TRUE(testsupport::MakeSelfSignedCert(dir_.File("c.pem"), dir_.File("k.pem")));
  }

  std::unique_ptr<RunningServer> Start(bool tls, std::chrono::milliseconds writeTimeout) {
    ServerOptions o;
    o.WriteTimeout = writeTimeout;
    if (tls) {
      o.CertFile = dir_.File("c.pem");
      o.KeyFile = dir_.File("k.pem");
    }
    auto files = FileServer(dir_.File("www"));
    return std::make_unique<RunningServer>(o, [this, files](ResponseWriter& w, HttpRequest& r) {
      if (r.Path == "/mem") {
        w.Write(data_);
      } else if (r.Path == "/small") {
        w.Write("small");
      } else {
        files(w, r);
      }
    });
  }

  testsupport::TempDir dir_;
  std::string data_;
};

}  // namespace

TEST_F(LargeReplies, DownloadsAreByteExactAndHoldNoFileAfterwards) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto srv = Start(tls, 120s);
    const int fds = OpenFds();
    auto peer = HttpPeer::Connect(srv->Port(), tls);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->Send(RequestText("GET", "/big.bin") + RequestText("HEAD", "/big.bin") +
                           RequestText("GET", "/small")));
    auto full = peer->Read();
    ASSERT_TRUE(full);
    EXPECT_EQ(full->status, 200);
    EXPECT_EQ(full->Header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(full->Header("Content-Length"), std::to_string(kFileBytes));
    EXPECT_TRUE(full->body == data_) << "body of " << full->body.size() << " bytes differs";
    auto head = peer->Read(10s, true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->Header("Content-Length"), std::to_string(kFileBytes));
    auto small = peer->Read();
    ASSERT_TRUE(small);
    EXPECT_EQ(small->body, "small");  // nothing of the file came after its length
    // The kept connection holds its socket, no file.
    EXPECT_TRUE(testsupport::Eventually([&] { return OpenFds() == fds + 2; })) << OpenFds() - fds;
  }
}

TEST_F(LargeReplies, ClientsTakingNothingHoldLittleAndAreDropped) {
  for (bool tls : {false, true}) {
    for (const char* target : {"/big.bin", "/mem"}) {
      SCOPED_TRACE(std::string(tls ? "tls " : "plain ") + target);
      auto srv = Start(tls, 300ms);
      const int fds = OpenFds();
      const long rss = RssKiB();
      std::vector<std::unique_ptr<HttpPeer>> peers;
      for (int i = 0; i < kClients; ++i) {
        auto peer = HttpPeer::Connect(srv->Port(), tls, 4096);
        ASSERT_TRUE(peer);
        ASSERT_TRUE(peer->Send(RequestText("GET", target)));
        peers.push_back(std::move(peer));
      }
      for (auto& p : peers) ASSERT_TRUE(p->WaitReadable());
      // Every reply has begun: a file is read piece by piece, never whole.
      // (A sanitizer's shadow memory and quarantine make the resident size
      // say nothing of this.)
      if (std::string(target) == "/big.bin" && !kSanitized) {
        EXPECT_LT(RssKiB() - rss, static_cast<long>(kClients * kFileBytes / 4 / 1024));
      }
      // Each server side of them goes, with its file.
      EXPECT_TRUE(testsupport::Eventually([&] { return OpenFds() <= fds + kClients; }, 30s))
          << OpenFds() - fds;
      // What the kernel had taken comes, then the end (one client is
      // enough: draining through a 4 KiB window is slow).
      size_t got = 0;
      EXPECT_TRUE(peers.front()->WaitClosed(10s, &got));
      EXPECT_LT(got, kFileBytes);
    }
  }
}

// A client that takes a piece every few milliseconds is never dropped,
// however long its reply takes: the write time-out counts from the last
// byte it took. The reply is larger than what the kernel takes at once on
// loopback, and the kernel lets a writer on only once a third of its send
// buffer has drained (about a megabyte), which at this pace takes longer
// than the time-out.
TEST_F(LargeReplies, ClientTakingItSlowlyOutlastsTheWriteTimeout) {
  // Time-out and pace scaled alike on a slow build: a loaded machine may
  // hold the reader (or the server) for a good part of the time-out.
  const int slow = testsupport::Slowness();
  const auto timeout = 500ms * slow;
  for (bool tls : {false, true}) {
    for (const char* target : {"/big.bin", "/mem"}) {
      SCOPED_TRACE(std::string(tls ? "tls " : "plain ") + target);
      auto srv = Start(tls, timeout);
      auto peer = HttpPeer::Connect(srv->Port(), tls);
      ASSERT_TRUE(peer);
      // 16 KiB every 10 ms, about 1.6 MB/s: the whole reply takes about
      // five times the time-out.
      peer->readPause = 10ms * slow;
      ASSERT_TRUE(peer->Send(RequestText("GET", target)));
      const auto start = std::chrono::steady_clock::now();
      auto rep = peer->Read(60s);
      EXPECT_TRUE(rep) << "dropped after " << (std::chrono::steady_clock::now() - start) / 1ms << " ms";
      if (!rep) continue;
      EXPECT_GT(std::chrono::steady_clock::now() - start, 4 * timeout);
      EXPECT_TRUE(rep->body == data_) << "body of " << rep->body.size() << " bytes differs";
    }
  }
}

TEST_F(LargeReplies, FileShrinkingWhileSentEndsTheConnection) {
  auto srv = Start(false, 120s);
  auto peer = HttpPeer::Connect(srv->Port(), false, 4096);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Send(RequestText("GET", "/big.bin")));
  ASSERT_TRUE(peer->WaitReadable());
  ASSERT_EQ(truncate(dir_.File("www/big.bin").c_str(), 1000), 0);
  size_t got = 0;
  EXPECT_TRUE(peer->WaitClosed(10s, &got));
  EXPECT_LT(got, kFileBytes);
}
