// Internal to the unit: a layer between a Beast WebSocket stream and its
// transport (TCP, or TLS over TCP) through which the connection writes bytes
// of its own, a close frame, between the stream's writes. The stream writes
// a frame through one or more writes of this layer, the next always started
// from the completion of the one before; so on a strand, between handlers,
// no write of the layer under way means no frame half written. Inject
// waits for such a moment, and the stream's writes that come while the
// injected bytes go out wait for them. Its owner also hears of each read
// that brought bytes.
//
// Thread rule: every operation on the connection's strand.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace PrjHttpWs::detail {

template <class Next>
class WriteGate {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;
  using Done = boost::asio::any_completion_handler<void(boost::beast::error_code, std::size_t)>;

  template <class... A>
  explicit WriteGate(A&&... a) : next_(std::forward<A>(a)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& bufs) {
          next_.async_read_some(bufs, [seen = onReadBytes_, handler = std::move(handler)](
                                          boost::beast::error_code ec, std::size_t n) mutable {
            if (n > 0 && seen) seen();
            std::move(handler)(ec, n);
          });
        },
        token, b);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& bufs) {
          start(std::vector<boost::asio::const_buffer>(boost::asio::buffer_sequence_begin(bufs),
                                                       boost::asio::buffer_sequence_end(bufs)),
                Done(std::move(handler)));
        },
        token, b);
  }

  // Called after each write of the stream has been handed its result (with
  // nothing of the layer left to touch): the owner's chance to Inject.
  void SetOnWriteEnd(std::function<void()> fn) { onWriteEnd_ = std::move(fn); }
  // Called as bytes arrive from the transport, before the stream sees them
  // (so also within a frame that is not whole yet).
  void SetOnReadBytes(std::function<void()> fn) { onReadBytes_ = std::move(fn); }
  // True when no write is under way (between handlers: no frame half
  // written).
  bool Idle() const { return writes_ == 0 && !injecting_; }
  // Writes bytes whole now (Idle must hold), then calls done; the stream's
  // writes meanwhile wait.
  void Inject(std::shared_ptr<const std::vector<unsigned char>> bytes,
              std::function<void(boost::beast::error_code)> done) {
    injecting_ = true;
    boost::asio::async_write(next_, boost::asio::buffer(*bytes),
                             [this, bytes, done = std::move(done)](boost::beast::error_code ec, std::size_t) {
                               injecting_ = false;
                               auto waiting = std::move(waiting_);
                               waiting_.clear();
                               // Still alive: the stream's waiting writes
                               // hold their operations.
                               for (auto& w : waiting) start(std::move(w.first), std::move(w.second));
                               done(ec);
                             });
  }

 private:
  void start(std::vector<boost::asio::const_buffer> bufs, Done handler) {
    if (injecting_) {
      waiting_.emplace_back(std::move(bufs), std::move(handler));
      return;
    }
    writes_++;
    next_.async_write_some(bufs, [this, end = onWriteEnd_, handler = std::move(handler)](
                                     boost::beast::error_code ec, std::size_t n) mutable {
      writes_--;
      std::move(handler)(ec, n);
      // The handler may have ended the last owner of this layer.
      if (end) end();
    });
  }

  Next next_;
  int writes_ = 0;
  bool injecting_ = false;
  std::deque<std::pair<std::vector<boost::asio::const_buffer>, Done>> waiting_;
  std::function<void()> onWriteEnd_;
  std::function<void()> onReadBytes_;
};

// The stream's teardown is its transport's.
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, WriteGate<Next>& s, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

template <class Next>
void teardown(boost::beast::role_type role, WriteGate<Next>& s, boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

}  // namespace PrjHttpWs::detail
