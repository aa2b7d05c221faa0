/*
 * Parses a WebSocket URL and hands the parts to the plain or the TLS dialer; a URL that does not
 * parse is refused before any connection is tried. The cancel object links a dial to whoever may
 * stop it: the dial attaches a close callback and detaches it when done, and a mutex guards that
 * callback and the cancelled flag.
 */
#include "ws_dial_impl.h"

#include "configfile.h"
#include "wsconn.h"

namespace PrjHttpWs {

const utils::Error& ErrFrameTooLarge() {
  static const utils::Error err("帧超过大小限制");
  return err;
}

const utils::Error& ErrUnofferedExtension() {
  static const utils::Error err("the handshake answer names an extension or a subprotocol that was not offered");
  return err;
}

// The callback is moved out under the lock but called after it is released, so it may use this
// object without deadlock. Clearing close_ makes a second Cancel call nothing.
void WsDialCancel::Cancel() {
  std::function<void()> close;
  {
    std::lock_guard lk(mu_);
    cancelled_ = true;
    close = std::move(close_);
    close_ = nullptr;
  }
  if (close) close();
}

bool WsDialCancel::Cancelled() const {
  std::lock_guard lk(mu_);
  return cancelled_;
}

// False means Cancel came first and the callback was not stored, so the dial must stop. Test and
// store share one lock, so no cancel falls between them.
bool WsDialCancel::Attach(std::function<void()> close) {
  std::lock_guard lk(mu_);
  if (cancelled_) return false;
  close_ = std::move(close);
  return true;
}

void WsDialCancel::Detach() {
  std::lock_guard lk(mu_);
  close_ = nullptr;
}

WsUrl ParseWsUrl(std::string_view url) {
  WsUrl u;
  std::string_view rest;
  if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else if (url.starts_with("wss://")) {
    rest = url.substr(6);
    u.tls = true;
  } else {
    return u;
  }
  size_t end = rest.find_first_of("/?#");
  std::string_view hostport = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  // Built in a fresh string: g++ 12 -O3 warns falsely (-Wrestrict) on
  // assigning or prepending a literal here.
  std::string t(target.starts_with('/') ? 0 : 1, '/');
  u.target = std::move(t.append(target));
  if (size_t at = hostport.rfind('@'); at != std::string_view::npos) hostport = hostport.substr(at + 1);
  if (hostport.empty()) return u;
  u.hostHeader = std::string(hostport);
  std::string_view host = hostport, port;
  // Colons inside brackets belong to an IPv6 address: "[::1]:8080" gives host "::1" and port
  // "8080".
  if (hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return u;
    host = hostport.substr(1, close - 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return u;
      port = after.substr(1);
    }
  } else if (size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  }
  if (host.empty()) return u;
  for (char c : port) {
    if (c < '0' || c > '9') return u;
  }
  u.host = std::string(host);
  u.port = port.empty() ? (u.tls ? "443" : "80") : std::string(port);
  u.ok = true;
  return u;
}

std::pair<std::shared_ptr<IWsConn>, utils::Error> DialWs(const std::string& url, const std::string& origin,
                                                         const WsDialOptions& opts) {
  WsUrl u = ParseWsUrl(url);
  if (!u.ok) return {nullptr, utils::Errorf("malformed ws or wss URL: %s", PrjConf::MaskConnString(url))};
  return u.tls ? detail::DialTls(u, url, origin, opts) : detail::DialPlain(u, url, origin, opts);
}

}  // namespace PrjHttpWs
