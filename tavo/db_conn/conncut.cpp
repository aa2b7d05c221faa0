#include "conncut.h"

#include <mysql.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

namespace dbutils {
namespace {

struct InUse {
  std::mutex mu;
  std::unordered_map<MYSQL*, my_socket> fds;  // under mu
};

std::atomic<bool> cut{false};
std::atomic<bool> forGood{false};

InUse& TheInUse() {
  static auto* u = new InUse;
  return *u;
}

}  // namespace

void NoteInUse(MYSQL* my) {
  if (my == nullptr) return;
  const my_socket fd = mysql_get_socket(my);
  if (fd < 0) return;
  auto& u = TheInUse();
  std::lock_guard lk(u.mu);
  u.fds[my] = fd;
  if (forGood.load()) (void)::shutdown(fd, SHUT_RDWR);
}

void ForgetInUse(MYSQL* my) {
  if (my == nullptr) return;
  auto& u = TheInUse();
  std::lock_guard lk(u.mu);
  u.fds.erase(my);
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
