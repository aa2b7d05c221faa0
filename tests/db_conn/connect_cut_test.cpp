// The cut of the connections in use at a stop reaches connects under way:
// a server that takes the connection but never greets (a frozen one), or a
// host that never answers the connect, holds a connect no longer than the
// cut. A process of its own: before its first cut, connects keep their
// configured bound.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "conncut.h"
#include "dbconn.h"
#include "eventually.h"
#include "temp_dir.h"

namespace dbutils {
namespace {

using namespace std::chrono_literals;

// A listening socket that never accepts. full: its queue is filled first,
// so a connect's SYN goes unanswered (on loopback, the kernel drops it).
struct SilentListener {
  int fd = -1;
  int filler = -1;
  std::string address;  // "tcp(127.0.0.1:port)" or "unix(path)"
  uint16_t port = 0;

  static std::unique_ptr<SilentListener> Tcp(bool full) {
    auto l = std::make_unique<SilentListener>();
    l->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(l->fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(l->fd, 0) != 0 ||
        ::getsockname(l->fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return nullptr;
    }
    l->port = ntohs(a.sin_port);
    l->address = "tcp(127.0.0.1:" + std::to_string(l->port) + ")";
    if (full) {
      l->filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(l->filler, reinterpret_cast<sockaddr*>(&a), len) != 0) return nullptr;
      // The filler is in the queue: the queue (of one) is full.
      if (!l->Pending()) return nullptr;
    }
    return l;
  }
  static std::unique_ptr<SilentListener> Unix(const std::string& path) {
    auto l = std::make_unique<SilentListener>();
    l->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) return nullptr;
    path.copy(a.sun_path, path.size());
    if (::bind(l->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l->fd, 4) != 0) return nullptr;
    l->address = "unix(" + path + ")";
    return l;
  }
  ~SilentListener() {
    if (filler >= 0) ::close(filler);
    if (fd >= 0) ::close(fd);
  }
  // A connection waits to be accepted.
  bool Pending() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  // A connect to the port waits for the answer to its SYN.
  bool SynSent() const {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    char remote[64];
    unsigned st = 0;
    while (std::getline(in, line)) {
      unsigned rport = 0;
      if (std::sscanf(line.c_str(), "%*s %*s %63s %x", remote, &st) != 2) continue;
      const std::string r(remote);
      const auto colon = r.find(':');
      if (colon == std::string::npos) continue;
      rport = static_cast<unsigned>(std::stoul(r.substr(colon + 1), nullptr, 16));
      if (rport == port && st == 0x02) return true;
    }
    return false;
  }
};

// Connects under way to silent peers, bounded by 30 s, are all ended by one cut, well before that bound; and no
// connection of theirs is left noted in use.
TEST(ConnectCut, ACutEndsTheConnectsUnderWay) {
  testsupport::TempDir dir;
  struct Case {
    const char* what;
    std::unique_ptr<SilentListener> peer;
    bool (SilentListener::*underWay)() const;
  };
  std::vector<Case> cases;
  cases.push_back({"tcp, taken but never greeted", SilentListener::Tcp(false), &SilentListener::Pending});
  cases.push_back({"tcp, the connect never answered", SilentListener::Tcp(true), &SilentListener::SynSent});
  cases.push_back({"unix socket, taken but never greeted", SilentListener::Unix(dir.File("my.sock")),
                   &SilentListener::Pending});
  ASSERT_EQ(ConnectTimeoutSec(30), 30u) << "a cut came before: the case is not the one meant";

  std::vector<std::future<utils::Error>> connects;
  for (auto& c : cases) {
    ASSERT_TRUE(c.peer) << c.what;
    const std::string conn = "u:p@" + c.peer->address + "/db?timeout=30s";
    connects.push_back(std::async(std::launch::async, [conn] {
      auto [db, err] = OpenDB("mysql", conn);
      if (err) return err;
      return db->Query("SELECT 1", {}).second;
    }));
  }
  for (auto& c : cases) {
    EXPECT_TRUE(testsupport::Eventually([&] { return ((*c.peer).*c.underWay)(); }, 5s)) << c.what;
  }
  ASSERT_FALSE(HasFailure());

  const auto cutAt = std::chrono::steady_clock::now();
  (void)CutInUse();
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].what);
    ASSERT_EQ(connects[i].wait_for(60s), std::future_status::ready);
    const utils::Error err = connects[i].get();
    EXPECT_TRUE(err) << "connected to a peer that never greets";
    // Well before the connects' own bound, however loaded the machine.
    EXPECT_LT(std::chrono::steady_clock::now() - cutAt, std::min(3s * testsupport::Slowness(), 20s)) << err.Text();
  }
  EXPECT_EQ(InUseCount(), 0u);
}

}  // namespace
}  // namespace dbutils
