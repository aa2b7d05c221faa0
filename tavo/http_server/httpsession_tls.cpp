#include <sys/ioctl.h>

#include <algorithm>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "fileutil.h"
#include "fmt.h"
#include "httpsession.h"
#include "prjhttputils.h"

namespace PrjHttpUtils {

namespace ssl = boost::asio::ssl;

struct TlsState {
  ssl::context ctx{ssl::context::tls_server};
};

std::pair<std::shared_ptr<TlsState>, utils::Error> MakeTlsState(const std::string& certFile,
                                                                  const std::string& keyFile) {
  auto st = std::make_shared<TlsState>();
  beast::error_code ec;
  st->ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                          ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                      ec);
  // An idle connection holds no record buffers; the session cache is bounded
  // (about 1 KiB a session).
  SSL_CTX_set_mode(st->ctx.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_sess_set_cache_size(st->ctx.native_handle(), 1024);
  // Read here and loaded from memory: OpenSSL's own reading of a named file
  // would wait for ever on a FIFO.
  auto [cert, cerr] = utils::ReadRegularFile(certFile, utils::kConfigFileMaxBytes);
  if (cerr) return {nullptr, cerr};
  st->ctx.use_certificate_chain(boost::asio::buffer(cert), ec);
  if (ec) return {nullptr, utils::Errorf("load %s: %s", certFile, ec.message())};
  auto [key, kerr] = utils::ReadRegularFile(keyFile, utils::kConfigFileMaxBytes);
  if (kerr) return {nullptr, kerr};
  st->ctx.use_private_key(boost::asio::buffer(key), ssl::context::pem, ec);
  if (ec) return {nullptr, utils::Errorf("load %s: %s", keyFile, ec.message())};
  return {st, {}};
}

utils::Error CheckTlsPem(std::string_view pem, bool key, const std::string& path) {
  ssl::context ctx{ssl::context::tls_server};
  beast::error_code ec;
  if (key) {
    ctx.use_private_key(boost::asio::buffer(pem.data(), pem.size()), ssl::context::pem, ec);
  } else {
    ctx.use_certificate_chain(boost::asio::buffer(pem.data(), pem.size()), ec);
  }
  return ec ? utils::Errorf("load %s: %s", path, ec.message()) : utils::Error();
}

namespace {

class TlsSession : public SessionBase<TlsSession>, public std::enable_shared_from_this<TlsSession> {
 public:
  TlsSession(HttpServer::Impl& srv, boost::asio::ip::tcp::socket sock)
      : SessionBase(srv, EndpointText(sock)), stream_(beast::tcp_stream(std::move(sock)), srv.tls->ctx) {
    handshaking.store(true, std::memory_order_relaxed);
  }

  static constexpr bool kReadsSocketBytes = false;
  beast::ssl_stream<beast::tcp_stream>& Stream() { return stream_; }
  // The handshake must end within the request rate's window (its bytes are
  // far fewer than a window's quota), else it is dropped as a slow head.
  void Start() {
    auto limit = srv_.opts.ReadTimeout;
    const bool rated = srv_.opts.RequestMinRate > 0 && srv_.opts.RequestRateWindow < limit;
    if (rated) limit = srv_.opts.RequestRateWindow;
    beast::get_lowest_layer(stream_).expires_after(limit);
    stream_.async_handshake(ssl::stream_base::server, [s = shared_from_this(), rated](beast::error_code ec) {
      if (ec) {
        s->handshaking.store(false, std::memory_order_relaxed);
        if (rated && ec == beast::error::timeout) {
          s->srv_.headsStalled.Add();
          s->srv_.connections.NoteStalled(s->address);
        }
        beast::get_lowest_layer(s->stream_).close();
        return;
      }
      // Its request follows the handshake's last bytes: fresh from now.
      // Stored first: one who sees the handshake ended (its mark) sees it.
      s->lastActive.store(SteadyNowNs(), std::memory_order_relaxed);
      s->receivedMark.store(s->ConsumedMark(), std::memory_order_release);
      s->handshaking.store(false, std::memory_order_release);
      s->DoRead();
    });
  }
  // The bytes the TLS engine took from the socket (those received less
  // those the kernel still holds), less one while the engine holds some
  // not yet read (a request that came with the handshake's last bytes, or
  // pipelined): that request is on its way.
  uint64_t ConsumedMark() {
    const int socket = fd.load(std::memory_order_relaxed);
    uint64_t got = BytesReceived(socket);
    int unread = 0;
    if (got > 0 && ioctl(socket, FIONREAD, &unread) == 0 && unread > 0) {
      got -= std::min<uint64_t>(got, static_cast<uint64_t>(unread));
    }
    SSL* ssl = stream_.native_handle();
    const bool held = SSL_has_pending(ssl) == 1 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
    return got > 0 && held ? got - 1 : got;
  }
  // No room: closed without a word (a 503 would need the handshake first).
  void Refuse() {
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().close(ec);
  }
  bool Closing() const { return closing_; }
  // Its close_notify goes out, and the client's is waited for a moment
  // only (each reply's end is told by HTTP, not by the close): meanwhile
  // the connection, answered, gives its place to a newcomer as an idle one.
  void Close() {
    if (closing_) return;
    closing_ = true;
    idle.store(true, std::memory_order_relaxed);
    // Nothing more is read: nothing is on its way, a request refused
    // before it was read whole among them.
    receivedMark.store(UINT64_MAX, std::memory_order_release);
    beast::get_lowest_layer(stream_).expires_after(std::min(srv_.opts.WriteTimeout, kTlsCloseWait));
    stream_.async_shutdown([s = shared_from_this()](beast::error_code) { beast::get_lowest_layer(s->stream_).close(); });
  }

 private:
  friend class SessionBase<TlsSession>;
  beast::ssl_stream<beast::tcp_stream> stream_;
  bool closing_ = false;
};

}  // namespace

void StartTlsSession(HttpServer::Impl& srv, boost::asio::ip::tcp::socket sock) {
  auto s = std::make_shared<TlsSession>(srv, std::move(sock));
  if (s->Admit()) s->Start();
}

}  // namespace PrjHttpUtils
