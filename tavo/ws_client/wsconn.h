// The platform side of a WebSocket client connection: dial an address with
// an origin (no subprotocol and no extension offered: an answer naming one
// fails the dial; TLS for "wss://"), read data frames while
// control frames are answered by the layer, write one frame of a type,
// close. Beast does the work on a shared I/O context; every operation of one
// connection runs on that connection's own strand, so a reader, a writer and
// a closer may be on three different tasks at once.
//
// A connection reads one message of at most its frame limit; a larger one
// ends reading with ErrFrameTooLarge (the layer closes the connection with
// 1009). Frames read ahead are bounded in number and in bytes, and the read
// buffer is given back after a large frame, so a connection keeps no
// high-water mark of memory.
//
// Thread rule: at most one Read and one Write at a time (each may be on any
// task); Close and RemoteAddr from any task, any number of times. Read and
// Write block their caller and must not be called from an I/O thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
  // called on an I/O thread for every frame that arrives, control frames
  // included, from the first Read until Close has taken effect; it may run
  // after the reader has gone, so it must own what it touches.
  virtual std::tuple<uint8_t, std::string, utils::Error> Read(const std::function<void()>& onActivity) = 0;
  // Writes one complete frame: text, binary, or a ping (payload ignored).
  virtual utils::Error Write(uint8_t type, std::string_view data) = 0;
  // Closes the socket; a blocked Read or Write then fails.
  virtual void Close() = 0;
  // Sends a close frame (1000, normal) once a Write under way is out, and
  // closes the socket once the peer answers it, or once the peer is silent
  // for wait while a read waits on it (a reader that is behind, its frames
  // read ahead waiting, is no silence), at most kCloseReadMost after the
  // call. Until then Read goes on taking the
  // data frames that arrive (the peer sent them before it saw the close):
  // a backlog that takes longer than wait to read is read whole. Then Read
  // fails. Write fails from the call on. Returns at once.
  virtual void CloseGracefully(utils::Duration wait) = 0;
  // The bound of a close's reads, however the frames keep coming.
  static constexpr std::chrono::seconds kCloseReadMost{30};
  // The dialled URL.
  virtual std::string RemoteAddr() const = 0;
  // True once reading ended with the peer's close frame or a breach of the
  // protocol by the peer (a failed Read tells it).
  virtual bool EndedByPeer() const = 0;
};

// The default frame limit of a connection (a message, over all its frames).
inline constexpr uint64_t kDefaultWsMaxFrameSize = uint64_t(1) << 20;

// The error of a read that met a message over the frame limit (compare with
// ==; its text is "帧超过大小限制").
const utils::Error& ErrFrameTooLarge();

// The error of a dial whose handshake answer names an extension or a
// subprotocol that the client did not offer (it offers none); compare with
// ==.
const utils::Error& ErrUnofferedExtension();

// Cuts dials short from another task: Cancel makes the dial under way, and
// every later one given this token, fail at once. The name resolution
// itself is not cut short. Thread rule: any task, at any time.
class WsDialCancel {
 public:
  void Cancel();
  bool Cancelled() const;
  // For the dialer: close is called by a Cancel while attached; false (and
  // close not kept) when cancelled already.
  bool Attach(std::function<void()> close);
  void Detach();

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::function<void()> close_;
};

struct WsDialOptions {
  utils::Duration timeout = std::chrono::seconds(10);  // connect + TLS + upgrade
  // PEM file of trusted certificate authorities for "wss://"; empty: the
  // system's. The peer's certificate and host name are always checked.
  std::string caFile;
  // Largest message read; 0 takes the default.
  uint64_t maxFrameSize = kDefaultWsMaxFrameSize;
  std::shared_ptr<WsDialCancel> cancel;  // none: the dial runs to its end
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
