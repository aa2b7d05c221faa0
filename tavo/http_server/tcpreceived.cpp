// Apart from the rest: the kernel's TCP header clashes with the C library's,
// which Asio includes.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace PrjHttpUtils {

// TCP_ESTABLISHED of the C library's header.
constexpr unsigned kEstablished = 1;

uint64_t BytesReceived(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  if (len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return 0;
  // The count takes a peer's FIN for a byte: a peer that closed its side
  // sends nothing more.
  if (info.tcpi_state != kEstablished) return 0;
  return info.tcpi_bytes_received;
}

uint64_t BytesAcked(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  if (len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return 0;
  return info.tcpi_bytes_acked;
}

int64_t QuietMs(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  if (len < offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv) return -1;
  // Both count from the connection's start while nothing came or went.
  return info.tcpi_last_data_recv < info.tcpi_last_data_sent ? info.tcpi_last_data_recv : info.tcpi_last_data_sent;
}

}  // namespace PrjHttpUtils
