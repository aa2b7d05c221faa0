// One connection of the server, over a plain or TLS stream (CRTP: Derived
// gives Stream(), Close() and kReadsSocketBytes: whether its reads take the
// socket's bytes as they are; when not, ConsumedMark(): the received bytes
// accounted for once a request is read, and Closing(): whether its close
// has begun). Everything of a session runs on its strand.
// The handler runs (holding a handler slot of its lane, taken under the
// lane's fair shares, or waited for at most SlotWaitBound) on the I/O
// thread that completed the read and the reply is written from there,
// unless too many I/O threads are in handlers: then it runs on the pool and
// posts its reply back. One request is in hand at a time, so replies keep
// request order. A session is listed in the server's connection table from
// Admit to its end, and holds the bytes of its request body that arrived in
// the server's body budget (and, for a large body, its address's share),
// and the body's weight once read whole, until the reply is written.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "arrivingbody.h"
#include "filechunkbody.h"
#include "httpserver_impl.h"
#include "panic_guard.h"

namespace PrjHttpUtils {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

template <class Derived>
class SessionBase : public ConnectionSlot {
 public:
  SessionBase(HttpServer::Impl& srv, std::pair<std::string, std::string> remote)
      : ConnectionSlot(std::move(remote.first)), srv_(srv), remote_(std::move(remote.second)) {}
  ~SessionBase() override {
    if (listed_) {
      srv_.connections.Remove(listed_.value());
    } else if (waitedForPlace_) {
      srv_.connections.GiveUpWaiting(this);
    }
    GiveBodyBytes();
    if (inExchange_) srv_.exchanges.End();
  }

  // On the accept strand, at once: true to start now; false when the
  // table has no room, now or within kPlaceWait (then Refuse runs on the
  // session's strand), or, when it waits, Start once it is admitted.
  bool Admit() {
    lastActive.store(SteadyNowNs(), std::memory_order_relaxed);
    fd.store(beast::get_lowest_layer(self().Stream()).socket().native_handle(), std::memory_order_relaxed);
    ConnectionTable::Handle h;
    int64_t wakeAt = 0;
    switch (srv_.connections.Admit(shared(), &h, &wakeAt)) {
      case ConnectionTable::Admission::kListed:
        listed_ = h;
        return true;
      case ConnectionTable::Admission::kRefused:
        srv_.connectionsRefused.Add();
        self().Refuse();
        return false;
      case ConnectionTable::Admission::kWaits:
        waitedForPlace_ = true;
        break;
    }
    // On its own strand, as Admitted's start (which may come first).
    boost::asio::post(self().Stream().get_executor(), [s = shared(), wakeAt] {
      if (s->placeSettled_) return;
      s->placeDeadline_ = std::chrono::steady_clock::now() + kPlaceWait;
      s->placeTimer_.emplace(s->self().Stream().get_executor());
      s->WaitForPlace(wakeAt);
      s->WatchWhileWaiting();
    });
    return false;
  }

  // While it waits for a place with nothing come: a client that closed
  // leaves the line at once, unanswered and not counted refused. Looks now
  // and at the socket's wakes (one showing nothing looked past: wakes
  // left); the watch ends at the first byte come (bytes waiting wake it at
  // once, again and again).
  void WatchWhileWaiting(int wakes = 2) {
    int unread = 0;
    const PeerEnd end = PeerEndOf(fd.load(std::memory_order_relaxed), &unread);
    if (end == PeerEnd::kReset || (end == PeerEnd::kClosed && unread == 0)) {
      if (!srv_.connections.GiveUpWaiting(this)) return;  // admitted first
      placeSettled_ = true;
      if (placeTimer_) placeTimer_->cancel();
      beast::error_code ignored;
      beast::get_lowest_layer(self().Stream()).socket().close(ignored);
      return;
    }
    if (unread > 0 || wakes == 0) return;
    beast::get_lowest_layer(self().Stream())
        .socket()
        .async_wait(boost::asio::socket_base::wait_read, [s = shared(), wakes](beast::error_code ec) {
          if (!ec && !s->placeSettled_) s->WatchWhileWaiting(wakes - 1);
        });
  }

  // At the end of its wait: a waiter whose request has begun to come waits
  // on (once) a request rate's window more. Places held by requests that
  // stall come free at that window's end, and a head may take that long to
  // come; its request whole, it goes before those.
  bool WaitsOnForItsRequest() {
    if (placeWaitedOn_ || srv_.opts.RequestMinRate == 0) return false;
    placeWaitedOn_ = true;
    const int fdNow = fd.load(std::memory_order_relaxed);
    int unread = 0;
    if (PeerEndOf(fdNow, &unread) != PeerEnd::kOpen || unread <= 0) return false;
    placeDeadline_ += srv_.opts.RequestRateWindow;
    return true;
  }

  void WakeAt(int64_t at) override {
    boost::asio::post(self().Stream().get_executor(), [s = shared(), at] {
      if (s->placeSettled_) return;
      if (!s->placeTimer_) {  // the wait begins after: it looks again at once
        s->placeWake_ = at;
        return;
      }
      if (at < s->placeWake_) s->WaitForPlace(at);
    });
  }

  // Waits for Admitted or NoPlace, looking again at wakeAt (steady ns; 0:
  // none), until placeDeadline_. The timer's handler holds the session.
  void WaitForPlace(int64_t wakeAt) {
    if (placeWake_ != 0 && (wakeAt == 0 || placeWake_ < wakeAt)) wakeAt = placeWake_;
    auto at = placeDeadline_;
    if (wakeAt != 0) {
      const auto wake = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(wakeAt));
      at = std::min(at, wake);
    }
    placeWake_ = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    placeTimer_->expires_at(at);
    placeTimer_->async_wait([s = shared()](beast::error_code ec) {
      if (ec || s->placeSettled_) return;
      s->placeWake_ = 0;
      if (std::chrono::steady_clock::now() < s->placeDeadline_ || s->WaitsOnForItsRequest()) {
        s->WaitForPlace(s->srv_.connections.Offer());
        return;
      }
      (void)s->srv_.connections.Offer();  // a last look
      if (!s->srv_.connections.GiveUpWaiting(s.get())) return;  // admitted first
      s->srv_.connectionsRefused.Add();
      s->self().Refuse();
    });
  }

  void Admitted(ConnectionHandle h) override {
    listed_ = h;
    lastActive.store(SteadyNowNs(), std::memory_order_relaxed);
    boost::asio::post(self().Stream().get_executor(), [s = shared()] {
      s->placeSettled_ = true;
      if (s->placeTimer_) s->placeTimer_->cancel();
      beast::error_code ignored;
      beast::get_lowest_layer(s->self().Stream()).socket().cancel(ignored);  // the watch
      s->self().Start();
    });
  }

  void NoPlace() override {
    boost::asio::post(self().Stream().get_executor(), [s = shared()] {
      s->placeSettled_ = true;
      if (s->placeTimer_) s->placeTimer_->cancel();
      s->srv_.connectionsRefused.Add();
      s->self().Refuse();
    });
  }

  // Reset rather than closed: the kernel drops what the client left
  // unread instead of holding it until taken. A wait for a slot is given
  // up; a slot that came meanwhile is passed on (RunHandlerAndReply).
  void Drop() override {
    boost::asio::post(self().Stream().get_executor(), [s = shared()] {
      if (s->waitTimer_ && s->lane_->Cancel(s->ticket_)) s->StopWaiting();
      auto& sock = beast::get_lowest_layer(s->self().Stream()).socket();
      beast::error_code ec;
      sock.set_option(boost::asio::socket_base::linger(true, 0), ec);
      beast::get_lowest_layer(s->self().Stream()).close();
    });
  }

 protected:
  Derived& self() { return static_cast<Derived&>(*this); }
  std::shared_ptr<Derived> shared() { return self().shared_from_this(); }

  void DoRead() {
    parser_.emplace();
    parser_->body_limit(srv_.opts.BodyLimit);
    // Beyond kMaxHeaderLimit a field could outgrow the field store, which
    // throws.
    parser_->header_limit(static_cast<std::uint32_t>(std::min(srv_.opts.HeaderLimit, kMaxHeaderLimit)));
    parser_->eager(true);
    scanned_ = 0;
    framingChecked_ = false;
    readDeadline_ = std::chrono::steady_clock::now() + srv_.opts.ReadTimeout;
    rateTimed_ = false;
    rateStarted_ = false;
    requestBytes_ = buffer_.size();
    idle.store(requestBytes_ == 0, std::memory_order_relaxed);
    beast::get_lowest_layer(self().Stream()).expires_at(readDeadline_);
    ++readGen_;
    if constexpr (!Derived::kReadsSocketBytes) {
      if (requestBytes_ == 0 && srv_.opts.RequestMinRate > 0) WatchRecord(readGen_, 0);
    }
    ParseBuffered();
  }

  // Empty lines before a request line are skipped (an older client's line
  // end after a POST body); false while a CR waits for its LF.
  bool SkipEmptyLines() {
    const auto* p = static_cast<const char*>(buffer_.data().data());
    const size_t n = buffer_.size();
    size_t at = 0;
    while (at < n && (p[at] == '\n' || (p[at] == '\r' && at + 1 < n && p[at + 1] == '\n'))) at += p[at] == '\n' ? 1 : 2;
    const bool loneCR = at + 1 == n && p[at] == '\r';
    buffer_.consume(at);
    return !loneCR;
  }

  // On TLS a record that comes a few bytes at a time decrypts to no byte of
  // the request, and the rate, which counts those, never starts. So each
  // RequestRateWindow while none came, the socket is looked at: from the
  // first look that finds bytes received past those accounted for, each
  // window must bring the rate's bytes, and all of them no more than a
  // record's, else the request is too slow and dropped as a slow head.
  // since: the bytes received at the last look that found some (0: none).
  // Weak: a connection at its end is not kept for its look.
  void WatchRecord(uint64_t gen, uint64_t since) {
    if (!recordTimer_) recordTimer_.emplace(self().Stream().get_executor());
    recordTimer_->expires_after(srv_.opts.RequestRateWindow);
    recordTimer_->async_wait([w = std::weak_ptr<Derived>(shared()), gen, since](beast::error_code ec) {
      const auto s = w.lock();
      if (ec || !s || s->readGen_ != gen || s->requestBytes_ > 0 || s->self().Closing()) return;
      const uint64_t got = BytesReceived(s->fd.load(std::memory_order_relaxed));
      const uint64_t mark = s->receivedMark.load(std::memory_order_relaxed);
      if (got <= mark) {
        s->WatchRecord(gen, 0);
        return;
      }
      const auto& o = s->srv_.opts;
      const uint64_t quota = o.RequestMinRate * static_cast<uint64_t>(o.RequestRateWindow.count()) / 1000;
      if (since != 0 && (got - since < quota || got - mark > kTlsRecordMost)) {
        s->srv_.headsStalled.Add();
        s->srv_.connections.NoteStalled(s->address);
        // Its read ends (aborted) and the session with it.
        beast::get_lowest_layer(s->self().Stream()).close();
        return;
      }
      s->WatchRecord(gen, got);
    });
  }

  // Feeds what is buffered to the parser and reads more while it needs more.
  // Our own loop rather than async_read: the parser waits for a CRLF that a
  // line of the chunked framing ended by a bare LF never brings.
  void ParseBuffered() {
    beast::error_code ec;
    const bool loneCR = !parser_->got_some() && !SkipEmptyLines();
    if (buffer_.size() > 0 && !loneCR) {
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (used > 0) scanned_ = 0;
      if ((!ec || ec == bhttp::error::need_more) && parser_->is_header_done() && !TakeBodyBytes()) {
        srv_.bodiesRefused.Add();
        ReplyAndClose(bhttp::status::service_unavailable, "503 Service Unavailable\n");
        return;
      }
      // Before the body is handed on: a request whose body's end is unknown
      // is refused, and what follows its head is never read.
      if ((!ec || ec == bhttp::error::need_more) && !framingChecked_ && parser_->is_header_done()) {
        framingChecked_ = true;
        if (const int st = FramingStatus()) {
          ReplyAndClose(static_cast<bhttp::status>(st),
                        st == 501 ? "501 Not Implemented\n" : "400 Bad Request\n");
          return;
        }
      }
      if (!ec && parser_->is_done()) {
        OnRead(ec);
        return;
      }
      if (ec && ec != bhttp::error::need_more) {
        OnRead(ec);
        return;
      }
    }
    if (BareLineFeedInChunkLine()) {
      OnRead(bhttp::error::bad_line_ending);
      return;
    }
    const size_t size = beast::read_size(buffer_, 65536);
    if (size == 0) {
      OnRead(bhttp::error::buffer_overflow);
      return;
    }
    // A request begun must keep coming at the rate, and its body never go
    // BodyIdleTimeout without a byte (the whole request still within
    // ReadTimeout); a kept-alive connection waits for the next ReadTimeout.
    if (requestBytes_ > 0) {
      const auto now = std::chrono::steady_clock::now();
      const auto rateDeadline = RateDeadline(now);
      if (!rateDeadline) {
        (parser_->is_header_done() ? srv_.bodiesStalled : srv_.headsStalled).Add();
        srv_.connections.NoteStalled(address);
        self().Close();
        return;
      }
      auto deadline = std::min(readDeadline_, *rateDeadline);
      if (parser_->is_header_done()) deadline = std::min(deadline, now + srv_.opts.BodyIdleTimeout);
      rateTimed_ = true;
      beast::get_lowest_layer(self().Stream()).expires_at(deadline);
    }
    self().Stream().async_read_some(buffer_.prepare(size), [s = shared()](beast::error_code ec, std::size_t n) {
      s->buffer_.commit(n);
      if (n > 0) s->idle.store(false, std::memory_order_relaxed);
      // The mark after idle: one who sees these bytes read sees that.
      if constexpr (Derived::kReadsSocketBytes) s->receivedMark.fetch_add(n, std::memory_order_release);
      s->requestBytes_ += n;
      s->OnReadSome(ec);
    });
  }

  void OnReadSome(beast::error_code ec) {
    lastActive.store(SteadyNowNs(), std::memory_order_relaxed);
    if (ec == beast::error::timeout && rateTimed_ && std::chrono::steady_clock::now() < readDeadline_) {
      (parser_->is_header_done() ? srv_.bodiesStalled : srv_.headsStalled).Add();
      srv_.connections.NoteStalled(address);
    }
    if (ec == boost::asio::error::eof) {
      if (!parser_->got_some()) {
        OnRead(bhttp::error::end_of_stream);
        return;
      }
      ec = {};
      parser_->put_eof(ec);
      OnRead(ec);
      return;
    }
    if (ec) {
      OnRead(ec);
      return;
    }
    ParseBuffered();
  }

  // The end of the request's rate window now, the first one starting at its
  // first byte; past a window that brought too little, none (the request is
  // too slow). Its head comes whole within the first window: one that keeps
  // the rate and never ends would hold its place window after window.
  std::optional<std::chrono::steady_clock::time_point> RateDeadline(std::chrono::steady_clock::time_point now) {
    const size_t arrived = requestBytes_;
    const auto window = srv_.opts.RequestRateWindow;
    if (!rateStarted_) {
      rateStarted_ = true;
      rateEnd_ = now + window;
      headEnd_ = rateEnd_;
      rateMark_ = 0;
    }
    if (srv_.opts.RequestMinRate == 0) return std::chrono::steady_clock::time_point::max();
    if (!parser_->is_header_done()) {
      if (now >= headEnd_) return std::nullopt;
      return headEnd_;
    }
    const size_t quota = static_cast<size_t>(srv_.opts.RequestMinRate * static_cast<uint64_t>(window.count()) / 1000);
    if (now >= rateEnd_) {
      if (arrived - rateMark_ < quota) return std::nullopt;
      rateMark_ = arrived;
      rateEnd_ = now + window;
    }
    // A window that has its quota is followed by one that must too.
    return arrived - rateMark_ >= quota ? rateEnd_ + window : rateEnd_;
  }

  // Takes from the server's body budget, and for a large body from its
  // address's share of it, the body's bytes arrived so far. False when
  // either has no room.
  bool TakeBodyBytes() {
    const size_t want = parser_->get().body().size();
    if (want <= bodyTaken_) return true;
    const size_t more = want - bodyTaken_;
    const auto declared = parser_->content_length();
    const bool small = want <= kSmallBodyBytes && (!declared || *declared <= kSmallBodyBytes);
    if (!small && !share->TakeBody(more, srv_.bodyShare)) return false;
    if (!srv_.bodyBytes.Take(more, small)) {
      if (!small) share->bodyBytes.fetch_sub(more, std::memory_order_relaxed);
      return false;
    }
    if (!small) shareTaken_ += more;
    bodyTaken_ = want;
    return true;
  }

  // Weighs the body read whole into the bodies being handled; false when
  // they have no room for it.
  bool TakeBodyWeight(std::string_view body) {
    if (body.empty()) return true;
    const size_t weight = BodyWeight(body);
    if (!srv_.bodyWeight.Take(weight, body.size() <= kSmallBodyBytes, true)) return false;
    weightTaken_ = weight;
    return true;
  }

  void GiveBodyBytes() {
    if (bodyTaken_ > 0) srv_.bodyBytes.Give(bodyTaken_);
    if (shareTaken_ > 0) share->bodyBytes.fetch_sub(shareTaken_, std::memory_order_relaxed);
    if (weightTaken_ > 0) srv_.bodyWeight.Give(weightTaken_);
    bodyTaken_ = 0;
    shareTaken_ = 0;
    weightTaken_ = 0;
  }

  // See TransferEncodingStatus; 0 without Transfer-Encoding.
  int FramingStatus() {
    const auto& head = parser_->get();
    version_ = head.version();
    auto range = head.equal_range(bhttp::field::transfer_encoding);
    if (range.first == range.second) return 0;
    std::string te;
    for (auto it = range.first; it != range.second; ++it) {
      if (!te.empty()) te += ',';
      te.append(it->value());
    }
    return TransferEncodingStatus(te, head.count(bhttp::field::content_length) > 0, head.version(),
                                  parser_->chunked());
  }

  // Past the head of a chunked request, a parser that needs more has not
  // found the CRLF ending the chunk line (or the blank line ending the
  // trailers) in what it holds: the rest is that line, so an LF in it without
  // a CR before it is a bare LF. Only bytes not yet looked at are scanned.
  bool BareLineFeedInChunkLine() {
    if (!parser_->is_header_done() || !parser_->chunked()) return false;
    const auto data = buffer_.data();  // one piece: a flat buffer
    const auto* p = static_cast<const char*>(data.data());
    const size_t n = data.size();
    for (size_t i = scanned_; i < n; ++i) {
      if (p[i] == '\n' && (i == 0 || p[i - 1] != '\r')) return true;
    }
    scanned_ = n;
    return false;
  }

  void OnRead(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) {
      ReplyAndClose(bhttp::status::payload_too_large, "request body too large\n");
      return;
    }
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      ReplyAndClose(bhttp::status::request_header_fields_too_large, "431 Request Header Fields Too Large\n");
      return;
    }
    // Any other fault of the request text; a peer that went away mid-way
    // gets no answer.
    if (ec && ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      ReplyAndClose(bhttp::status::bad_request, "400 Bad Request\n");
      return;
    }
    if (ec) {
      self().Close();
      return;
    }
    if constexpr (!Derived::kReadsSocketBytes) {
      receivedMark.store(self().ConsumedMark(), std::memory_order_release);
    }
    auto msg = parser_->release();
    parser_.reset();
    version_ = msg.version();
    keepAlive_ = msg.keep_alive();
    head_ = msg.method() == bhttp::verb::head;
    HttpRequest& req = req_;
    req.Method.assign(msg.method_string());
    req.RequestURI.assign(msg.target());
    std::string_view t = msg.target();
    size_t q = t.find('?');
    std::string_view rawPath = t.substr(0, q);
    req.RawQuery.clear();
    if (q != std::string_view::npos) req.RawQuery.assign(t.substr(q + 1));
    req.Path.clear();
    if (!URLUnescape(rawPath, false, req.Path)) {
      ReplyAndClose(bhttp::status::bad_request, "400 Bad Request\n");
      return;
    }
    req.RemoteAddr = remote_;
    req.Headers.clear();
    for (const auto& f : msg) req.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.Host = req.Header("Host");
    req.Body = std::move(msg.body());
    if (!TakeBodyWeight(req.Body)) {
      srv_.bodiesRefused.Add();
      ReplyAndClose(bhttp::status::service_unavailable, "503 Service Unavailable\n");
      return;
    }
    beast::get_lowest_layer(self().Stream()).expires_never();
    inExchange_ = true;
    srv_.exchanges.Begin();
    // Put out while its request was read: it never waits.
    if (IsPutOut()) {
      self().Close();
      return;
    }
    route_.assign(srv_.RouteKey(req.Path));
    route.store(std::hash<std::string_view>{}(route_), std::memory_order_relaxed);
    // A reserved route takes a free slot of the common lane when it can,
    // else waits on its own lane.
    lane_ = &srv_.slots;
    if (srv_.Reserved(route_)) {
      if (srv_.slots.TryAcquire(address, route_)) {
        RunHandlerAndReply();
        return;
      }
      lane_ = &srv_.reserved;
    }
    // Without a free slot the handler runs once a finishing one hands its
    // slot over, back on this session's strand, unless it waits too long or
    // loses its place to another address's waiter.
    switch (lane_->Acquire(
        address, route_,
        [s = shared()](bool granted) {
          boost::asio::post(s->self().Stream().get_executor(), [s, granted] {
            if (granted) {
              s->RunHandlerAndReply();
            } else {
              s->RefuseSlot();
            }
          });
        },
        &ticket_)) {
      case FairSlots::Got::kNow:
        RunHandlerAndReply();
        return;
      case FairSlots::Got::kRefused:
        RefuseSlot();
        return;
      case FairSlots::Got::kQueued:
        break;
    }
    routeFull.store(lane_->RouteFull(route_), std::memory_order_relaxed);
    waiting.store(lane_ == &srv_.reserved ? kWaitsReserved : kWaitsCommon, std::memory_order_relaxed);
    srv_.connections.Offer();
    waitTimer_.emplace(self().Stream().get_executor());
    waitTimer_->expires_after(srv_.opts.SlotWaitBound);
    waitTimer_->async_wait([s = shared(), ticket = ticket_](beast::error_code ec) {
      if (ec || !s->lane_->Cancel(ticket)) return;  // its slot came first
      s->RefuseSlot();
    });
  }

  void StopWaiting() {
    waiting.store(kWaitsNot, std::memory_order_relaxed);
    if (waitTimer_) {
      waitTimer_->cancel();
      waitTimer_.reset();
    }
  }

  // A request that gets no handler slot: 503, the connection closed.
  void RefuseSlot() {
    StopWaiting();
    srv_.slotsRefused.Add();
    if (IsPutOut()) {
      self().Close();
      return;
    }
    ReplyAndClose(bhttp::status::service_unavailable, "503 Service Unavailable\n");
  }

  // On the session's strand, holding a handler slot: runs the handler on
  // this thread when few enough I/O threads are in handlers, else on the pool.
  // A connection put out meanwhile passes its slot on.
  void RunHandlerAndReply() {
    StopWaiting();
    if (!EnterHandler()) {
      lane_->Release(address, route_);
      self().Close();
      return;
    }
    if (srv_.inlineHandlers.fetch_add(1, std::memory_order_relaxed) < srv_.opts.IOThreads) {
      bool ok = RunHandlerHere();
      srv_.inlineHandlers.fetch_sub(1, std::memory_order_relaxed);
      Reply(ok);
      return;
    }
    srv_.inlineHandlers.fetch_sub(1, std::memory_order_relaxed);
    srv_.pool->Post([s = shared()] {
      bool ok = s->RunHandlerHere();
      boost::asio::post(s->self().Stream().get_executor(), [s, ok] { s->Reply(ok); });
    });
  }

  // False when the handler failed, or did not run as the server's stop
  // ended first.
  bool RunHandlerHere() {
    w_ = ResponseWriter();
    begun_ = srv_.unanswered.Begin();
    const bool ok = begun_ && RunHandler(srv_.handler, w_, req_);
    lane_->Release(address, route_);
    return ok;
  }

  void Reply(bool ok) {
    LeaveHandler();
    // After the stop's end no reply goes out: it counted this one as left.
    if (begun_ && !srv_.unanswered.Settle()) ok = false;
    begun_ = false;
    if (ok) {
      try {
        BuildReply();
      } catch (...) {  // e.g. a header field too large for the field store
        utils::PanicHandlerWithDebugString(RedactedURI(req_.RequestURI));
        ok = false;
      }
    }
    if (!ok) {
      // A TLS close may take the write time-out: no file held meanwhile.
      w_.MutableFile().reset();
      fileRes_.body().file.reset();
      self().Close();
      return;
    }
    Write();
  }

  void BuildReply() {
    bhttp::response_header<> head;
    head.version(version_);
    head.result(static_cast<unsigned>(w_.Status()));
    bool typed = false;
    for (const auto& [k, v] : w_.Headers()) {
      head.insert(k, v);
      if (beast::iequals(k, "Content-Type")) typed = true;
    }
    // Taken from w_: a kept connection holds no file between exchanges.
    std::shared_ptr<FileReply> file = std::move(w_.MutableFile());
    if (file) {
      if (!typed) head.set(bhttp::field::content_type, "application/octet-stream");
      if (!head_) {
        fileRes_.base() = std::move(head);
        fileRes_.body().file = std::move(file);
        fileRes_.keep_alive(keepAlive_);
        fileRes_.prepare_payload();
        return;
      }
    } else if (!typed && !w_.Body().empty()) {
      head.set(bhttp::field::content_type, DetectContentType(w_.Body()));
    }
    auto& res = res_;
    res.base() = std::move(head);
    res.body() = std::move(w_.MutableBody());
    res.keep_alive(keepAlive_);
    res.prepare_payload();
    // The length of the body, not the body.
    if (head_) {
      if (file) res.content_length(file->Size());
      res.body().clear();
    }
  }

  void ReplyAndClose(bhttp::status st, std::string body) {
    res_ = bhttp::response<bhttp::string_body>(st, version_ ? version_ : 11);
    res_.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res_.body() = std::move(body);
    res_.keep_alive(false);
    res_.prepare_payload();
    keepAlive_ = false;
    Write();
  }

  void Write() {
    lastActive.store(SteadyNowNs(), std::memory_order_relaxed);
    replying.store(true, std::memory_order_relaxed);
    WatchWrite();
    if (fileRes_.body().file) {
      WriteSome(fileSr_.emplace(fileRes_));
    } else {
      WriteSome(sr_.emplace(res_));
    }
  }

  // Writes what the client takes, piece by piece; the write time-out
  // (WatchWrite) counts from the last byte taken, so only a client that
  // stops taking is dropped.
  template <class Serializer>
  void WriteSome(Serializer& sr) {
    beast::get_lowest_layer(self().Stream()).expires_never();
    bhttp::async_write_some(self().Stream(), sr, [s = shared(), &sr](beast::error_code ec, std::size_t) {
      s->lastActive.store(SteadyNowNs(), std::memory_order_relaxed);
      s->takenAt_ = std::chrono::steady_clock::now();
      if (!ec && !sr.is_done()) {
        s->WriteSome(sr);
        return;
      }
      s->Written(ec);
    });
  }

  // The write time-out of the reply being written. A piece may wait long
  // for room in the socket while the client takes bytes all along: the
  // kernel lets a writer on only once a third of its send buffer has
  // drained, and a TLS record goes out whole. So the bytes the client's
  // side acknowledged count as taken too, looked at kWriteChecks times a
  // time-out; the client is dropped WriteTimeout after the last byte it
  // took (up to a check later).
  // One timer for all the replies of a connection, set once a reply begins
  // with none set, and left to end when it finds no reply under way: no
  // timer call per reply. The acknowledged bytes are looked at only then.
  static constexpr int kWriteChecks = 4;
  void WatchWrite() {
    takenAt_ = std::chrono::steady_clock::now();
    if (writeWatched_) return;
    writeWatched_ = true;
    if (!writeTimer_) writeTimer_.emplace(self().Stream().get_executor());
    ackedMark_ = BytesAcked(fd.load(std::memory_order_relaxed));
    CheckWriteLater();
  }
  void CheckWriteLater() {
    const auto now = std::chrono::steady_clock::now();
    const auto step = std::max<std::chrono::steady_clock::duration>(srv_.opts.WriteTimeout / kWriteChecks,
                                                                      std::chrono::milliseconds(1));
    writeTimer_->expires_at(std::min(now + step, takenAt_ + srv_.opts.WriteTimeout));
    // Weak: a connection ended is not held for a step.
    writeTimer_->async_wait([w = std::weak_ptr<Derived>(shared())](beast::error_code ec) {
      auto s = w.lock();
      if (!s) return;
      if (ec || !s->replying.load(std::memory_order_relaxed)) {
        s->writeWatched_ = false;
        return;
      }
      const uint64_t acked = BytesAcked(s->fd.load(std::memory_order_relaxed));
      const auto at = std::chrono::steady_clock::now();
      if (acked > s->ackedMark_) {
        s->ackedMark_ = acked;
        s->takenAt_ = at;
        s->lastActive.store(SteadyNowNs(), std::memory_order_relaxed);
      }
      if (at - s->takenAt_ < s->srv_.opts.WriteTimeout) {
        s->CheckWriteLater();
        return;
      }
      // The piece under way ends with an error: Written closes.
      s->writeWatched_ = false;
      beast::get_lowest_layer(s->self().Stream()).close();
    });
  }

  void Written(beast::error_code ec) {
    // A kept connection does not hold its last reply, its file or the
    // request body (all are replaced, never reused, by the next exchange).
    sr_.reset();
    fileSr_.reset();
    res_.body() = std::string();
    fileRes_.body().file.reset();
    req_.Body = std::string();
    GiveBodyBytes();
    if (inExchange_) {
      inExchange_ = false;
      srv_.exchanges.End();
    }
    if (!ec) served.store(true, std::memory_order_relaxed);
    replying.store(false, std::memory_order_relaxed);
    // Kept alive and idle, it may be put out for a newcomer waiting.
    srv_.connections.Offer();
    // A server shutting down keeps no connection alive.
    if (ec || !keepAlive_ || srv_.closed) {
      self().Close();
      return;
    }
    DoRead();
  }

  HttpServer::Impl& srv_;
  std::string remote_;
  // The request being read: its whole time's end, whether the read in
  // progress is bounded by the rate or the body's time-out, and its bytes
  // read so far.
  std::chrono::steady_clock::time_point readDeadline_;
  bool rateTimed_ = false;
  size_t requestBytes_ = 0;
  // Counts the requests whose reading began; on TLS the watch of a record
  // that decrypts to nothing (WatchRecord).
  uint64_t readGen_ = 0;
  std::optional<boost::asio::steady_timer> recordTimer_;
  // The lane and route of the request in hand; the wait for its slot.
  FairSlots* lane_ = nullptr;
  std::string route_;
  uint64_t ticket_ = 0;
  std::optional<boost::asio::steady_timer> waitTimer_;
  // The write time-out (WatchWrite): its timer, whether it is set, when
  // the client last took a byte, and the socket's bytes acknowledged then.
  std::optional<boost::asio::steady_timer> writeTimer_;
  bool writeWatched_ = false;
  std::chrono::steady_clock::time_point takenAt_;
  uint64_t ackedMark_ = 0;
  // The handler of the request in hand began before the stop's end (set by
  // the thread that ran it, read back on the strand).
  bool begun_ = false;
  // Listed in srv_.connections (by Admit).
  std::optional<ConnectionTable::Handle> listed_;
  // The wait for a place in the table, when there was none at first, and
  // its end (admitted or refused).
  std::optional<boost::asio::steady_timer> placeTimer_;
  std::chrono::steady_clock::time_point placeDeadline_;
  int64_t placeWake_ = 0;  // the timer's end (steady ns), or a wake before it
  bool placeSettled_ = false;
  bool placeWaitedOn_ = false;  // WaitsOnForItsRequest's one extension
  bool waitedForPlace_ = false;  // set by Admit
  // Held in srv_.bodyBytes, the address's share and srv_.bodyWeight for
  // the request in hand.
  size_t bodyTaken_ = 0;
  size_t shareTaken_ = 0;
  size_t weightTaken_ = 0;
  // The request's rate window: its end, and the request's bytes at its
  // start.
  bool rateStarted_ = false;
  std::chrono::steady_clock::time_point headEnd_;  // the head's bound
  std::chrono::steady_clock::time_point rateEnd_;
  size_t rateMark_ = 0;
  // The parser bounds neither chunk lines nor trailers: the read buffer does
  // (buffer_overflow), so that a trailer field always fits the field store.
  beast::flat_buffer buffer_{kMaxHeaderLimit};
  std::optional<bhttp::request_parser<ArrivingStringBody>> parser_;
  // Bytes at the front of buffer_ already scanned for a bare LF.
  size_t scanned_ = 0;
  // The head of the request being read was checked (FramingStatus).
  bool framingChecked_ = false;
  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool head_ = false;
  // Counted in srv_.exchanges until its reply is written or it goes.
  bool inExchange_ = false;
  // The exchange in hand; kept to reuse their storage.
  HttpRequest req_;
  ResponseWriter w_;
  bhttp::response<bhttp::string_body> res_;
  bhttp::response<FileChunkBody> fileRes_;
  // The reply being written (at most one set).
  std::optional<bhttp::response_serializer<bhttp::string_body>> sr_;
  std::optional<bhttp::response_serializer<FileChunkBody>> fileSr_;
};

// The answer of a connection refused for want of room, written without
// waiting before the connection is closed unread.
inline constexpr std::string_view kBusyReply =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 24\r\nConnection: close\r\n\r\n503 Service Unavailable\n";

// The peer's address, and "address:port".
inline std::pair<std::string, std::string> EndpointText(const boost::asio::ip::tcp::socket& sock) {
  beast::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) return {};
  auto a = ep.address();
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return {a.to_string(), host + ":" + std::to_string(ep.port())};
}

}  // namespace PrjHttpUtils
