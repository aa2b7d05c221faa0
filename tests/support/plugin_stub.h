// A stand-in for the plug-in HTTP service: a real HTTP/1.1 server on
// 127.0.0.1 and a free port that answers each path with the reply scripted
// for it (404 when none) and records every request (method, target, headers,
// body). One connection at a time, one request per connection.
//
// Thread rule: Script, Requests and WaitRequests may be called from any
// thread while the server runs on its own.
#pragma once

#include <chrono>
#include <condition_variable>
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

 private:
  void Serve();
  void Handle(int fd);

  int listenFd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, StubReply> replies_;
  std::vector<StubRequest> requests_;
  std::thread thread_;
};

}  // namespace testsupport
