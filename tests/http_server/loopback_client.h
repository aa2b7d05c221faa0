// Blocking test clients of the HTTP server from loopback addresses of their
// own (127.0.0.x), the requests they send, and handlers that block.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "eventually.h"

namespace testsupport {

using Clock = std::chrono::steady_clock;

// Requests answered of those tried. A flood must leave each kind of client
// 95 % of its requests answered: a kind sends two or three per flood, too
// few to measure a share alone, so a table of floods pools them per kind,
// and each flood's clients together (some 25 requests) meet it too: one
// miss in 20 at most, and one among fewer than 20.
struct Answered {
  int answered = 0;
  int tried = 0;
  void Add(bool ok) {
    ++tried;
    answered += ok;
  }
  Answered& operator+=(const Answered& o) {
    answered += o.answered;
    tried += o.tried;
    return *this;
  }
  bool AtLeast95() const { return tried - answered <= std::max(1, tried / 20); }
};

inline std::ostream& operator<<(std::ostream& os, const Answered& a) {
  return os << a.answered << " of " << a.tried << " answered";
}

// A blocking client connection from source address 127.0.0.<host>, over
// TLS when tls (the handshake within the constructor, Scaled(3 s) at
// most; none made: not Ok).
class Client {
 public:
  Client(int host, int port, bool tls = false) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f000000u | static_cast<uint32_t>(host));
    // The port is chosen at connect, unique by the whole address pair (a
    // port in TIME_WAIT towards another server is free). Bound here, a
    // flood opening and closing tens of thousands of connections would
    // hold every port for a minute: a port taken by bind is kept from
    // every connect on the machine, the next client of this address and
    // the database clients of tests run beside it among them.
    const int one = 1;
    setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Close();
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Close();
    if (fd_ >= 0 && tls) Handshake();
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Ok() const { return fd_ >= 0; }
  bool Send(std::string_view text) {
    while (fd_ >= 0 && !text.empty()) {
      const ssize_t n = ssl_ ? SSL_write(ssl_, text.data(), static_cast<int>(text.size()))
                             : send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      text.remove_prefix(static_cast<size_t>(n));
    }
    return fd_ >= 0;
  }
  // The status of the next reply (its body read by Content-Length); 0 when
  // none came whole within limit.
  int Status(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto end = buf_.find("\r\n\r\n");
      if (end != std::string::npos && buf_.size() >= 12) {
        size_t length = 0;
        if (const auto at = buf_.find("Content-Length: "); at != std::string::npos && at < end) {
          length = std::strtoul(buf_.c_str() + at + 16, nullptr, 10);  // no copy of what follows
        }
        if (buf_.size() >= end + 4 + length) {
          const int status = std::atoi(buf_.c_str() + 9);
          buf_.erase(0, end + 4 + length);
          return status;
        }
      }
      if (!Fill(deadline)) return 0;
    }
  }
  // True once the server closed the connection within limit.
  bool Closed(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Fill(deadline)) {
    }
    return eof_;
  }
  // True once the server closed or reset the connection; does not wait.
  bool Gone() {
    while (Fill(Clock::now())) {
    }
    return fd_ < 0 || eof_;
  }
  int Fd() const { return fd_; }
  void Close() {
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  void Handshake() {
    static SSL_CTX* const ctx = [] {
      // TLS writes to a connection the server closed must fail, not kill.
      std::signal(SIGPIPE, SIG_IGN);
      SSL_CTX* c = SSL_CTX_new(TLS_client_method());
      SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
      // A read that finds only records other than data (the session
      // tickets after the handshake) returns, for Fill to wait within its
      // limit: retried, it would block on the socket up to the handshake's.
      SSL_CTX_clear_mode(c, SSL_MODE_AUTO_RETRY);
      return c;
    }();
    const auto ms = Scaled(std::chrono::milliseconds(3000)).count();
    timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) Close();
  }
  bool Fill(Clock::time_point deadline) {
    char chunk[16384];
    while (fd_ >= 0 && !eof_) {
      if (!ssl_ || SSL_pending(ssl_) == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd_, POLLIN, 0};
        if (left < 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      }
      const ssize_t n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buf_.append(chunk, static_cast<size_t>(n));
        return true;
      }
      // Part of a TLS record (or a session ticket): wait for more.
      if (ssl_ && SSL_get_error(ssl_, static_cast<int>(n)) == SSL_ERROR_WANT_READ) continue;
      eof_ = true;
    }
    return false;
  }
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool eof_ = false;
  std::string buf_;
};

inline std::string Get(std::string_view path) { return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n"; }
inline std::string PostHead(std::string_view path, size_t length) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

// One request on a fresh connection from host: its status (0 for none
// within limit), and how long it took.
inline std::pair<int, Clock::duration> Once(int host, int port, const std::string& request,
                                            std::chrono::milliseconds limit, bool tls = false) {
  const auto start = Clock::now();
  Client c(host, port, tls);
  const int status = c.Send(request) ? c.Status(limit) : 0;
  return {status, Clock::now() - start};
}

// A client keeping its connection between requests. One it finds closed
// before it sends (put out while idle) it opens again, as HTTP clients do;
// a connection closed once the request went out is not sent again: that
// request is lost.
class KeptAlive {
 public:
  KeptAlive(int host, int port, bool tls = false)
      : host_(host), port_(port), tls_(tls), c_(std::make_unique<Client>(host, port, tls)) {}
  int Status(const std::string& request, std::chrono::milliseconds limit) {
    if (c_->Gone()) {
      ++reopened_;
      c_ = std::make_unique<Client>(host_, port_, tls_);
    }
    return c_->Send(request) ? c_->Status(limit) : 0;
  }
  int Reopened() const { return reopened_; }

 private:
  int host_, port_;
  bool tls_;
  std::unique_ptr<Client> c_;
  int reopened_ = 0;
};

// Handlers that block until released (or until their bound passes).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> entered{0};
  void Hold(std::chrono::milliseconds most) {
    ++entered;
    std::unique_lock lk(mu);
    cv.wait_for(lk, most, [this] { return open; });
  }
  void Open() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
};

}  // namespace testsupport
