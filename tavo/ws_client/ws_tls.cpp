/*
 * Opens WebSocket connections over TLS. DialTls loads the trusted roots, builds a connection on
 * its own strand and opens it, returning either a connection or an error. The handshake step is
 * handed to the shared connection template as a policy.
 */
#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "ws_dial_impl.h"
#include "ws_stream.h"

namespace PrjHttpWs::detail {

namespace {

namespace ssl = asio::ssl;

struct TlsPolicy {
  template <class Conn, class Next>
  static void Secure(Conn& conn, const std::string& host, Next&& next) {
    // Two layers down: the WebSocket stream sits on the WriteGate, which sits on the TLS stream.
    auto& tls = conn.ws().next_layer().next_layer();
    beast::error_code ec;
    boost::system::error_code addrEc;
    asio::ip::make_address(host, addrEc);
    // SNI carries host names only.
    if (addrEc && !SSL_set_tlsext_host_name(tls.native_handle(), host.c_str())) {
      ec.assign(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
      return next(ec);
    }
    // verify_peer checks the chain; this also ties the certificate to the host dialled.
    tls.set_verify_callback(ssl::host_name_verification(host));
    tls.async_handshake(ssl::stream_base::client, std::forward<Next>(next));
  }
};

using TlsStream = websocket::stream<WriteGate<ssl::stream<beast::tcp_stream>>>;

using TlsConn = BeastWsConn<TlsStream, TlsPolicy>;

}  // namespace

std::pair<std::shared_ptr<IWsConn>, utils::Error> DialTls(const WsUrl& u, const std::string& url,
                                                          const std::string& origin, const WsDialOptions& opts) {
  // One context per dial, owned by the connection.
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  beast::error_code ec;
  if (opts.caFile.empty()) {
    ctx->set_default_verify_paths(ec);
  } else {
    ctx->load_verify_file(opts.caFile, ec);
  }
  if (ec) return {nullptr, ToError(ec)};
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return {nullptr, ToError(ec)};
  // Stays valid after the move below, which passes on ownership without relocating the context.
  auto& ctxRef = *ctx;
  auto conn = std::make_shared<TlsConn>(url, std::move(ctx), asio::make_strand(WsIoContext()), ctxRef);
  if (auto err = conn->Open(u, origin, opts)) {
    conn->Close();
    return {nullptr, err};
  }
  return {conn, utils::Error()};
}

}  // namespace PrjHttpWs::detail
