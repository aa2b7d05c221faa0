// A server on 127.0.0.1 and a free port, serving on its own thread while
// the fixture lives.
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "httpserver.h"
#include "servemux.h"

namespace testsupport {

// A port on 127.0.0.1 free a moment ago: bound, then given back; 0 when
// none could be bound.
inline int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

class RunningServer {
 public:
  RunningServer(PrjHttpUtils::ServerOptions o, PrjHttpUtils::HandlerFunc h) : svr_(Local(std::move(o)), std::move(h)) {
    auto err = svr_.Listen();
    EXPECT_FALSE(err) << err.Text();
    thread_ = std::thread([this] { svr_.Serve(); });
  }
  explicit RunningServer(PrjHttpUtils::HandlerFunc h) : RunningServer(PrjHttpUtils::ServerOptions{}, std::move(h)) {}
  ~RunningServer() {
    svr_.Shutdown();
    thread_.join();
  }
  int Port() const { return svr_.Port(); }
  size_t OpenConnections() const { return svr_.OpenConnections(); }
  size_t BodyBytesHeld() const { return svr_.BodyBytesHeld(); }
  PrjHttpUtils::HttpServer::Counts Counts() const { return svr_.GetCounts(); }

 private:
  static PrjHttpUtils::ServerOptions Local(PrjHttpUtils::ServerOptions o) {
    o.Addr = "127.0.0.1:0";
    return o;
  }
  PrjHttpUtils::HttpServer svr_;
  std::thread thread_;
};

}  // namespace testsupport
