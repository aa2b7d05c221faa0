/*
 * Dials without TLS: the securing step reports success at once, so the shared connection class
 * goes straight from connect to upgrade. Each connection gets its own strand on the common I/O
 * context.
 */
#include "ws_dial_impl.h"
#include "ws_stream.h"

namespace PrjHttpWs::detail {

namespace {

struct PlainPolicy {
  template <class Conn, class Next>
  static void Secure(Conn&, const std::string&, Next&& next) {
    next(beast::error_code());
  }
};

using PlainConn = BeastWsConn<websocket::stream<WriteGate<beast::tcp_stream>>, PlainPolicy>;

}  // namespace

std::pair<std::shared_ptr<IWsConn>, utils::Error> DialPlain(const WsUrl& u, const std::string& url,
                                                            const std::string& origin, const WsDialOptions& opts) {
  auto conn = std::make_shared<PlainConn>(url, nullptr, asio::make_strand(WsIoContext()));
  if (auto err = conn->Open(u, origin, opts)) {
    // Posts the socket's close to the strand, as Open can fail after connecting.
    conn->Close();
    return {nullptr, err};
  }
  return {conn, utils::Error()};
}

}  // namespace PrjHttpWs::detail
