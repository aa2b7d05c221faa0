/*
 * Sends HTTP/1.1 requests over a blocking loopback socket, through OpenSSL when asked, and cuts
 * the replies out of the byte stream. Fill appends received bytes to buf_, and Read takes one
 * reply off its front, so surplus bytes of a pipelined reply wait there for the next Read.
 * WaitClosed reads the socket directly, past buf_ and the TLS layer, so it belongs after the last
 * Read. Fetch joins connecting, sending and reading for a single exchange.
 */
#include "http_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "eventually.h"

namespace testsupport {

namespace {

// A blocking read on fd returns after limit at most.
void ReadLimit(int fd, std::chrono::milliseconds limit) {
  // 1500 ms becomes 1 s and 500000 us. A zero timeval would mean no limit at all, so limit must be
  // at least 1 ms.
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

std::string HttpReply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The sizes are compared first because strncasecmp over k.size() bytes alone would let a
    // shorter name match as a prefix.
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return {};
}

// Tells an absent header from one with an empty value, which Header cannot.
bool HttpReply::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return true;
  }
  return false;
}

std::unique_ptr<HttpPeer> HttpPeer::Connect(int port, bool tls, int rcvbuf) {
  auto p = std::make_unique<HttpPeer>();
  p->fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (p->fd_ < 0) return nullptr;
  // Set before connect, since TCP settles its window scaling in the handshake.
  if (rcvbuf > 0) setsockopt(p->fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On this and the other early returns, p's destructor releases whatever has been created so far.
  if (connect(p->fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return nullptr;
  int one = 1;
  setsockopt(p->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (tls) {
    p->ctx_ = SSL_CTX_new(TLS_client_method());
    if (!p->ctx_) return nullptr;
    // A self-signed test certificate has no chain that could be verified.
    SSL_CTX_set_verify(p->ctx_, SSL_VERIFY_NONE, nullptr);
    // A read that finds only records other than data (session tickets)
    // returns, for Fill to wait within its limit.
    SSL_CTX_clear_mode(p->ctx_, SSL_MODE_AUTO_RETRY);
    p->ssl_ = SSL_new(p->ctx_);
    SSL_set_fd(p->ssl_, p->fd_);
    // A server that never answers the hello does not hold the test.
    ReadLimit(p->fd_, Scaled(std::chrono::milliseconds(10000)));
    if (SSL_connect(p->ssl_) != 1) return nullptr;
  }
  return p;
}

HttpPeer::~HttpPeer() {
  // SSL_set_fd leaves the descriptor with the caller, so it is closed separately, last. No TLS
  // shutdown is sent: the server sees just the TCP connection end.
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) close(fd_);
}

bool HttpPeer::Send(std::string_view raw) {
  while (!raw.empty()) {
    // A plain send may take part of the text, and the loop sends the rest. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of a SIGPIPE.
    ssize_t n = ssl_ ? SSL_write(ssl_, raw.data(), static_cast<int>(raw.size()))
                     : send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    raw.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool HttpPeer::Fill(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Bytes already decrypted inside OpenSSL are invisible to poll, which could wait in vain for
    // more.
    if (!ssl_ || SSL_pending(ssl_) == 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pf{fd_, POLLIN, 0};
      int r = poll(&pf, 1, static_cast<int>(left.count()));
      if (r <= 0) return false;
    }
    // The pause comes while data is waiting in the socket, so the receive buffer can fill and slow
    // the sender.
    if (readPause.count() > 0) std::this_thread::sleep_for(readPause);
    // A TLS read waits for a whole record: a part of one, then nothing,
    // ends it at the deadline.
    if (ssl_) {
      // The pause may have used up the time left; the floor of 1 ms keeps the timeout from
      // becoming zero, which means wait forever.
      ReadLimit(fd_, std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                deadline - std::chrono::steady_clock::now())));
    }
    char tmp[16384];
    ssize_t n = ssl_ ? SSL_read(ssl_, tmp, sizeof tmp) : recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) {
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
    // The read met a record without data or ran into the receive timeout; both are retried until
    // the deadline.
    if (ssl_ && SSL_get_error(ssl_, static_cast<int>(n)) == SSL_ERROR_WANT_READ) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      continue;
    }
    return false;
  }
}

std::optional<HttpReply> HttpPeer::Read(std::chrono::milliseconds limit, bool bodiless) {
  // One deadline covers head and body together.
  auto deadline = std::chrono::steady_clock::now() + Scaled(limit);
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(deadline)) return std::nullopt;
  }
  HttpReply rep;
  std::string_view head(buf_.data(), end);
  size_t eol = head.find("\r\n");
  std::string_view status = head.substr(0, eol);
  // "HTTP/1.1 200" is 12 characters, with the code at offsets 9 to 11.
  if (status.size() < 12) return std::nullopt;
  rep.status = std::atoi(std::string(status.substr(9, 3)).c_str());
  while (eol != std::string_view::npos) {
    size_t start = eol + 2;
    // The last header line has no line end within head, so eol becomes npos here and the loop
    // stops after that line. Moving eol before the colon check lets a line without a colon be
    // skipped.
    eol = head.find("\r\n", start);
    std::string_view line = head.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    size_t c = line.find(':');
    if (c == std::string_view::npos) continue;
    std::string_view v = line.substr(c + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    rep.headers.emplace_back(std::string(line.substr(0, c)), std::string(v));
  }
  // head is a view into buf_, so the erase has to wait until the headers are copied out.
  buf_.erase(0, end + 4);
  // A reply to HEAD may state a Content-Length with no body behind it; reading on would wait for
  // bytes that never come.
  if (bodiless) return rep;
  if (rep.HasHeader("Content-Length")) {
    size_t len = std::strtoull(rep.Header("Content-Length").c_str(), nullptr, 10);
    while (buf_.size() < len) {
      if (!Fill(deadline)) return std::nullopt;
    }
    rep.body = buf_.substr(0, len);
    buf_.erase(0, len);
  } else {
    // Without a Content-Length the body is all that arrives until the connection ends or the
    // deadline passes. Chunked coding is not decoded.
    while (Fill(deadline)) {
    }
    rep.body = std::move(buf_);
    buf_.clear();
  }
  return rep;
}

bool HttpPeer::WaitClosed(std::chrono::milliseconds limit, size_t* received) {
  auto deadline = std::chrono::steady_clock::now() + Scaled(limit);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pf{fd_, POLLIN, 0};
    if (poll(&pf, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    // Zero is an orderly close; an error such as a reset counts as closed too.
    if (n <= 0) return true;
    if (received) *received += static_cast<size_t>(n);
  }
}

bool HttpPeer::WaitReadable(std::chrono::milliseconds limit) {
  // Data taken in earlier would not show in poll. A close by the server makes the socket readable
  // as well.
  if (!buf_.empty() || (ssl_ && SSL_pending(ssl_) > 0)) return true;
  pollfd pf{fd_, POLLIN, 0};
  return poll(&pf, 1, static_cast<int>(Scaled(limit).count())) > 0;
}

std::string RequestText(std::string_view method, std::string_view target, std::string_view body,
                        std::string_view extraHeaders) {
  std::string s;
  s.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  // A POST with an empty body still states a length of 0.
  if (!body.empty() || method == "POST") s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  s.append(extraHeaders).append("\r\n").append(body);
  return s;
}

std::optional<HttpReply> Fetch(int port, std::string_view method, std::string_view target, std::string_view body,
                               std::string_view extraHeaders, bool tls) {
  auto p = HttpPeer::Connect(port, tls);
  if (!p) return std::nullopt;
  // The server's close then ends a reply without Content-Length, sparing Read the wait for its
  // deadline.
  std::string extra = std::string(extraHeaders) + "Connection: close\r\n";
  if (!p->Send(RequestText(method, target, body, extra))) return std::nullopt;
  return p->Read();
}

bool MakeSelfSignedCert(const std::string& certPath, const std::string& keyPath) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return false;
  X509* x = X509_new();
  bool ok = x != nullptr;
  if (ok) {
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from one hour ago until 24 hours from now.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                               -1, 0);
    // Issuer equal to subject makes it self-signed. Signing comes last because the signature
    // covers the fields set above.
    X509_set_issuer_name(x, name);
    ok = X509_sign(x, key, EVP_sha256()) > 0;
  }
  if (ok) {
    FILE* f = std::fopen(certPath.c_str(), "w");
    ok = f && PEM_write_X509(f, x) == 1;
    if (f) std::fclose(f);
  }
  if (ok) {
    FILE* f = std::fopen(keyPath.c_str(), "w");
    ok = f && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (f) std::fclose(f);
  }
  // Both free functions accept null, and the certificate holds its own reference to the key.
  X509_free(x);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace testsupport
