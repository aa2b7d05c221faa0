/*
 * Runs a scripted HTTP server on one background thread: Serve accepts a connection, Handle parses
 * and records its request and picks the reply, and SendBody sends the body. Scripts, recorded
 * requests and progress flags are shared with the test under mu_, and cv_ announces their changes.
 * As connections are served in turn, a slow or endless reply holds up the next one until it ends
 * or the stub is destroyed.
 */
#include "plugin_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "eventually.h"

namespace testsupport {

namespace {

// Also returns false when the send timeout set in Serve expires before the peer takes anything.
bool SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads more into buf; false on end, error or 10 s without data.
bool ReadMore(int fd, std::string& buf) {
  pollfd pf{fd, POLLIN, 0};
  if (poll(&pf, 1, static_cast<int>(Scaled(std::chrono::seconds(10)).count())) <= 0) return false;
  char tmp[8192];
  ssize_t n = recv(fd, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf.append(tmp, static_cast<size_t>(n));
  return true;
}

}  // namespace

std::string StubRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return {};
}

PluginStub::PluginStub() {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listenFd_, 64) != 0) std::abort();
  // The address was bound with port 0, so the kernel chose one; it is read back here. The thread
  // starts last, when socket and port are ready.
  socklen_t len = sizeof a;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

PluginStub::~PluginStub() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;  // ends a slow reply
  }
  cv_.notify_all();
  shutdown(listenFd_, SHUT_RDWR);  // wakes accept
  // The descriptor is closed after the join, so its number cannot be reused while Serve still
  // accepts on it.
  thread_.join();
  close(listenFd_);
}

std::string PluginStub::URL(const std::string& pathAndQuery) const {
  return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
}

void PluginStub::Script(const std::string& path, StubReply reply) {
  std::lock_guard lk(mu_);
  // Replaces an earlier script for the path; a reply already under way keeps its own copy.
  replies_[path] = std::move(reply);
}

std::vector<StubRequest> PluginStub::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void PluginStub::Clear() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

int64_t PluginStub::LastBodyBytesSent() const {
  std::lock_guard lk(mu_);
  return bodySent_;
}

bool PluginStub::WaitReplyEnded(std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  // replyEnded_ starts out true and turns false once a request is recorded, so call WaitRequests
  // first to wait for a particular reply.
  return cv_.wait_for(lk, Scaled(limit), [&] { return replyEnded_; });
}

bool PluginStub::WaitRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, Scaled(limit), [&] { return requests_.size() >= n; });
}

void PluginStub::Serve() {
  for (;;) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A peer that stops reading ends a reply within this.
    timeval tv{10 * Slowness(), 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    Handle(fd);
    close(fd);
    {
      std::lock_guard lk(mu_);
      // Set after the close, and also for a connection that ended before a full request came.
      replyEnded_ = true;
    }
    cv_.notify_all();
  }
}

void PluginStub::Handle(int fd) {
  std::string buf;
  size_t headEnd;
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!ReadMore(fd, buf)) return;
  }
  StubRequest req;
  const std::string head = buf.substr(0, headEnd);
  size_t lineEnd = head.find("\r\n");
  const std::string first = head.substr(0, lineEnd);
  const size_t sp1 = first.find(' ');
  // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
  // offset 4.
  const size_t sp2 = first.find(' ', sp1 + 1);
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t contentLength = 0;
  while (lineEnd != std::string::npos) {
    const size_t b = lineEnd + 2;
    lineEnd = head.find("\r\n", b);
    const std::string line = head.substr(b, lineEnd == std::string::npos ? std::string::npos : lineEnd - b);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    req.headers.emplace_back(line.substr(0, colon), value);
    if (strcasecmp(line.substr(0, colon).c_str(), "Content-Length") == 0) contentLength = std::strtoul(value.c_str(), nullptr, 10);
  }
  // A client that sent this header may hold back its body until it gets the interim reply.
  if (strcasecmp(req.Header("Expect").c_str(), "100-continue") == 0) SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  buf.erase(0, headEnd + 4);
  while (buf.size() < contentLength) {
    if (!ReadMore(fd, buf)) return;
  }
  req.body = buf.substr(0, contentLength);
  const std::string path = req.target.substr(0, req.target.find('?'));
  StubReply reply{404, "Not Found", "", "text/plain"};
  {
    std::lock_guard lk(mu_);
    // Copying the reply, recording the request and resetting the progress happen under one lock,
    // so a test that sees the request also sees the progress of its own reply. path was taken
    // beforehand because req is moved away.
    if (auto it = replies_.find(path); it != replies_.end()) reply = it->second;
    requests_.push_back(std::move(req));
    bodySent_ = 0;
    replyEnded_ = false;
  }
  cv_.notify_all();
  std::string replyHead = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason +
                          "\r\nContent-Type: " + reply.contentType + "\r\n";
  if (reply.contentLength != -2) {
    // A scripted length may differ from the body: 100 with a 4-byte body promises 96 bytes that
    // never come.
    const int64_t length = reply.contentLength == -1 ? static_cast<int64_t>(reply.body.size()) : reply.contentLength;
    replyHead += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  if (SendAll(fd, replyHead + "Connection: close\r\n\r\n")) SendBody(fd, reply);
}

void PluginStub::SendBody(int fd, const StubReply& reply) {
  // Takes mu_ itself, so it must not be called with the lock held. It counts bytes handed to the
  // socket, not bytes the peer has read.
  const auto sent = [&](size_t n) {
    std::lock_guard lk(mu_);
    bodySent_ += static_cast<int64_t>(n);
  };
  do {
    if (reply.byteInterval.count() <= 0) {
      if (!SendAll(fd, reply.body)) return;
      sent(reply.body.size());
      // In a do-while, continue goes to the condition, so a reply that is not endless stops after
      // one pass. The check for an empty body there prevents a loop that sends nothing.
      continue;
    }
    for (char c : reply.body) {
      if (!SendAll(fd, std::string(1, c))) return;
      sent(1);
      std::unique_lock lk(mu_);
      // Serves as the gap between bytes, yet ends at once when the destructor sets stopping_.
      if (cv_.wait_for(lk, reply.byteInterval, [&] { return stopping_; })) return;
    }
  } while (reply.endless && !reply.body.empty());
}

}  // namespace testsupport
