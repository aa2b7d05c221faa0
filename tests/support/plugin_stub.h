// A stand-in for the plug-in HTTP service: a real HTTP/1.1 server on
// 127.0.0.1 and a free port that answers each path with the reply scripted
// for it (404 when none) and records every request (method, target, headers,
// body). One connection at a time, one request per connection. A reply may
// also be sent as a hostile peer would: endlessly, or a byte at a time.
//
// Thread rule: Script, Requests and WaitRequests may be called from any
// thread while the server runs on its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct StubRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(const std::string& name) const;  // first value, name without case
};

struct StubReply {
  int status = 200;
  std::string reason = "OK";
  std::string body;
  std::string contentType = "application/json";
  // The Content-Length sent: -1 the body's size, -2 none (the body ends
  // with the connection).
  int64_t contentLength = -1;
  // The body is sent again and again until the peer stops taking it.
  bool endless = false;
  // Above zero: the body is sent one byte at a time, this far apart.
  std::chrono::milliseconds byteInterval{0};
};

class PluginStub {
 public:
  PluginStub();  // listens and serves at once
  ~PluginStub();
  PluginStub(const PluginStub&) = delete;
  PluginStub& operator=(const PluginStub&) = delete;

  int Port() const { return port_; }
  std::string URL(const std::string& pathAndQuery) const;
  // The reply for a path (the target without its query).
  void Script(const std::string& path, StubReply reply);
  std::vector<StubRequest> Requests() const;
  // Forgets the requests recorded so far.
  void Clear();
  // Waits until n requests have been recorded; false after limit.
  bool WaitRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Body bytes the last reply got out before it ended, and whether it has.
  int64_t LastBodyBytesSent() const;
  bool WaitReplyEnded(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  void Serve();
  void Handle(int fd);
  void SendBody(int fd, const StubReply& reply);

  int listenFd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, StubReply> replies_;
  std::vector<StubRequest> requests_;
  int64_t bodySent_ = 0;
  bool replyEnded_ = true;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace testsupport
