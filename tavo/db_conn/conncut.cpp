#include "conncut.h"

#include <fcntl.h>
#include <mysql.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace dbutils {
namespace {

// Each connection in use by a second number of its socket, owned here: the
// client library closes its own number inside a call that finds the
// connection broken, and the process may hand that number to any socket it
// opens next, but this one stays the connection's until ForgetInUse closes
// it. A shutdown through it ends the connection (one socket, two numbers).
// Connects under way by the socket they wait on: the library's own number,
// which it keeps open while it waits in WaitIo.
struct InUse {
  std::mutex mu;
  std::unordered_map<MYSQL*, int> fds;  // under mu
  std::unordered_set<int> connecting;  // under mu
  uint64_t cuts = 0;                    // under mu
};

constexpr uint64_t kNoConnect = UINT64_MAX;
// The cuts counted when this thread's connect began; kNoConnect outside one.
thread_local uint64_t connectFrom = kNoConnect;

std::atomic<bool> cut{false};
std::atomic<bool> forGood{false};

InUse& TheInUse() {
  static auto* u = new InUse;
  return *u;
}

// The library's wait on a connection's socket (timeoutMs < 0: none), as its
// own: 1 when ready, 0 at the time-out, -1 on error. Within a watched
// connect, a cut ends it (0, at once when it came before the wait).
int WaitIo(my_socket fd, my_bool isRead, int timeoutMs) {
  auto& u = TheInUse();
  const bool watched = connectFrom != kNoConnect;
  if (watched) {
    std::lock_guard lk(u.mu);
    if (u.cuts != connectFrom) {
      errno = ETIMEDOUT;
      return 0;
    }
    u.connecting.insert(fd);
  }
  pollfd p{fd, static_cast<short>(isRead ? POLLIN : POLLOUT), 0};
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int left = timeoutMs < 0 ? -1 : timeoutMs;
  int rc;
  while ((rc = ::poll(&p, 1, left)) < 0 && errno == EINTR) {
    if (timeoutMs < 0) continue;
    left = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count());
    if (left <= 0) {
      rc = 0;
      break;
    }
  }
  const int saved = rc == 0 ? ETIMEDOUT : errno;
  if (watched) {
    std::lock_guard lk(u.mu);
    u.connecting.erase(fd);
  }
  errno = saved;
  return rc;
}

}  // namespace

ConnectWatch::ConnectWatch(MYSQL* my) {
  auto& u = TheInUse();
  {
    std::lock_guard lk(u.mu);
    connectFrom = u.cuts;
  }
  if (my != nullptr) mysql_optionsv(my, MARIADB_OPT_IO_WAIT, &WaitIo);
}

ConnectWatch::~ConnectWatch() { connectFrom = kNoConnect; }

bool NoteInUse(MYSQL* my) {
  if (my == nullptr) return true;
  const my_socket fd = mysql_get_socket(my);
  if (fd < 0) return true;
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return false;
  int old = -1;
  {
    auto& u = TheInUse();
    std::lock_guard lk(u.mu);
    auto [it, fresh] = u.fds.try_emplace(my, own);
    if (!fresh) {
      old = it->second;
      it->second = own;
    }
    if (forGood.load()) (void)::shutdown(own, SHUT_RDWR);
  }
  if (old >= 0) ::close(old);
  return true;
}

void ForgetInUse(MYSQL* my) {
  if (my == nullptr) return;
  int own = -1;
  {
    auto& u = TheInUse();
    std::lock_guard lk(u.mu);
    auto it = u.fds.find(my);
    if (it == u.fds.end()) return;
    own = it->second;
    u.fds.erase(it);
  }
  ::close(own);
}

unsigned ConnectTimeoutSec(unsigned configured) {
  const unsigned bound = configured > 0 ? configured : kConnectTimeoutDefaultSec;
  return cut.load() ? std::min(bound, kConnectTimeoutCutSec) : bound;
}

bool ConnectsCut() { return forGood.load(); }

void AllowConnectsAgain() { forGood.store(false); }

size_t CutInUse(bool forGoodToo) {
  cut.store(true);
  if (forGoodToo) forGood.store(true);
  auto& u = TheInUse();
  std::lock_guard lk(u.mu);
  ++u.cuts;
  for (const auto& [my, fd] : u.fds) (void)::shutdown(fd, SHUT_RDWR);
  // A connect's socket: a greeting or login waited for ends, an answer to
  // the connect waited for too (the kernel drops the attempt).
  for (const int fd : u.connecting) (void)::shutdown(fd, SHUT_RDWR);
  return u.fds.size();
}

size_t InUseCount() {
  auto& u = TheInUse();
  std::lock_guard lk(u.mu);
  return u.fds.size();
}

}  // namespace dbutils
