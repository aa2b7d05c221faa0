// A TCP port on 127.0.0.1 for a test's server to bind.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>

namespace testsupport {

namespace freeport {

inline bool CanBind(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The first port of the range the kernel takes outgoing ports from.
inline int EphemeralLow() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return f >> low && low > 11000 ? low : 32768;
}

}  // namespace freeport

// A port below the ephemeral range that was free a moment ago; 0 when none
// was found. Not in that range: there an outgoing connection of another
// test could take the port between this probe and the server's bind.
// Thread-safe.
inline int FreePort() {
  static std::mutex mu;
  static std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(10000, freeport::EphemeralLow() - 1);
  for (int i = 0; i < 200; i++) {
    int port;
    {
      std::lock_guard lk(mu);
      port = pick(rng);
    }
    if (freeport::CanBind(port)) return port;
  }
  return 0;
}

}  // namespace testsupport
