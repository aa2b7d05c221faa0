// Internal to the unit: the Beast connection behind IWsConn, shared by the
// plain and the TLS dialer. Every operation is started on the connection's
// strand and its caller waits for the completion (reads: for the next frame
// read ahead); handlers hold the connection alive, and what they call back
// (the activity callback) is dropped on the strand by Close.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "ws_io.h"
#include "ws_write_gate.h"
#include "wsconn.h"

namespace PrjHttpWs::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

inline utils::Error ToError(const beast::error_code& ec) {
  return ec ? utils::Error(ec.message()) : utils::Error();
}

// A close code a peer may send (RFC 6455 section 7.4): the defined and
// registered ones of 1000-2999, and 3000-4999.
inline bool IsValidCloseCode(unsigned code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// Stream: websocket::stream<...>; Policy::Secure(conn, host, next) runs the
// TLS handshake (or nothing) between the TCP connect and the upgrade.
template <class Stream, class Policy>
class BeastWsConn final : public IWsConn, public std::enable_shared_from_this<BeastWsConn<Stream, Policy>> {
 public:
  using Strand = asio::strand<asio::io_context::executor_type>;

  template <class... A>
  // keep: what the layers refer to (the TLS context); outlives the stream.
  BeastWsConn(std::string url, std::shared_ptr<void> keep, Strand strand, A&&... layerArgs)
      : url_(std::move(url)), keep_(std::move(keep)), strand_(strand), ws_(strand, std::forward<A>(layerArgs)...) {}

  Stream& ws() { return ws_; }
  Strand& strand() { return strand_; }

  // Connect, secure, upgrade; blocks the caller. A Close (or a cancel of
  // opts.cancel) meanwhile makes it fail at the next step.
  utils::Error Open(const WsUrl& u, const std::string& origin, const WsDialOptions& opts) {
    auto self = this->shared_from_this();
    struct Detach {
      WsDialCancel* c;
      ~Detach() {
        if (c) c->Detach();
      }
    } detach{opts.cancel.get()};
    if (opts.cancel) {
      std::weak_ptr<BeastWsConn> weak = self;
      if (!opts.cancel->Attach([weak] {
            if (auto conn = weak.lock()) conn->Close();
          })) {
        return ToError(asio::error::operation_aborted);
      }
    }
    tcp::resolver resolver(WsIoContext());
    beast::error_code ec;
    auto endpoints = resolver.resolve(u.host, u.port, ec);
    if (ec) return ToError(ec);
    maxFrame_ = opts.maxFrameSize > 0 ? opts.maxFrameSize : kDefaultWsMaxFrameSize;
    std::weak_ptr<BeastWsConn> weakSelf = self;
    ws_.next_layer().SetOnWriteEnd([weakSelf] {
      if (auto conn = weakSelf.lock()) conn->maybeSendClose();
    });
    ws_.next_layer().SetOnReadBytes([weakSelf] {
      if (auto conn = weakSelf.lock()) conn->lastHeard_ = std::chrono::steady_clock::now();
    });
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto fut = done->get_future();
    auto timeout = std::chrono::nanoseconds(opts.timeout.Nanoseconds());
    asio::post(strand_, [self, done, endpoints, timeout, u, origin] {
      if (self->closed_) return done->set_value(asio::error::operation_aborted);
      auto& lowest = beast::get_lowest_layer(self->ws_);
      lowest.expires_after(timeout);
      lowest.async_connect(endpoints, [self, done, timeout, u, origin](beast::error_code ec, const tcp::endpoint&) {
        if (!ec && self->closed_) ec = asio::error::operation_aborted;
        if (ec) return done->set_value(ec);
        Policy::Secure(*self, u.host, [self, done, timeout, u, origin](beast::error_code ec) {
          if (!ec && self->closed_) ec = asio::error::operation_aborted;
          if (ec) return done->set_value(ec);
          beast::get_lowest_layer(self->ws_).expires_never();
          websocket::stream_base::timeout t{};
          t.handshake_timeout = timeout;
          t.idle_timeout = websocket::stream_base::none();
          t.keep_alive_pings = false;
          self->ws_.set_option(t);
          self->ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
            if (!origin.empty()) req.set(beast::http::field::origin, origin);
          }));
          self->ws_.read_message_max(static_cast<std::size_t>(self->maxFrame_));
          // The stream is a member: it never outlives the connection.
          self->ws_.control_callback([raw = self.get()](websocket::frame_type kind, beast::string_view) {
            if (raw->activity_) raw->activity_();
            if (kind != websocket::frame_type::close) return;
            raw->peerClosed_ = true;
            // The answer to our own close frame ends the closing handshake:
            // the socket goes, and the read that took it fails. Before ours
            // went out, the layer's answer is ours.
            if (raw->closeSent_) {
              raw->closeNow();
            } else {
              raw->closeFrameDue_ = false;
              raw->answerInvalidCloseCode();
            }
          });
          auto res = std::make_shared<websocket::response_type>();
          self->ws_.async_handshake(*res, u.hostHeader, u.target, [self, done, res](beast::error_code ec) {
            // No extension and no subprotocol is offered: an answer that
            // names one fails the connection (RFC 6455 section 4.1).
            if (!ec && (res->count(beast::http::field::sec_websocket_extensions) > 0 ||
                        res->count(beast::http::field::sec_websocket_protocol) > 0)) {
              self->unoffered_ = true;  // read by Open after the promise
              ec = websocket::error::upgrade_declined;  // Open gives the real error
            }
            done->set_value(ec);
          });
        });
      });
    });
    const beast::error_code opened = fut.get();
    if (unoffered_) return ErrUnofferedExtension();
    return ToError(opened);
  }

  bool EndedByPeer() const override { return peerEnded_.load(); }

  // Reads ahead: after the first call one read stays in flight on the
  // strand while fewer than kReadAhead frames wait, so a caller taking
  // frames in a loop does not wait for a round trip to the I/O thread per
  // frame. After an error (the last entry queued) nothing more is read.
  std::tuple<uint8_t, std::string, utils::Error> Read(const std::function<void()>& onActivity) override {
    auto self = this->shared_from_this();
    std::unique_lock lk(qmu_);
    if (!started_) {
      started_ = true;
      inflight_ = true;
      asio::post(strand_, [self, onActivity] {
        if (!self->closed_) self->activity_ = onActivity;
        self->readNext();
      });
    }
    qcv_.wait(lk, [this] { return !queue_.empty(); });
    Result r = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ -= std::get<1>(r).size();
    if (!inflight_ && !ended_) {
      inflight_ = true;
      asio::post(strand_, [self] { self->readNext(); });
    }
    return r;
  }

  utils::Error Write(uint8_t type, std::string_view data) override {
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto fut = done->get_future();
    auto self = this->shared_from_this();
    // data stays valid: this caller waits for the completion.
    asio::post(strand_, [self, done, type, data] {
      // Nothing follows our close frame.
      if (self->closed_ || self->ownClose_) return done->set_value(asio::error::operation_aborted);
      self->writing_++;
      auto handler = [self, done](beast::error_code ec, std::size_t = 0) {
        done->set_value(ec);
        --self->writing_;
        self->maybeSendClose();
      };
      if (type == PingMessage) {
        self->ws_.async_ping({}, handler);
      } else {
        self->ws_.text(type == TextMessage);
        self->ws_.async_write(asio::buffer(data.data(), data.size()), handler);
      }
    });
    return ToError(fut.get());
  }

  void Close() override {
    auto self = this->shared_from_this();
    asio::post(strand_, [self] { self->closeNow(); });
  }

  // The close frame is written here rather than by the layer's close,
  // which would drop every data frame still arriving: those were sent
  // before the peer saw our close, and reads go on taking them (RFC 6455
  // section 5.5.1) until the peer's close frame ends the handshake.
  void CloseGracefully(utils::Duration wait) override {
    auto self = this->shared_from_this();
    asio::post(strand_, [self, wait] {
      if (self->closed_ || self->ownClose_) return;
      self->ownClose_ = true;
      self->closeWait_ = std::chrono::nanoseconds(wait.Nanoseconds());
      const auto now = std::chrono::steady_clock::now();
      self->closeUntil_ = now + kCloseReadMost;
      self->lastHeard_ = std::max(self->lastHeard_, now);
      self->closeTimer_ = std::make_unique<asio::steady_timer>(self->strand_);
      self->waitClose(now + self->closeWait_);
      // The peer's close came first: the layer answers it.
      if (self->peerClosed_ || self->layerClose_) return;
      // A frame being written goes out whole first.
      self->closeFrameDue_ = true;
      self->maybeSendClose();
    });
  }

  std::string RemoteAddr() const override { return url_; }

 private:
  using Result = std::tuple<uint8_t, std::string, utils::Error>;
  // Frames read ahead: at most this many, and no new read while they hold
  // kReadAheadBytes or more.
  static constexpr size_t kReadAhead = 256;
  static constexpr size_t kReadAheadBytes = size_t(4) << 20;
  // A read buffer grown past this is given back after its frame.
  static constexpr size_t kKeptReadBuffer = size_t(64) << 10;

  // On the strand, as the peer's close frame is read: Beast echoes any code
  // it does not know to be invalid (5000 and above among them); such a code
  // is answered with 1002 instead. The close started here sends its frame
  // first, and the read that took the peer's frame then ends.
  void answerInvalidCloseCode() {
    const auto code = ws_.reason().code;
    if (code == websocket::close_code::none || IsValidCloseCode(code) || closed_ || layerClose_) return;
    layerClose_ = true;
    ws_.async_close(websocket::close_code::protocol_error,
                    [self = this->shared_from_this()](beast::error_code) { self->closeNow(); });
  }

  // On the strand, after our close: the next look at the peer's silence.
  // The timer is set only here and by its own handler, never while a wait
  // is pending, so no handler already due runs for a wait set aside.
  void waitClose(std::chrono::steady_clock::time_point at) {
    closeTimer_->expires_at(std::min(at, closeUntil_));
    closeTimer_->async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->checkClose();
    });
  }

  // On the strand, when the close's timer ends: the socket closes once the
  // peer was silent for closeWait_ while a read waited on it (from the read
  // asked for, or the last bytes read), and nothing waits in the socket,
  // but not after closeUntil_. A reader that is behind (its frames read
  // ahead waiting) is no silence of the peer.
  void checkClose() {
    if (closed_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= closeUntil_) return closeNow();
    if (!readWaiting_) {
      bool ended;
      {
        std::lock_guard lk(qmu_);
        ended = ended_;
      }
      // Reading ended (a failed read): nothing more is taken.
      if (ended) return closeNow();
      return waitClose(now + closeWait_);
    }
    const auto quietFrom = std::max(lastHeard_, readAskedAt_);
    if (now < quietFrom + closeWait_) return waitClose(quietFrom + closeWait_);
    beast::error_code ec;
    if (beast::get_lowest_layer(ws_).socket().available(ec) > 0 && !ec) return waitClose(now + closeWait_);
    closeNow();
  }

  // On the strand.
  void closeNow() {
    closed_ = true;
    activity_ = nullptr;
    if (closeTimer_) closeTimer_->cancel();
    beast::get_lowest_layer(ws_).close();
  }

  // On the strand, once due and no frame is being written: our close frame
  // (1000, normal), masked as a client's frames are.
  void maybeSendClose() {
    if (!closeFrameDue_ || closed_ || writing_ > 0 || !ws_.next_layer().Idle()) return;
    closeFrameDue_ = false;
    closeSent_ = true;
    std::random_device rd;
    const uint32_t key = rd();
    const unsigned char mask[4] = {static_cast<unsigned char>(key >> 24), static_cast<unsigned char>(key >> 16),
                                   static_cast<unsigned char>(key >> 8), static_cast<unsigned char>(key)};
    auto frame = std::make_shared<const std::vector<unsigned char>>(std::vector<unsigned char>{
        0x88, 0x82, mask[0], mask[1], mask[2], mask[3], static_cast<unsigned char>(0x03 ^ mask[0]),
        static_cast<unsigned char>(0xE8 ^ mask[1])});
    auto self = this->shared_from_this();
    ws_.next_layer().Inject(frame, [self](beast::error_code ec) {
      if (ec) self->closeNow();
    });
  }

  // On the strand: one read, unless the queue is full or reading ended.
  void readNext() {
    {
      std::lock_guard lk(qmu_);
      if (ended_ || queue_.size() >= kReadAhead || queuedBytes_ >= kReadAheadBytes) {
        inflight_ = false;
        readWaiting_ = false;
        return;
      }
    }
    // A read waits on the peer: the close's wait runs from now.
    readWaiting_ = true;
    readAskedAt_ = std::chrono::steady_clock::now();
    auto self = this->shared_from_this();
    rbuf_.clear();
    ws_.async_read(rbuf_, [self](beast::error_code ec, std::size_t) {
      self->readWaiting_ = false;
      Result r;
      if (ec == websocket::error::closed || ec == websocket::condition::protocol_violation) {
        self->peerEnded_.store(true);
      }
      if (ec == websocket::error::message_too_big) {
        r = Result{0, std::string(), ErrFrameTooLarge()};
      } else if (ec) {
        r = Result{0, std::string(), ToError(ec)};
      } else {
        if (self->activity_) self->activity_();
        r = Result{self->ws_.got_text() ? TextMessage : BinaryMessage, beast::buffers_to_string(self->rbuf_.data()),
                   utils::Error()};
      }
      if (self->rbuf_.capacity() > kKeptReadBuffer) {
        self->rbuf_.clear();
        self->rbuf_.shrink_to_fit();
      }
      {
        std::lock_guard lk(self->qmu_);
        self->queuedBytes_ += std::get<1>(r).size();
        self->queue_.push_back(std::move(r));
        if (ec) {
          self->ended_ = true;
          self->inflight_ = false;
        }
      }
      self->qcv_.notify_one();
      if (!ec) self->readNext();
    });
  }

  const std::string url_;
  std::shared_ptr<void> keep_;
  Strand strand_;
  Stream ws_;
  // Strand-only state.
  beast::flat_buffer rbuf_;
  std::function<void()> activity_;
  bool closed_ = false;
  bool layerClose_ = false;  // the layer's close answering an invalid code
  bool ownClose_ = false;  // CloseGracefully came: reads go on until the answer
  bool closeFrameDue_ = false;  // ours, once the write under way is out
  bool closeSent_ = false;  // ours went out
  bool peerClosed_ = false;  // the peer's close frame came
  int writing_ = 0;  // frames of Write under way
  std::unique_ptr<asio::steady_timer> closeTimer_;
  std::chrono::steady_clock::duration closeWait_{};
  std::chrono::steady_clock::time_point closeUntil_{};
  bool readWaiting_ = false;  // a read of ours waits on the peer
  std::chrono::steady_clock::time_point readAskedAt_{};  // when it was asked for
  std::chrono::steady_clock::time_point lastHeard_{};  // the last bytes read
  uint64_t maxFrame_ = kDefaultWsMaxFrameSize;  // set by Open before any read
  // Frames read ahead, shared with the reading caller.
  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<Result> queue_;
  size_t queuedBytes_ = 0;
  bool started_ = false, inflight_ = false, ended_ = false;
  // Set before the dial's promise or the failed read's queue entry.
  bool unoffered_ = false;
  std::atomic<bool> peerEnded_{false};
};

}  // namespace PrjHttpWs::detail
