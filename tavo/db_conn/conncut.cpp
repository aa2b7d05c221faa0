#include "conncut.h"

#include <fcntl.h>
#include <mysql.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

namespace dbutils {
namespace {

// Each connection in use by a second number of its socket, owned here: the
// client library closes its own number inside a call that finds the
// connection broken, and the process may hand that number to any socket it
// opens next, but this one stays the connection's until ForgetInUse closes
// it. A shutdown through it ends the connection (one socket, two numbers).
struct InUse {
  std::mutex mu;
  std::unordered_map<MYSQL*, int> fds;  // under mu
};

std::atomic<bool> cut{false};
std::atomic<bool> forGood{false};

InUse& TheInUse() {
  static auto* u = new InUse;
  return *u;
}

}  // namespace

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
  for (const auto& [my, fd] : u.fds) (void)::shutdown(fd, SHUT_RDWR);
  return u.fds.size();
}

size_t InUseCount() {
  auto& u = TheInUse();
  std::lock_guard lk(u.mu);
  return u.fds.size();
}

}  // namespace dbutils
