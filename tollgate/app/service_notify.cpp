/*
 * Sends a state text to the service manager as one datagram, over a socket opened and closed
 * within the call.
 */
#include "service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tollgate {

bool NotifyServiceManager(std::string_view state) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (!env || (env[0] != '/' && env[0] != '@')) return false;
  const std::string path = env;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // With Linux's 108-byte sun_path, a filesystem path may have 107 bytes, leaving room for its
  // zero; an abstract name may fill all 108.
  if (path.size() > sizeof addr.sun_path - (path[0] == '/' ? 1 : 0)) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (path[0] == '@') {
    addr.sun_path[0] = '\0';  // abstract: the name is exactly the bytes given
  } else {
    len += 1;  // the terminating zero
  }
  // Non-blocking, so a full receiver queue makes sendto fail at once instead of holding up the
  // caller.
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const ssize_t sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  close(fd);
  return sent == static_cast<ssize_t>(state.size());
}

}  // namespace tollgate
