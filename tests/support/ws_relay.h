// A WebSocket relay for tests and end-to-end runs, on 127.0.0.1 and a free
// port: it accepts upgrades (recording each Origin and target), answers the
// subscribe command on "/cmd" with {"code":0,"channels":...}, fans each
// other text frame out to the connections subscribed to its "__topic", and
// records every frame it receives and counts close frames (with their
// codes); tests can also close every connection with a given code, publish frames to a
// topic's subscribers, once or as a flood. Tests can inject frames, make it mute
// (it then sends nothing; pings are still answered by the WebSocket layer),
// drop every connection, refuse upgrades (403), greet, close or drop each
// connection as it is accepted, count the frames of a topic it delivered, add headers to the upgrade's answer and
// serve TLS with a freshly generated self-signed certificate for 127.0.0.1.
//
// Thread rule: every public operation may be called from any thread; the
// relay's own thread does all I/O.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class WsRelay {
 public:
  // Listens at once; port 0 picks a free one. A given port still held by
  // closed connections (TIME_WAIT) while nothing listens there is waited
  // for, up to kTimeWaitFor; a port that cannot be had throws
  // std::runtime_error ("cannot listen on 127.0.0.1:<port>: <reason>").
  explicit WsRelay(bool tls = false, unsigned short port = 0);
  static constexpr std::chrono::seconds kTimeWaitFor{65};
  ~WsRelay();  // closes every connection and joins the thread
  WsRelay(const WsRelay&) = delete;
  WsRelay& operator=(const WsRelay&) = delete;

  unsigned short Port() const;
  // "ws://127.0.0.1:<port>" + path (wss for TLS).
  std::string Url(const std::string& path = "/ws") const;
  // The certificate in PEM (TLS relays), to be trusted by clients.
  std::string CertPem() const;

  // Sends a text (or binary) frame to every open connection, count times in
  // a row (held once, as Publish holds it).
  void Inject(const std::string& frame, bool binary = false, long count = 1);
  // Starts the closing handshake on every open connection with a close frame
  // of this code.
  void CloseAll(unsigned short code);
  // Sends a text frame to the connections subscribed to its "__topic", count
  // times in a row (flood mode: as fast as each socket takes them; the frame
  // is held once, whatever the count). Returns once they are queued.
  void Publish(const std::string& frame, long count = 1);
  // Sends prepared frames, in their order, each to the connections
  // subscribed to its "__topic": one hand-off to the relay's thread for the
  // whole batch. Returns once they are queued.
  void PublishBatch(std::vector<std::string> frames);
  void SetMute(bool mute);
  void SetRefuse(bool refuse);
  // While on, upgrade requests are recorded but answered only when it is
  // turned off again.
  void SetHold(bool hold);
  // Closes every open connection.
  void DropAll();

  std::vector<std::string> Origins() const;
  std::vector<std::string> Targets() const;
  // Every text frame received, in order of arrival.
  std::vector<std::string> Frames() const;
  int Accepted() const;   // upgrades accepted since start
  int OpenCount() const;  // connections open now
  int Refused() const;    // upgrades refused
  int Pings() const;      // pings received
  int CloseFrames() const;  // close frames received (each answered)
  // Waits until at least n close frames were received; false after limit.
  bool WaitCloseFrames(int n, std::chrono::milliseconds limit) const;
  // Each connection accepted from now on is sent this text frame at once
  // ("": none), then a close frame with this code (0: none).
  void SetSendOnAccept(std::string frame);
  void SetCloseOnAccept(unsigned short code);
  // While on, each connection is dropped (no close frame) right after its
  // upgrade was answered.
  void SetDropOnAccept(bool drop);
  // Frames of this topic (published or fanned out to its subscribers)
  // whose write to a connection completed: the peer's socket has them
  // ahead of any close frame the relay sends afterwards.
  long Delivered(const std::string& topic) const;
  // Upgrades answered from now on carry this header as well.
  void SetAnswerHeader(std::string name, std::string value);
  // When each upgrade was accepted, in order.
  std::vector<std::chrono::steady_clock::time_point> AcceptTimes() const;
  // Waits until at least n upgrades were accepted (n pings received);
  // false after limit.
  bool WaitAccepted(int n, std::chrono::milliseconds limit) const;
  bool WaitPings(int n, std::chrono::milliseconds limit) const;
  // While on, each accepted connection gets a ping; its pong shows that the
  // client has finished the upgrade on its side and reads.
  void SetPingOnAccept(bool on);
  // Waits until at least n pongs were received; false after limit.
  bool WaitPongs(int n, std::chrono::milliseconds limit) const;
  // The codes of the close frames received, in order (0: none given).
  std::vector<int> CloseCodes() const;
  // Open connections subscribed to topic now.
  int Subscribers(const std::string& topic) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The text of the string member `key` of a flat JSON object; "" when absent.
std::string JsonStringMember(const std::string& json, const std::string& key);

}  // namespace testsupport
