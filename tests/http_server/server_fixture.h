// A server on 127.0.0.1 and a free port, serving on its own thread while
// the fixture lives.
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include "httpserver.h"
#include "servemux.h"

namespace testsupport {

// Construction listens first and only then starts the thread that runs Serve, so Port can be asked
// as soon as the constructor returns.
class RunningServer {
 public:
  RunningServer(PrjHttpUtils::ServerOptions o, PrjHttpUtils::HandlerFunc h) : svr_(Local(std::move(o)), std::move(h)) {
    auto err = svr_.Listen();
    EXPECT_FALSE(err) << err.Text();
    thread_ = std::thread([this] { svr_.Serve(); });
  }
  explicit RunningServer(PrjHttpUtils::HandlerFunc h) : RunningServer(PrjHttpUtils::ServerOptions{}, std::move(h)) {}
  ~RunningServer() {
    // Shutdown comes before the join, since the thread is busy in Serve, and a std::thread still
    // joinable when destroyed ends the program.
    svr_.Shutdown();
    thread_.join();
  }
  int Port() const { return svr_.Port(); }
  size_t OpenConnections() const { return svr_.OpenConnections(); }
  size_t BodyBytesHeld() const { return svr_.BodyBytesHeld(); }
  PrjHttpUtils::HttpServer::Counts Counts() const { return svr_.GetCounts(); }

 private:
  static PrjHttpUtils::ServerOptions Local(PrjHttpUtils::ServerOptions o) {
    // Replaces whatever address the caller set; port 0 lets the system pick a free one.
    o.Addr = "127.0.0.1:0";
    return o;
  }
  PrjHttpUtils::HttpServer svr_;
  std::thread thread_;
};

}  // namespace testsupport
