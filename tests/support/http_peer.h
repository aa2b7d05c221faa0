// A small HTTP/1.1 client over a real socket (plain or TLS) for tests of the
// HTTP server: sends raw request text and parses replies one by one, so
// keep-alive, pipelining and closing can be observed. Plus a self-signed
// certificate maker for TLS tests. One thread per peer.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // First value, name without case; "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class HttpPeer {
 public:
  // Connects to 127.0.0.1:port (TLS handshake too when tls); nullptr on
  // failure. rcvbuf > 0: the socket's receive buffer (SO_RCVBUF) in bytes.
  static std::unique_ptr<HttpPeer> Connect(int port, bool tls = false, int rcvbuf = 0);
  HttpPeer() = default;
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  bool Send(std::string_view raw);
  // The next reply; none when the connection ends first or nothing comes
  // within limit. bodiless: a reply to HEAD (headers only).
  std::optional<HttpReply> Read(std::chrono::milliseconds limit = std::chrono::seconds(10), bool bodiless = false);
  // True once the server has closed the connection (within limit); what
  // arrives meanwhile is dropped, its bytes (as sent, TLS records included)
  // added to *received when given.
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10), size_t* received = nullptr);
  // True once something arrived (left unread) within limit.
  bool WaitReadable(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // A pause before each read of at most 16 KiB: a client that takes its
  // replies slowly.
  std::chrono::milliseconds readPause{0};

 private:

  // Appends what arrives to buf_; false on end or error or time-out.
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

// Request text: "<method> <target> HTTP/1.1", Host, Content-Length when a
// body is given, the extra header lines (each ending in "\r\n"), the body.
std::string RequestText(std::string_view method, std::string_view target, std::string_view body = {},
                        std::string_view extraHeaders = {});

// One request on a fresh connection ("Connection: close").
std::optional<HttpReply> Fetch(int port, std::string_view method, std::string_view target,
                               std::string_view body = {}, std::string_view extraHeaders = {}, bool tls = false);

// Writes a fresh self-signed EC certificate for 127.0.0.1 and its key as
// PEM files; false on failure.
bool MakeSelfSignedCert(const std::string& certPath, const std::string& keyPath);

}  // namespace testsupport
