// Reference for the HTTP server's load figures: a bare Beast asynchronous
// server (keep-alive, handler inline on the I/O threads) with the same two
// routes. Prints its port, serves until killed.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "json20.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Each pending handler holds a shared pointer to the session, which keeps it alive; once a handler
// starts no further operation, the session is destroyed. Read and Reply take turns, so one
// operation at a time uses the stream.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket s) : stream_(std::move(s)) {}
  void Read() {
    // Only the message is reset. The buffer stays, as it may already hold bytes of the next
    // request.
    req_ = {};
    http::async_read(stream_, buf_, req_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->stream_.close();
      self->Reply();
    });
  }

 private:
  void Reply() {
    // The write refers to the response until it completes, so the handler shares its ownership.
    auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, req_.version());
    if (req_.target() == "/json20") {
      res->set(http::field::content_type, "application/json");
      res->body() = Json20Reply();
    } else {
      res->set(http::field::content_type, "text/plain; charset=utf-8");
      res->body() = "hello world";
    }
    res->keep_alive(req_.keep_alive());
    // Content-Length is derived from the body, so the body must be set first.
    res->prepare_payload();
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
      if (ec || !res->keep_alive()) return self->stream_.close();
      self->Read();
    });
  }
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
};

void Accept(tcp::acceptor& a, asio::io_context& ioc) {
  // The strand keeps handlers of one connection from running at once on several threads. Accepting
  // starts again even after an error.
  a.async_accept(asio::make_strand(ioc), [&a, &ioc](beast::error_code ec, tcp::socket s) {
    if (!ec) std::make_shared<Session>(std::move(s))->Read();
    Accept(a, ioc);
  });
}

}  // namespace

int main(int argc, char** argv) {
  int threads = argc > 1 ? std::atoi(argv[1]) : 2;
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::printf("%d\n", a.local_endpoint().port());
  std::fflush(stdout);
  Accept(a, ioc);
  std::vector<std::thread> ts;
  // The main thread also serves: with 4 threads, three are started here.
  for (int i = 1; i < threads; ++i) ts.emplace_back([&] { ioc.run(); });
  ioc.run();
}
