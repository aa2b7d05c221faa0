#include "httpsession.h"

namespace PrjHttpUtils {

namespace {

class PlainSession : public SessionBase<PlainSession>, public std::enable_shared_from_this<PlainSession> {
 public:
  PlainSession(HttpServer::Impl& srv, boost::asio::ip::tcp::socket sock)
      : SessionBase(srv, EndpointText(sock)), stream_(std::move(sock)) {}

  static constexpr bool kReadsSocketBytes = true;
  beast::tcp_stream& Stream() { return stream_; }
  void Start() { DoRead(); }
  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    stream_.close();
  }
  // No room: answered 503, unread.
  void Refuse() {
    auto& raw = stream_.socket();
    beast::error_code ec;
    raw.non_blocking(true, ec);
    raw.write_some(boost::asio::buffer(kBusyReply), ec);
    raw.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    // A request already here is taken (not read): closing over unread bytes
    // would reset the connection and could lose the answer.
    char drop[4096];
    raw.read_some(boost::asio::buffer(drop), ec);
    raw.close(ec);
  }

 private:
  friend class SessionBase<PlainSession>;
  beast::tcp_stream stream_;
};

}  // namespace

void StartPlainSession(HttpServer::Impl& srv, boost::asio::ip::tcp::socket sock) {
  auto s = std::make_shared<PlainSession>(srv, std::move(sock));
  if (s->Admit()) s->Start();
}

}  // namespace PrjHttpUtils
