// The platform side of a WebSocket client connection: dial an address with
// an origin (no subprotocol; TLS for "wss://"), read data frames while
// control frames are answered by the layer, write one frame of a type,
// close. Beast does the work on a shared I/O context; every operation of one
// connection runs on that connection's own strand, so a reader, a writer and
// a closer may be on three different tasks at once.
//
// Thread rule: at most one Read and one Write at a time (each may be on any
// task); Close and RemoteAddr from any task, any number of times. Read and
// Write block their caller and must not be called from an I/O thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "error.h"
#include "timeutil.h"

namespace PrjHttpWs {

// Frame types (WebSocket opcodes).
inline constexpr uint8_t TextMessage = 1;
inline constexpr uint8_t BinaryMessage = 2;
inline constexpr uint8_t PingMessage = 9;

class IWsConn {
 public:
  virtual ~IWsConn() = default;
  // Blocks until the next data message: (type 1 or 2, payload, no error),
  // or (0, "", error) when the connection fails or is closed. onActivity is
  // called for every frame that arrives, control frames included.
  virtual std::tuple<uint8_t, std::string, utils::Error> Read(const std::function<void()>& onActivity) = 0;
  // Writes one complete frame: text, binary, or a ping (payload ignored).
  virtual utils::Error Write(uint8_t type, std::string_view data) = 0;
  // Closes the socket; a blocked Read or Write then fails.
  virtual void Close() = 0;
  // The dialled URL.
  virtual std::string RemoteAddr() const = 0;
};

struct WsDialOptions {
  utils::Duration timeout = std::chrono::seconds(10);  // connect + TLS + upgrade
  // PEM file of trusted certificate authorities for "wss://"; empty: the
  // system's. The peer's certificate and host name are always checked.
  std::string caFile;
};

// Dials url ("ws://" or "wss://") sending origin in the upgrade request.
std::pair<std::shared_ptr<IWsConn>, utils::Error> DialWs(const std::string& url, const std::string& origin,
                                                         const WsDialOptions& opts);

// Parts of a WebSocket address; ok false when it is not "ws://" or "wss://".
struct WsUrl {
  bool ok = false;
  bool tls = false;
  std::string host;    // without brackets for IPv6
  std::string port;    // default 80 / 443
  std::string target;  // path and query, "/" when none
  std::string hostHeader;  // host[:port] as written in the address
};
WsUrl ParseWsUrl(std::string_view url);

}  // namespace PrjHttpWs
