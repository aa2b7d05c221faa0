// Inside of HttpServer, shared by the server core and the plain and TLS
// session files only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "httpserver.h"

namespace PrjHttpUtils {

// Fixed set of blocking threads; Post wakes one.
class HandlerPool {
 public:
  explicit HandlerPool(int threads);
  ~HandlerPool();
  void Post(std::function<void()> fn);

 private:
  void Run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

struct TlsState;  // the TLS context (httpsession_tls.cpp)
std::pair<std::shared_ptr<TlsState>, utils::Error> MakeTlsState(const std::string& certFile,
                                                                  const std::string& keyFile);

struct HttpServer::Impl {
  ServerOptions opts;
  HandlerFunc handler;
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor{ioc};
  std::shared_ptr<TlsState> tls;
  std::atomic<int> port{0};
  std::atomic<bool> closed{false};
  std::unique_ptr<HandlerPool> pool;

  void Accept();
};

// Runs the exchange handler guarded: false when it failed.
bool RunHandler(const HandlerFunc& h, ResponseWriter& w, HttpRequest& r);

void StartPlainSession(HttpServer::Impl& srv, boost::asio::ip::tcp::socket sock);
void StartTlsSession(HttpServer::Impl& srv, boost::asio::ip::tcp::socket sock);

}  // namespace PrjHttpUtils
