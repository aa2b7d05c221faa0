// HTTP(S) server: asynchronous sessions on 2 * IOThreads I/O threads. The
// handler of a complete request runs on the thread that read it while at
// most IOThreads handlers run so, else on a pool of blocking handler
// threads; handlers may block, as IOThreads I/O threads always stay free.
// At most HandlerThreads handlers run at once (a request beyond that waits
// for a finishing handler to pass its slot on). The reply the handler filled
// is written back once: a file body (ResponseWriter::SendFile) in pieces of
// kFileChunkBytes read as the client takes them, so a reply holds one such
// buffer beside its head. A client that takes nothing of a reply for
// WriteTimeout is dropped.
// Requests of one connection (kept alive or pipelined) are answered in
// order. A handler that fails drops only its connection. A reply without a
// content type is labelled from its first bytes. A request that cannot be
// read is answered 400, 413 or 431 and closes only its connection; no
// failure leaves a server thread.
// When the process is out of file descriptors, accepting pauses for
// kAcceptPause between attempts (logged at most once a minute).
// At most MaxConnections connections are open: past it a new connection
// takes the place of the open one that has gone longest without a byte read
// or written (one running its handler is never dropped so), and is closed
// unread, answered 503 on plain HTTP, when every one is in a handler. The
// request bodies being read and held, across all connections, come to at
// most BodyBytesInFlight bytes (never less than BodyLimit): a request whose
// body would pass it is answered 503 and its connection closed.
//
// Thread rule: Listen, Serve and the destructor belong to the owner; Port
// and Shutdown may be called from any thread. The handler runs on server
// threads, several at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "error.h"
#include "httptypes.h"

namespace PrjHttpUtils {

inline constexpr size_t kMaxHeaderLimit = 64u << 10;
inline constexpr std::chrono::milliseconds kAcceptPause{100};
inline constexpr size_t kFileChunkBytes = 64u << 10;
inline constexpr size_t kDefaultMaxConnections = 512;
inline constexpr size_t kDefaultBodyBytesInFlight = 64u << 20;
// How long the destructor waits for handlers still running; past it they
// are left to finish on their own and the server's inside is never freed.
inline constexpr std::chrono::milliseconds kHandlersStopBound{5000};

struct ServerOptions {
  std::string Addr;  // "host:port" or ":port" (every interface)
  // Reading a whole request (and the idle time of a kept-alive connection);
  // the time a reply being written may go without the client taking any of
  // it.
  std::chrono::milliseconds ReadTimeout{std::chrono::seconds(120)};
  std::chrono::milliseconds WriteTimeout{std::chrono::seconds(120)};
  // A larger request body is answered 413 and the connection closed.
  size_t BodyLimit = 16u << 20;
  // The request line, and the header fields, are each read up to
  // HeaderLimit bytes, at most kMaxHeaderLimit (64 KiB) whatever is asked,
  // so that every field name and value fits (65533 bytes at most each); a
  // larger head is answered 431 and the connection closed.
  size_t HeaderLimit = kMaxHeaderLimit;
  // At most HandlerThreads handlers run at once.
  size_t MaxConnections = kDefaultMaxConnections;
  size_t BodyBytesInFlight = kDefaultBodyBytesInFlight;
  int IOThreads = 2;
  int HandlerThreads = 32;
  // HTTPS when CertFile is set.
  std::string CertFile;
  std::string KeyFile;
};

class HttpServer {
 public:
  HttpServer(ServerOptions opts, HandlerFunc handler);
  ~HttpServer();  // waits for running handlers kHandlersStopBound at most
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Loads the certificate (HTTPS) and binds the address.
  utils::Error Listen();
  // The bound port; 0 before Listen.
  int Port() const;
  // Serves until Shutdown; returns "http: Server closed" then.
  utils::Error Serve();
  // Listen, then Serve.
  utils::Error ListenAndServe();
  void Shutdown();
  // Connections open now, and bytes of request bodies held now (any
  // thread).
  size_t OpenConnections() const;
  size_t BodyBytesHeld() const;
  // Stops accepting, closes kept-alive connections as they finish, lets the
  // requests in hand be answered for up to grace, then Shutdown. Not from a
  // server thread.
  void ShutdownGracefully(std::chrono::milliseconds grace);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace PrjHttpUtils
