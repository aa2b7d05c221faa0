/*
 * Runs a one-threaded server: an accept loop makes a session per socket, which reads the HTTP
 * request, answers it, then hands incoming frames to the hub for recording and fan-out. Sockets,
 * subscriptions and the set of open sessions belong to the relay's thread and have no lock;
 * callers reach them by posting a function and waiting for it. Counters, records and switches sit
 * behind one mutex, so callers use them directly. Outgoing frames pass through a queue per
 * session, as a stream takes one write at a time. Posting needs the thread running, so shutdown
 * posts its work before it stops the loop.
 */
#include "ws_relay.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "eventually.h"

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Scans the text rather than parsing it: the first quoted key followed by a colon decides, at
// whatever depth it stands. In {"a":"b","b":"c"} with key b, the hit at 5 is followed by a comma,
// so the search resumes at 8, finds the key at 9 and returns c. A value that is not a string gives
// "", just as an absent key does.
std::string JsonStringMember(const std::string& json, const std::string& key) {
  std::string quoted = "\"" + key + "\"";
  size_t pos = 0;
  while ((pos = json.find(quoted, pos)) != std::string::npos) {
    size_t i = pos + quoted.size();
    while (i < json.size() && (json[i] == ' ' || json[i] == '\t' || json[i] == '\r' || json[i] == '\n')) i++;
    if (i >= json.size() || json[i] != ':') {
      pos = i;
      continue;
    }
    i++;
    while (i < json.size() && (json[i] == ' ' || json[i] == '\t' || json[i] == '\r' || json[i] == '\n')) i++;
    if (i >= json.size() || json[i] != '"') return "";
    std::string out;
    for (i++; i < json.size() && json[i] != '"'; i++) {
      if (json[i] == '\\' && i + 1 < json.size()) {
        i++;
        char c = json[i];
        out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
      } else {
        out += json[i];
      }
    }
    return out;
  }
  return "";
}

namespace {

// A self-signed certificate for 127.0.0.1 (EC P-256), in PEM.
void MakeCertificate(std::string& certPem, std::string& keyPem) {
  using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
  using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
  KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  CertPtr cert(X509_new(), X509_free);
  if (!key || !cert) throw std::runtime_error("certificate generation failed");
  // The field counts from zero: 2 means X.509 v3, the version that allows the extensions added
  // below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from an hour ago, so that a clock slightly behind still accepts it, until 172800 seconds
  // (two days) ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 2);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                             -1, 0);
  // The issuer is the subject itself, matching the signature made below with the certificate's own
  // key.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // Clients that verify an address look for it in the alternative name; CA:TRUE lets the
  // certificate act as its own trust root.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("certificate extension failed");
    X509_add_ext(cert.get(), ext, -1);
    // X509_add_ext stored a copy, so this one is still owned here.
    X509_EXTENSION_free(ext);
  }
  // Signed last, because the signature covers the fields and extensions set above; a later change
  // would invalidate it.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("certificate signing failed");
  // The data pointer leads into the BIO's own memory, so the text is copied out while the BIO
  // still lives.
  auto toText = [](BIO* b) {
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    return std::string(data, static_cast<size_t>(n));
  };
  BioPtr cb(BIO_new(BIO_s_mem()), BIO_free), kb(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(cb.get(), cert.get());
  PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  certPem = toText(cb.get());
  keyPem = toText(kb.get());
}

// What sessions share with the relay; used on the relay's thread, the
// records also under mu.
struct Hub;

// A session without its stream type, so that plain and TLS connections can share one set. Its
// topics are filled and read on the relay's thread, without a lock.
class ISession {
 public:
  virtual ~ISession() = default;
  virtual void Send(std::string frame, bool binary = false) = 0;
  // topic: the frame's "__topic", counted as delivered per whole write
  // (nullptr: not counted).
  virtual void Queue(std::shared_ptr<const std::string> frame, bool binary, long count,
                     std::shared_ptr<const std::string> topic) = 0;
  virtual void Drop() = 0;
  virtual void CloseWith(unsigned short code) = 0;
  std::set<std::string> topics;
};

struct Hub {
  // Guards the fields below except open. It is not recursive, so nothing that locks it may be
  // called while it is held.
  mutable std::mutex mu;
  mutable std::condition_variable counted;  // accepted, closeFrames, pings or pongs grew
  std::vector<std::string> origins, targets, frames;
  int accepted = 0, refused = 0, pings = 0, pongs = 0, closeFrames = 0;
  std::vector<int> closeCodes;
  bool mute = false, refuse = false, hold = false, pingOnAccept = false, dropOnAccept = false;
  std::map<std::string, long> delivered;  // by topic
  unsigned short closeOnAccept = 0;  // 0: none
  std::string sendOnAccept;          // "": none
  std::vector<std::pair<std::string, std::string>> answerHeaders;
  std::vector<std::chrono::steady_clock::time_point> acceptTimes;
  std::vector<std::function<void()>> held;  // upgrades waiting for SetHold(false)
  // Relay thread only.
  std::set<std::shared_ptr<ISession>> open;

  bool Mute() const {
    std::lock_guard lk(mu);
    return mute;
  }

  // Records the frame first, so a muted relay still shows what it received. After that a subscribe
  // command changes the sender's topics, and a frame with another topic goes to its subscribers,
  // the sender included if it is one of them.
  void OnFrame(const std::shared_ptr<ISession>& from, const std::string& frame) {
    {
      std::lock_guard lk(mu);
      frames.push_back(frame);
    }
    // Mute() takes mu itself, which is why the lock above has its own block.
    if (Mute()) return;
    std::string topic = JsonStringMember(frame, "__topic");
    if (topic == "/cmd") {
      if (JsonStringMember(frame, "cmd") != "subscribe") return;
      std::string channels = JsonStringMember(frame, "channels");
      size_t start = 0;
      // Splits at commas and skips empty names: "a,,b" gives a and b, and an empty list gives
      // nothing. No topic is therefore ever "", which later keeps frames without a topic from
      // matching a session.
      while (start <= channels.size()) {
        size_t end = channels.find(',', start);
        if (end == std::string::npos) end = channels.size();
        if (end > start) from->topics.insert(channels.substr(start, end - start));
        start = end + 1;
      }
      // Sent after the topics are in place: a client that has seen this answer is already
      // subscribed.
      from->Send("{\"code\":0,\"channels\":\"" + channels + "\"}");
      return;
    }
    if (topic.empty()) return;
    auto shared = std::make_shared<const std::string>(frame);
    auto sharedTopic = std::make_shared<const std::string>(topic);
    // Queue only starts asynchronous writes, whose handlers run later, so open does not change
    // under this loop. The subscribers' queues share one copy of the frame.
    for (const auto& s : open) {
      if (s->topics.count(topic)) s->Queue(shared, false, 1, sharedTopic);
    }
  }
};

// One connection, from the handshake through Begin and Accept to the Read loop. Nothing owns it
// outright: pending handlers hold it through self, as do hub.open and, while an upgrade waits,
// hub.held. Once the last of these lets go, the session is destroyed and its socket closes.
template <class Stream>
class Session final : public ISession, public std::enable_shared_from_this<Session<Stream>> {
 public:
  // The arguments go to the stream's constructor: the TCP stream alone for plain sessions, the TLS
  // context as well for the others.
  template <class... A>
  Session(Hub& hub, A&&... a) : hub_(hub), ws_(std::forward<A>(a)...) {}

  // TLS handshake (TLS sessions), then the upgrade.
  void Open() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      Begin();
    } else {
      // The creator's pointer is a temporary, so the handler must hold the session. A failed
      // handshake starts nothing further, which lets it go.
      auto self = this->shared_from_this();
      ws_.next_layer().async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
        if (!ec) self->Begin();
      });
    }
  }

 private:
  // Reads the request here rather than leaving it to the WebSocket accept, so that it can be
  // refused, recorded or held before an answer goes out.
  void Begin() {
    auto self = this->shared_from_this();
    http::async_read(ws_.next_layer(), buf_, req_, [self](beast::error_code ec, size_t) {
      if (ec) return;
      bool refuse;
      {
        std::lock_guard lk(self->hub_.mu);
        refuse = self->hub_.refuse;
        if (refuse) self->hub_.refused++;
      }
      // A request that is no upgrade gets the same 403, but only the switch adds to refused.
      if (refuse || !websocket::is_upgrade(self->req_)) {
        auto res = std::make_shared<http::response<http::string_body>>(http::status::forbidden, 11);
        res->set(http::field::connection, "close");
        res->body() = "refused";
        res->prepare_payload();
        // The handler holds res because the response must live until the write ends; the socket is
        // closed after that, so the client can read the answer.
        http::async_write(self->ws_.next_layer(), *res, [self, res](beast::error_code, size_t) {
          beast::get_lowest_layer(self->ws_).close();
        });
        return;
      }
      bool hold;
      {
        std::lock_guard lk(self->hub_.mu);
        self->hub_.origins.emplace_back(self->req_[http::field::origin]);
        self->hub_.targets.emplace_back(self->req_.target());
        hold = self->hub_.hold;
        // Origin and target are recorded before this, so a test can see a request that is still
        // waiting. The stored function keeps the session alive until SetHold(false) calls it.
        if (hold) self->hub_.held.push_back([self] { self->Accept(); });
      }
      if (!hold) self->Accept();
    });
  }

  // Runs straight after the request, or much later for a held one, so headers and switches are
  // those in force when the answer is made.
  void Accept() {
    auto self = this->shared_from_this();
    std::vector<std::pair<std::string, std::string>> headers;
    {
      std::lock_guard lk(hub_.mu);
      headers = hub_.answerHeaders;
    }
    if (!headers.empty()) {
      // The headers are captured by value because the decorator runs later, without the lock.
      // set() replaces, so of two entries with one name the later wins.
      ws_.set_option(websocket::stream_base::decorator([headers](websocket::response_type& res) {
        for (const auto& [name, value] : headers) res.set(name, value);
      }));
    }
    ws_.async_accept(req_, [self](beast::error_code ec) {
      if (ec) return;
      bool ping, drop;
      unsigned short closeCode;
      std::string greeting;
      {
        std::lock_guard lk(self->hub_.mu);
        // Counted before the drop below, so a dropped connection still counts as accepted.
        self->hub_.accepted++;
        self->hub_.acceptTimes.push_back(std::chrono::steady_clock::now());
        ping = self->hub_.pingOnAccept;
        drop = self->hub_.dropOnAccept;
        closeCode = self->hub_.closeOnAccept;
        greeting = self->hub_.sendOnAccept;
      }
      self->hub_.counted.notify_all();
      // A dropped session never enters open and starts no read; it ends with this handler.
      if (drop) return self->Drop();
      self->hub_.open.insert(self);
      Hub* hub = &self->hub_;
      // Counted as they arrive: a peer that ends right after its close frame
      // makes the read end with an error rather than an orderly close. The
      // stream is a member: the callback never outlives the session.
      self->ws_.control_callback([hub, raw = self.get()](websocket::frame_type kind, beast::string_view) {
        std::lock_guard lk(hub->mu);
        if (kind == websocket::frame_type::ping) hub->pings++;
        if (kind == websocket::frame_type::pong) hub->pongs++;
        if (kind == websocket::frame_type::close) {
          hub->closeFrames++;
          raw->closeSeen_ = true;
          hub->closeCodes.push_back(raw->ws_.reason().code);
        }
        hub->counted.notify_all();
      });
      // Answered once the client reads, i.e. once its side of the upgrade is done.
      if (ping) self->ws_.async_ping({}, [self](beast::error_code) {});
      if (!greeting.empty()) self->Send(greeting);
      if (closeCode != 0) self->CloseWith(closeCode);
      self->Read();
    });
  }

 public:
  void Send(std::string frame, bool binary = false) override {
    Queue(std::make_shared<const std::string>(std::move(frame)), binary, 1, nullptr);
  }

  void Queue(std::shared_ptr<const std::string> frame, bool binary, long count,
             std::shared_ptr<const std::string> topic) override {
    // WriteNext counts down and stops at exactly 0, so a count that starts at 0 would go to -1 and
    // repeat without end.
    if (count <= 0) return;
    queue_.push_back({std::move(frame), binary, count, std::move(topic)});
    // A size of 1 means the queue was empty and no write is running. Otherwise the handler of the
    // running write gets to this frame in its turn.
    if (queue_.size() == 1) WriteNext();
  }

  // Closes the TCP socket with no close frame. The session leaves open later, when its pending
  // read fails, so callers may loop over open while dropping.
  void Drop() override { beast::get_lowest_layer(ws_).close(); }

  // The answer is mostly read by the close itself, which calls no control
  // callback: its code is recorded here then.
  void CloseWith(unsigned short code) override {
    ws_.async_close(websocket::close_reason(code), [self = this->shared_from_this()](beast::error_code) {
      std::lock_guard lk(self->hub_.mu);
      // Whichever of this handler and the control callback comes first records the code;
      // closeSeen_ keeps the other from adding it twice.
      if (!self->closeSeen_) self->hub_.closeCodes.push_back(self->ws_.reason().code);
      self->closeSeen_ = true;
    });
  }

 private:
  // Keeps one read pending by starting the next from its own handler. Any error, an orderly close
  // included, ends the loop and takes the session out of open.
  void Read() {
    auto self = this->shared_from_this();
    ws_.async_read(rbuf_, [self](beast::error_code ec, size_t) {
      if (ec) {
        self->hub_.open.erase(self);
        return;
      }
      std::string frame = beast::buffers_to_string(self->rbuf_.data());
      // Reads append to the buffer, so without this the next frame would arrive joined to this
      // one.
      self->rbuf_.consume(self->rbuf_.size());
      self->hub_.OnFrame(self, frame);
      self->Read();
    });
  }

  void WriteNext() {
    auto self = this->shared_from_this();
    ws_.text(!queue_.front().binary);
    // The entry stays at the front during the write, because the buffer points into its frame.
    // Frames added behind it do not move it.
    ws_.async_write(asio::buffer(*queue_.front().frame), [self](beast::error_code ec, size_t) {
      if (ec) {
        // The connection takes no more writes, so what is left is discarded and not counted as
        // delivered.
        self->queue_.clear();
        return;
      }
      if (const auto& topic = self->queue_.front().topic) {
        std::lock_guard lk(self->hub_.mu);
        self->hub_.delivered[*topic]++;
      }
      // A count of 3 writes the same entry three times: 3, 2, 1, then it is removed. The topic
      // above refers into this entry, so it is counted before the removal.
      if (--self->queue_.front().count == 0) self->queue_.pop_front();
      if (!self->queue_.empty()) self->WriteNext();
    });
  }

  // One frame to be written count times in a row.
  struct Pending {
    std::shared_ptr<const std::string> frame;
    bool binary;
    long count;
    std::shared_ptr<const std::string> topic;
  };

  Hub& hub_;
  websocket::stream<Stream> ws_;
  beast::flat_buffer buf_, rbuf_;
  http::request<http::string_body> req_;
  std::deque<Pending> queue_;
  // The peer's close frame was recorded (under hub_.mu).
  bool closeSeen_ = false;
};

using PlainSession = Session<beast::tcp_stream>;
using TlsSession = Session<ssl::stream<beast::tcp_stream>>;

}  // namespace

struct WsRelay::Impl {
  // Declared first and so destroyed last, after the acceptor that uses it. The 1 tells Asio that a
  // single thread runs it.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::unique_ptr<ssl::context> sslCtx;
  std::string certPem;
  Hub hub;
  std::thread thread;
  bool tls = false;

  // Accepts one socket, starts its session and calls itself for the next. An error ends the loop,
  // which is how closing the acceptor stops it.
  void Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) {
      if (ec) return;
      if (tls) {
        std::make_shared<TlsSession>(hub, beast::tcp_stream(std::move(sock)), *sslCtx)->Open();
      } else {
        std::make_shared<PlainSession>(hub, beast::tcp_stream(std::move(sock)))->Open();
      }
      Accept();
    });
  }

  // Runs fn on the relay's thread and waits for it.
  void Run(std::function<void()> fn) {
    std::promise<void> done;
    asio::post(io, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }
};

namespace {

// Something accepts connections at ep.
bool Listening(const tcp::endpoint& ep) {
  asio::io_context io;
  tcp::socket probe(io);
  beast::error_code ec;
  probe.connect(ep, ec);
  return !ec;
}

}  // namespace

// Binds, listens and starts the first accept before the thread begins, because run() returns at
// once when there is no work. Clients can therefore connect as soon as the constructor returns.
WsRelay::WsRelay(bool tls, unsigned short port) : impl_(std::make_unique<Impl>()) {
  impl_->tls = tls;
  if (tls) {
    std::string keyPem;
    MakeCertificate(impl_->certPem, keyPem);
    impl_->sslCtx = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->sslCtx->use_certificate_chain(asio::buffer(impl_->certPem));
    impl_->sslCtx->use_private_key(asio::buffer(keyPem), ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(ep.protocol());
  // Takes a port whose closed connections of an earlier listener linger in
  // TIME_WAIT. One of a socket without the option (a client that had the
  // port as its own) still holds it: when nothing listens there, the port
  // is tried again until that passes (the kernel's 60 s).
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  const auto giveUp = std::chrono::steady_clock::now() + kTimeWaitFor;
  for (bool said = false;;) {
    beast::error_code ec;
    impl_->acceptor.bind(ep, ec);
    if (!ec) break;
    // Port 0 is never waited for. Listening stands last, so a connection is tried only when the
    // other tests leave waiting possible; a live listener ends the wait at once.
    if (ec != asio::error::address_in_use || port == 0 || std::chrono::steady_clock::now() >= giveUp ||
        Listening(ep)) {
      // The thread has not started yet, so throwing here leaves nothing to join.
      throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
    }
    if (!std::exchange(said, true)) {
      std::fprintf(stderr, "ws_relay: 127.0.0.1:%u is held by closed connections (TIME_WAIT); waiting for it\n",
                   static_cast<unsigned>(port));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  impl_->acceptor.listen();
  impl_->Accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// The order matters: Run needs the loop still going, stop() then ends it with handlers possibly
// pending, and join makes sure none runs while the members are destroyed.
WsRelay::~WsRelay() {
  impl_->Run([this] {
    impl_->acceptor.close();
    for (const auto& s : impl_->hub.open) s->Drop();
    impl_->hub.open.clear();
  });
  impl_->io.stop();
  impl_->thread.join();
}

// Asked of the socket, so it gives the port the system picked when 0 was requested.
unsigned short WsRelay::Port() const { return impl_->acceptor.local_endpoint().port(); }

std::string WsRelay::Url(const std::string& path) const {
  return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(Port()) + path;
}

// Written in the constructor before the thread starts and not changed after, so it needs no lock;
// empty for a plain relay.
std::string WsRelay::CertPem() const { return impl_->certPem; }

void WsRelay::Inject(const std::string& frame, bool binary, long count) {
  auto shared = std::make_shared<const std::string>(frame);
  impl_->Run([&] {
    for (const auto& s : impl_->hub.open) s->Queue(shared, binary, count, nullptr);
  });
}

void WsRelay::CloseAll(unsigned short code) {
  impl_->Run([&] {
    for (const auto& s : impl_->hub.open) s->CloseWith(code);
  });
}

void WsRelay::Publish(const std::string& frame, long count) {
  auto shared = std::make_shared<const std::string>(frame);
  // Read once on the caller's thread. A frame without a topic gives "", which no session
  // subscribes to, so it reaches nobody.
  auto topic = std::make_shared<const std::string>(JsonStringMember(frame, "__topic"));
  impl_->Run([&] {
    for (const auto& s : impl_->hub.open) {
      if (s->topics.count(*topic)) s->Queue(shared, false, count, topic);
    }
  });
}

void WsRelay::PublishBatch(std::vector<std::string> frames) {
  std::vector<std::pair<std::shared_ptr<const std::string>, std::shared_ptr<const std::string>>> prepared;
  prepared.reserve(frames.size());
  for (auto& f : frames) {
    // Must come before the move on the next line, which empties f.
    auto topic = std::make_shared<const std::string>(JsonStringMember(f, "__topic"));
    prepared.emplace_back(std::move(topic), std::make_shared<const std::string>(std::move(f)));
  }
  impl_->Run([&] {
    // Frames form the outer loop, so each session queues them in the caller's order.
    for (const auto& [topic, frame] : prepared) {
      for (const auto& s : impl_->hub.open) {
        if (s->topics.count(*topic)) s->Queue(frame, false, 1, topic);
      }
    }
  });
}

void WsRelay::SetMute(bool mute) {
  std::lock_guard lk(impl_->hub.mu);
  impl_->hub.mute = mute;
}

void WsRelay::SetDropOnAccept(bool drop) {
  std::lock_guard lk(impl_->hub.mu);
  impl_->hub.dropOnAccept = drop;
}

// Sums over connections and repeats: one frame published with count 2 to three subscribers ends at
// 6. An unknown topic gives 0 and adds no entry.
long WsRelay::Delivered(const std::string& topic) const {
  std::lock_guard lk(impl_->hub.mu);
  auto it = impl_->hub.delivered.find(topic);
  return it == impl_->hub.delivered.end() ? 0 : it->second;
}

void WsRelay::SetRefuse(bool refuse) {
  std::lock_guard lk(impl_->hub.mu);
  impl_->hub.refuse = refuse;
}

void WsRelay::SetHold(bool hold) {
  impl_->Run([&] {
    std::vector<std::function<void()>> go;
    {
      std::lock_guard lk(impl_->hub.mu);
      impl_->hub.hold = hold;
      // Taken out under the lock but called after it is released, since Accept locks mu itself.
      // Being on the relay's thread also lets these calls touch the streams.
      if (!hold) go.swap(impl_->hub.held);
    }
    for (auto& f : go) f();
  });
}

void WsRelay::DropAll() {
  impl_->Run([&] {
    for (const auto& s : impl_->hub.open) s->Drop();
  });
}

std::vector<std::string> WsRelay::Origins() const {
  std::lock_guard lk(impl_->hub.mu);
  return impl_->hub.origins;
}

std::vector<std::string> WsRelay::Targets() const {
  std::lock_guard lk(impl_->hub.mu);
  return impl_->hub.targets;
}

std::vector<std::string> WsRelay::Frames() const {
  std::lock_guard lk(impl_->hub.mu);
  return impl_->hub.frames;
}

int WsRelay::Accepted() const {
  std::lock_guard lk(impl_->hub.mu);
  return impl_->hub.accepted;
}

// open has no lock, so even a count goes through the relay's thread.
int WsRelay::OpenCount() const {
  int n = 0;
  impl_->Run([&] { n = static_cast<int>(impl_->hub.open.size()); });
  return n;
}

int WsRelay::Subscribers(const std::string& topic) const {
  int n = 0;
  impl_->Run([&] {
    // topics is a set, so a connection adds 0 or 1 even if it subscribed twice.
    for (const auto& s : impl_->hub.open) n += static_cast<int>(s->topics.count(topic));
  });
  return n;
}

int WsRelay::Pings() const {
  std::lock_guard lk(impl_->hub.mu);
  return impl_->hub.pings;
}

int WsRelay::CloseFrames() const {
  std::lock_guard lk(impl_->hub.mu);
  return impl_->hub.closeFrames;
}

// The condition is tested before waiting, so a count already reached returns at once. The lock is
// released during the wait, which lets the relay's thread raise the count.
bool WsRelay::WaitCloseFrames(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->hub.mu);
  return impl_->hub.counted.wait_for(lk, Scaled(limit), [&] { return impl_->hub.closeFrames >= n; });
}

void WsRelay::SetCloseOnAccept(unsigned short code) {
  std::lock_guard lk(impl_->hub.mu);
  impl_->hub.closeOnAccept = code;
}

void WsRelay::SetSendOnAccept(std::string frame) {
  std::lock_guard lk(impl_->hub.mu);
  impl_->hub.sendOnAccept = std::move(frame);
}

// Adds to the list and never removes, so headers stay for the relay's lifetime.
void WsRelay::SetAnswerHeader(std::string name, std::string value) {
  std::lock_guard lk(impl_->hub.mu);
  impl_->hub.answerHeaders.emplace_back(std::move(name), std::move(value));
}

std::vector<std::chrono::steady_clock::time_point> WsRelay::AcceptTimes() const {
  std::lock_guard lk(impl_->hub.mu);
  return impl_->hub.acceptTimes;
}

// The count rises just before the session enters open, but in the same handler. A later Inject or
// OpenCount is posted behind that handler, so it finds the session unless it was dropped or has
// ended.
bool WsRelay::WaitAccepted(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->hub.mu);
  return impl_->hub.counted.wait_for(lk, Scaled(limit), [&] { return impl_->hub.accepted >= n; });
}

bool WsRelay::WaitPings(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->hub.mu);
  return impl_->hub.counted.wait_for(lk, Scaled(limit), [&] { return impl_->hub.pings >= n; });
}

void WsRelay::SetPingOnAccept(bool on) {
  std::lock_guard lk(impl_->hub.mu);
  impl_->hub.pingOnAccept = on;
}

bool WsRelay::WaitPongs(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->hub.mu);
  return impl_->hub.counted.wait_for(lk, Scaled(limit), [&] { return impl_->hub.pongs >= n; });
}

std::vector<int> WsRelay::CloseCodes() const {
  std::lock_guard lk(impl_->hub.mu);
  return impl_->hub.closeCodes;
}

int WsRelay::Refused() const {
  std::lock_guard lk(impl_->hub.mu);
  return impl_->hub.refused;
}

}  // namespace testsupport
