// The HTTP(S) server and its route table over real sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "error.h"
#include "eventually.h"
#include "http_peer.h"
#include "httpserver.h"
#include "httpserver_impl.h"
#include "log_capture.h"
#include "logthrottle.h"
#include "panic_guard.h"
#include "server_fixture.h"
#include "servemux.h"
#include "temp_dir.h"

using namespace PrjHttpUtils;
using testsupport::Fetch;
using testsupport::HttpPeer;
using testsupport::RequestText;
using testsupport::RunningServer;

namespace {

HandlerFunc Reply(std::string text) {
  return [text](ResponseWriter& w, HttpRequest&) { w.Write(text); };
}

// The server closed the connection without a reply: told apart from a reply
// that is merely slow (a failure's handling may take long on a loaded
// machine).
bool DroppedWithoutReply(HttpPeer& peer) {
  return !peer.Read(testsupport::kSlowWorkLimit) && peer.WaitClosed(std::chrono::milliseconds(100));
}

// Failures of handlers are expected here: no dump files.
struct QuietPanics {
  QuietPanics() {
    utils::SetOnPanicHook([](const utils::CaughtFailure&) { return true; });
  }
  ~QuietPanics() { utils::SetOnPanicHook(nullptr); }
};

}  // namespace

TEST(ServeMux, LongestPatternWinsSubtreesEndInSlash) {
  ServeMux mux;
  for (std::string p : {"/", "/a", "/a/", "/a/b/", "/hello"}) mux.Handle(p, Reply(p));
  // The route the path is told as (for the server's shares), then the
  // reply of the route that serves it.
  RunningServer srv([&mux](ResponseWriter& w, HttpRequest& r) {
    w.Write(std::string(mux.Route(r.Path)) + "|");
    mux.Serve(w, r);
  });
  struct Case {
    const char* target;
    const char* route;
  } cases[] = {
      {"/", "/"},           {"/a", "/a"},           {"/a/", "/a/"},         {"/a/x", "/a/"},
      {"/a/b", "/a/"},      {"/a/b/", "/a/b/"},     {"/a/b/c/d", "/a/b/"},  {"/hello", "/hello"},
      {"/hello/", "/"},     {"/hello?x=1", "/hello"}, {"/helloo", "/"},     {"/%61", "/a"},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "POST", "DELETE"}) {
      auto rep = Fetch(srv.Port(), method, c.target);
      ASSERT_TRUE(rep) << c.target;
      EXPECT_EQ(rep->status, 200) << c.target;
      EXPECT_EQ(rep->body, std::string(c.route) + "|" + c.route) << method << " " << c.target;
    }
  }
}

TEST(ServeMux, NoRouteIsNotFoundAndDoubleRegistrationFails) {
  ServeMux mux;
  mux.Handle("/x", Reply("x"));
  EXPECT_THROW(mux.Handle("/x", Reply("again")), utils::Panic);
  EXPECT_THROW(mux.Handle("", Reply("x")), utils::Panic);
  EXPECT_THROW(mux.Handle("/y", nullptr), utils::Panic);
  EXPECT_EQ(mux.Route("/nothing"), "");
  RunningServer srv([&mux](ResponseWriter& w, HttpRequest& r) { mux.Serve(w, r); });
  auto rep = Fetch(srv.Port(), "GET", "/nothing");
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->status, 404);
  EXPECT_EQ(rep->body, "404 page not found\n");
}

TEST(HttpServer, RequestFieldsReachTheHandler) {
  RunningServer srv([](ResponseWriter& w, HttpRequest& r) {
    w.Write(r.Method + "|" + r.RequestURI + "|" + r.Path + "|" + r.RawQuery + "|" + r.Host + "|" + r.Body + "|" +
            r.Header("x-tag") + "|" + (r.RemoteAddr.starts_with("127.0.0.1:") ? "peer" : r.RemoteAddr));
  });
  auto rep = Fetch(srv.Port(), "POST", "/p%20q/r?a=%20b&c", "body!", "X-Tag: t1\r\n");
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->body, "POST|/p%20q/r?a=%20b&c|/p q/r|a=%20b&c|127.0.0.1|body!|t1|peer");
}

TEST(HttpServer, PipelinedRequestsAnsweredInOrderOnOneConnection) {
  RunningServer srv([](ResponseWriter& w, HttpRequest& r) { w.Write(r.RequestURI); });
  auto peer = HttpPeer::Connect(srv.Port());
  ASSERT_TRUE(peer);
  std::string all;
  for (int i = 0; i < 20; ++i) all += RequestText("GET", "/n/" + std::to_string(i));
  ASSERT_TRUE(peer->Send(all));
  for (int i = 0; i < 20; ++i) {
    auto rep = peer->Read();
    ASSERT_TRUE(rep) << i;
    EXPECT_EQ(rep->body, "/n/" + std::to_string(i));
  }
  // HEAD: the length of the body without the body; the next reply follows.
  ASSERT_TRUE(peer->Send(RequestText("HEAD", "/head") + RequestText("GET", "/after")));
  auto head = peer->Read(std::chrono::seconds(10), true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Length"), "5");
  auto after = peer->Read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "/after");
  // Still open for more (kept alive).
  ASSERT_TRUE(peer->Send(RequestText("GET", "/again")));
  auto rep = peer->Read();
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->body, "/again");
}

// Empty lines before a request line are skipped, as older clients send a
// line end after a POST body (and before their first request).
TEST(HttpServer, EmptyLinesBeforeARequestAreSkipped) {
  RunningServer srv([](ResponseWriter& w, HttpRequest& r) { w.Write(r.Method + " " + r.RequestURI); });
  for (const std::string lead : {"\r\n", "\r\n\r\n", "\n"}) {
    SCOPED_TRACE(testing::PrintToString(lead));
    auto peer = HttpPeer::Connect(srv.Port());
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->Send(lead + RequestText("POST", "/a", "body") + lead));
    auto first = peer->Read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "POST /a");
    ASSERT_TRUE(peer->Send(RequestText("GET", "/b")));
    auto second = peer->Read();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 200);
    EXPECT_EQ(second->body, "GET /b");
  }
}

TEST(HttpServer, ContentTypeFromFirstBytesWhenHandlerSetsNone) {
  RunningServer srv([](ResponseWriter& w, HttpRequest& r) {
    if (r.Path == "/html") w.Write("<!DOCTYPE html PUBLIC \"x\"><html></html>");
    if (r.Path == "/text") w.Write("hello world");
    if (r.Path == "/bin") w.Write(std::string("\x01\x02\x00", 3));
    if (r.Path == "/set") {
      w.SetHeader("Content-Type", "application/json");
      w.Write("<html>");
    }
  });
  struct {
    const char* path;
    const char* type;
  } cases[] = {{"/html", "text/html; charset=utf-8"},
               {"/text", "text/plain; charset=utf-8"},
               {"/bin", "application/octet-stream"},
               {"/set", "application/json"}};
  for (const auto& c : cases) {
    auto rep = Fetch(srv.Port(), "GET", c.path);
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->status, 200);
    EXPECT_EQ(rep->Header("Content-Type"), c.type) << c.path;
  }
  auto empty = Fetch(srv.Port(), "GET", "/none");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->body, "");
}

TEST(HttpServer, FailingHandlerDropsOnlyItsConnection) {
  QuietPanics quiet;
  RunningServer srv([](ResponseWriter& w, HttpRequest& r) {
    if (r.Path == "/boom") throw utils::Panic("boom");
    if (r.Path == "/std") throw std::runtime_error("std");
    w.Write("ok");
  });
  auto other = HttpPeer::Connect(srv.Port());
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->Send(RequestText("GET", "/first")));
  ASSERT_TRUE(other->Read());
  for (const char* path : {"/boom", "/std"}) {
    auto peer = HttpPeer::Connect(srv.Port());
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->Send(RequestText("GET", path)));
    EXPECT_TRUE(DroppedWithoutReply(*peer)) << path;
  }
  ASSERT_TRUE(other->Send(RequestText("GET", "/second")));
  auto rep = other->Read();
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->body, "ok");
}

TEST(HttpServer, FailureDumpHidesSecretsOfTheQuery) {
  std::mutex mu;
  std::vector<std::string> notes;
  utils::SetOnPanicHook([&](const utils::CaughtFailure& f) {
    std::lock_guard lk(mu);
    notes.push_back(f.debugText);
    return true;
  });
  RunningServer srv([](ResponseWriter&, HttpRequest&) { throw std::runtime_error("boom"); });
  for (const char* target : {"/a/b?token=eyJ.x.y&id=7", "/p?Password=abc&x=1&accessToken=q", "/plain",
                             "/dev?key=k1&monkey=m&Key=k2", "/e?%6Bey=k3&k%65y=k4&%74oken=t&pa%73s=p&k%zz=z"}) {
    auto peer = HttpPeer::Connect(srv.Port());
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->Send(RequestText("GET", target)));
    EXPECT_TRUE(DroppedWithoutReply(*peer)) << target;
  }
  utils::SetOnPanicHook(nullptr);
  std::lock_guard lk(mu);
  std::sort(notes.begin(), notes.end());
  EXPECT_EQ(notes, (std::vector<std::string>{"/a/b?token=***&id=7", "/dev?key=***&monkey=m&Key=***",
                                             "/e?%6Bey=***&k%65y=***&%74oken=***&pa%73s=***&k%zz=***",
                                             "/p?Password=***&x=1&accessToken=***", "/plain"}));
}

TEST(HttpServer, BodyOverTheLimitIsAnsweredAndClosed) {
  ServerOptions o;
  o.BodyLimit = 1000;
  RunningServer srv(o, [](ResponseWriter& w, HttpRequest& r) { w.Write(std::to_string(r.Body.size())); });
  auto atLimit = Fetch(srv.Port(), "POST", "/", std::string(1000, 'x'));
  ASSERT_TRUE(atLimit);
  EXPECT_EQ(atLimit->body, "1000");

  auto peer = HttpPeer::Connect(srv.Port());
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Send(RequestText("POST", "/", std::string(1001, 'x'))));
  auto rep = peer->Read();
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->status, 413);
  EXPECT_TRUE(peer->WaitClosed());

  // Chunked bodies are counted too.
  auto chunked = HttpPeer::Connect(srv.Port());
  ASSERT_TRUE(chunked);
  std::string chunk(600, 'y');
  ASSERT_TRUE(chunked->Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n" + chunk +
                            "\r\n258\r\n" + chunk + "\r\n0\r\n\r\n"));
  auto crep = chunked->Read();
  ASSERT_TRUE(crep);
  EXPECT_EQ(crep->status, 413);
}

TEST(HttpServer, ReadTimeoutClosesSlowAndIdleConnections) {
  ServerOptions o;
  o.ReadTimeout = std::chrono::milliseconds(200);
  RunningServer srv(o, Reply("ok"));
  auto slow = HttpPeer::Connect(srv.Port());
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->Send("GET / HTTP/1.1\r\nHost: x\r\n"));  // headers never end
  EXPECT_TRUE(slow->WaitClosed());

  auto idle = HttpPeer::Connect(srv.Port());
  ASSERT_TRUE(idle);
  ASSERT_TRUE(idle->Send(RequestText("GET", "/")));
  ASSERT_TRUE(idle->Read());
  EXPECT_TRUE(idle->WaitClosed());
}

TEST(HttpServer, HttpsWithGeneratedCertificate) {
  testsupport::TempDir dir;
  ASSERT_TRUE(testsupport::MakeSelfSignedCert(dir.File("c.pem"), dir.File("k.pem")));
  ServerOptions o;
  o.CertFile = dir.File("c.pem");
  o.KeyFile = dir.File("k.pem");
  RunningServer srv(o, [](ResponseWriter& w, HttpRequest& r) { w.Write("tls " + r.Path); });
  auto peer = HttpPeer::Connect(srv.Port(), true);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Send(RequestText("GET", "/a") + RequestText("GET", "/b")));
  for (const char* want : {"tls /a", "tls /b"}) {
    auto rep = peer->Read();
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->body, want);
  }
  // A plain request to the TLS port gets no HTTP reply.
  auto plain = HttpPeer::Connect(srv.Port());
  ASSERT_TRUE(plain);
  ASSERT_TRUE(plain->Send(RequestText("GET", "/a")));
  EXPECT_FALSE(plain->Read(std::chrono::seconds(5)));
}

TEST(HttpServer, ListenErrors) {
  testsupport::TempDir dir;
  ServerOptions o;
  o.Addr = "127.0.0.1:0";
  o.CertFile = dir.File("missing.pem");
  HttpServer tls(o, Reply("x"));
  EXPECT_TRUE(tls.Listen());

  RunningServer first(Reply("x"));
  ServerOptions taken;
  taken.Addr = "127.0.0.1:" + std::to_string(first.Port());
  HttpServer second(taken, Reply("x"));
  auto err = second.Listen();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("listen tcp"), std::string::npos) << err.Text();
}

TEST(HttpServer, HandlersRunConcurrentlyOnThePool) {
  constexpr int kConns = 4;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  ServerOptions o;
  // One client holds at most half the slots.
  o.HandlerThreads = 2 * kConns;
  RunningServer srv(o, [&](ResponseWriter& w, HttpRequest&) {
    std::unique_lock lk(mu);
    ++arrived;
    cv.notify_all();
    bool all = cv.wait_for(lk, testsupport::Scaled(std::chrono::seconds(10)), [&] { return arrived >= kConns; });
    w.Write(all ? "together" : "alone");
  });
  std::vector<std::unique_ptr<HttpPeer>> peers;
  for (int i = 0; i < kConns; ++i) {
    peers.push_back(HttpPeer::Connect(srv.Port()));
    ASSERT_TRUE(peers.back());
    ASSERT_TRUE(peers.back()->Send(RequestText("GET", "/" + std::to_string(i))));
  }
  for (auto& p : peers) {
    auto rep = p->Read(std::chrono::seconds(20));
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->body, "together");
  }
}

// Handlers beyond the bound (here one client's share of the slots, and one
// more for a route of its own) wait for a slot and then run; while those
// slots are held by blocked handlers, sockets are still served.
TEST(HttpServer, HandlersAreBoundedAndBlockedOnesDoNotStallSockets) {
  constexpr int kShare = 2, kSlots = kShare + 1, kConns = 5;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0;
  bool open = false;
  ServerOptions o;
  o.HandlerThreads = kShare * kSlotShareDivisor;
  o.BodyLimit = 10;
  RunningServer srv(o, [&](ResponseWriter& w, HttpRequest& r) {
    std::unique_lock lk(mu);
    most = std::max(most, ++running);
    cv.notify_all();
    cv.wait_for(lk, testsupport::Scaled(std::chrono::seconds(20)), [&] { return open; });
    --running;
    w.Write(r.Path);
  });
  std::vector<std::unique_ptr<HttpPeer>> peers;
  for (int i = 0; i < kConns; ++i) {
    peers.push_back(HttpPeer::Connect(srv.Port()));
    ASSERT_TRUE(peers.back());
    ASSERT_TRUE(peers.back()->Send(RequestText("GET", "/" + std::to_string(i))));
  }
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, testsupport::Scaled(std::chrono::seconds(10)), [&] { return running >= kSlots; }));
  }
  // Answered without a handler while both slots are blocked.
  auto big = HttpPeer::Connect(srv.Port());
  ASSERT_TRUE(big);
  ASSERT_TRUE(big->Send(RequestText("POST", "/", std::string(11, 'x'))));
  auto bigRep = big->Read(std::chrono::seconds(10));
  ASSERT_TRUE(bigRep);
  EXPECT_EQ(bigRep->status, 413);
  {
    std::lock_guard lk(mu);
    open = true;
  }
  cv.notify_all();
  for (int i = 0; i < kConns; ++i) {
    auto rep = peers[i]->Read(std::chrono::seconds(20));
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->body, "/" + std::to_string(i));
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(most, kSlots);
}

namespace {

// A raw request that the server answers with status and body; unless 200,
// it closes that connection.
struct RawCase {
  const char* name;
  std::string raw;
  int status;
  std::string body;
};

// Sends c on a connection of its own and checks the answer; then the
// server's reply to a plain GET on a new connection.
std::optional<testsupport::HttpReply> ExpectAnswered(int port, const RawCase& c) {
  auto peer = HttpPeer::Connect(port);
  EXPECT_TRUE(peer) << c.name;
  if (!peer) return std::nullopt;
  peer->Send(c.raw);  // may fail part way once the server has answered
  auto rep = peer->Read();
  EXPECT_TRUE(rep) << c.name;
  if (!rep) return std::nullopt;
  EXPECT_EQ(rep->status, c.status) << c.name;
  EXPECT_EQ(rep->body, c.body) << c.name;
  if (c.status != 200) {
    EXPECT_TRUE(peer->WaitClosed()) << c.name;
  }
  auto after = Fetch(port, "GET", "/");
  EXPECT_TRUE(after) << "after " << c.name;
  return after;
}

}  // namespace

// A header field beyond what the field store holds (65533 bytes of name or
// value), a header block beyond the limit or a malformed head is answered
// and closes only its connection, however large HeaderLimit was asked.
TEST(HttpServer, OversizedOrMalformedHeadsAreAnsweredAndClosed) {
  std::string fill;
  for (int i = 0; i < 70; ++i) fill += "X-Fill-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
  const RawCase cases[] = {
      {"field name over 65533 bytes", RequestText("GET", "/", {}, std::string(65534, 'n') + ": v\r\n"), 431,
       "431 Request Header Fields Too Large\n"},
      {"field value over 65533 bytes", RequestText("GET", "/", {}, "X-Big: " + std::string(65534, 'v') + "\r\n"), 431,
       "431 Request Header Fields Too Large\n"},
      {"field value near the limit", RequestText("GET", "/", {}, "X-Big: " + std::string(65400, 'v') + "\r\n"), 200,
       "65400"},
      {"header block over the limit", RequestText("GET", "/", {}, fill), 431, "431 Request Header Fields Too Large\n"},
      {"request target over the limit", RequestText("GET", "/" + std::string(70000, 't')), 431,
       "431 Request Header Fields Too Large\n"},
      {"malformed request line", "GARBAGE\r\n\r\n", 400, "400 Bad Request\n"},
      {"field without a colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", 400, "400 Bad Request\n"},
      {"unknown version", "GET / HTTP/3.0\r\nHost: x\r\n\r\n", 400, "400 Bad Request\n"},
  };
  for (size_t limit : {size_t{0}, size_t{1} << 20}) {
    ServerOptions o;
    if (limit) o.HeaderLimit = limit;
    RunningServer srv(o, [](ResponseWriter& w, HttpRequest& r) { w.Write(std::to_string(r.Header("X-Big").size())); });
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "limit " << limit);
      auto after = ExpectAnswered(srv.Port(), c);
      ASSERT_TRUE(after);
      EXPECT_EQ(after->body, "0");
    }
  }
}

// Every size limit past the head of a chunked request (a trailer field
// beyond the field store, a trailer block or chunk line beyond the head
// limit, a chunk size beyond the body limit or beyond 64 bits) and every
// line of the chunked framing ended by a bare LF is answered at once and
// closes only its connection; no failure reaches the guard.
TEST(HttpServer, OversizedOrMalformedChunkedPartsAreAnsweredAndClosed) {
  std::atomic<int> failures{0};
  utils::SetOnPanicHook([&failures](const utils::CaughtFailure&) {
    failures++;
    return true;
  });
  auto chunked = [](std::string line, std::string trailer) {
    return "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + line + "\r\nabc\r\n0\r\n" +
           trailer + "\r\n";
  };
  std::string fill;
  for (int i = 0; i < 70; ++i) fill += "X-Fill-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
  const std::string k431 = "431 Request Header Fields Too Large\n";
  const std::string k400 = "400 Bad Request\n";
  const std::string head = "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const RawCase cases[] = {
      {"trailer field of 70000 bytes", chunked("3", "X-T: " + std::string(70000, 't') + "\r\n"), 431, k431},
      {"trailer field over 65533 bytes", chunked("3", "X-T: " + std::string(65534, 't') + "\r\n"), 431, k431},
      {"trailer block over the limit", chunked("3", fill), 431, k431},
      {"trailer near the limit", chunked("3", "X-T: " + std::string(60000, 't') + "\r\n"), 200, "3"},
      {"chunk extension over the limit", chunked("3;x=" + std::string(70000, 'e'), ""), 431, k431},
      {"chunk size line over the limit", chunked(std::string(70000, '0') + "3", ""), 431, k431},
      {"chunk size beyond 64 bits", chunked("fffffffffffffffffffff", ""), 400, "400 Bad Request\n"},
      {"chunk size over the body limit", chunked("100001", ""), 413, "request body too large\n"},
      {"bare LF in the chunk size line", head + "3\nabc\r\n0\r\n\r\n", 400, k400},
      {"bare LF ending every chunk line", head + "3\nabc\n0\n\n", 400, k400},
      {"bare LF after the chunk data", head + "3\r\nabc\n0\r\n\r\n", 400, k400},
      {"bare LF after the chunk data, nothing more", head + "3\r\nabc\n", 400, k400},
      {"bare LF in the last chunk", head + "3\r\nabc\r\n0\n\r\n", 400, k400},
      {"bare LF ending the chunked body", head + "3\r\nabc\r\n0\r\n\n", 400, k400},
      {"bare LF in a trailer", chunked("3", "X-T: a\n"), 400, k400},
      {"bare LF ending the trailers", head + "3\r\nabc\r\n0\r\nX-T: a\r\n\n", 400, k400},
      {"LF inside chunk data", head + "3\r\na\nb\r\n0\r\n\r\n", 200, "3"},
  };
  ServerOptions o;
  o.BodyLimit = 1u << 20;
  o.HeaderLimit = 1u << 20;  // held to 64 KiB
  RunningServer srv(o, [](ResponseWriter& w, HttpRequest& r) { w.Write(std::to_string(r.Body.size())); });
  for (const auto& c : cases) ExpectAnswered(srv.Port(), c);
  utils::SetOnPanicHook(nullptr);
  EXPECT_EQ(failures.load(), 0);
}

// Framing by Transfer-Encoding: a body whose end the server cannot know is
// refused with the connection closed (400 when the last coding is not
// "chunked" or the framing is ambiguous, 501 for a coding before "chunked"),
// so the body of such a request is never served as the next request.
TEST(HttpServer, TransferEncodingThatLeavesTheBodyUnknownIsRefusedAndClosed) {
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  char line[16];
  std::snprintf(line, sizeof line, "%zx\r\n", smuggled.size());
  const std::string chunkedBody = line + smuggled + "\r\n0\r\n\r\n";
  const std::string size = std::to_string(smuggled.size());
  auto post = [](const std::string& fields, const std::string& body, const std::string& version = "1.1") {
    return "POST /hello HTTP/" + version + "\r\nHost: x\r\n" + fields + "\r\n" + body;
  };
  auto te = [](const std::string& codings) { return "Transfer-Encoding: " + codings + "\r\n"; };
  const std::string k400 = "400 Bad Request\n";
  const std::string k501 = "501 Not Implemented\n";
  const RawCase cases[] = {
      {"gzip", post(te("gzip"), smuggled), 400, k400},
      {"identity", post(te("identity"), smuggled), 400, k400},
      {"chunked, identity", post(te("chunked, identity"), smuggled), 400, k400},
      {"xchunked", post(te("xchunked"), smuggled), 400, k400},
      {"chunked with a parameter", post(te("chunked;q=1"), chunkedBody), 400, k400},
      {"chunked twice", post(te("chunked, chunked"), chunkedBody), 400, k400},
      {"chunked, then gzip in a second field", post(te("chunked") + te("gzip"), smuggled), 400, k400},
      {"no coding", post(te(" , "), smuggled), 400, k400},
      {"gzip before Content-Length", post(te("gzip") + "Content-Length: " + size + "\r\n", smuggled), 400, k400},
      {"chunked after Content-Length", post("Content-Length: " + size + "\r\n" + te("chunked"), chunkedBody), 400,
       k400},
      {"chunked in HTTP/1.0", post(te("chunked"), chunkedBody, "1.0"), 400, k400},
      {"gzip, chunked", post(te("gzip, chunked"), chunkedBody), 501, k501},
      {"unknown coding, chunked", post(te("xfoo, chunked"), chunkedBody), 501, k501},
      {"Chunked", post(te("Chunked"), chunkedBody), 200, size},
      {"chunked among empty elements", post(te(", chunked ,"), chunkedBody), 200, size},
  };
  std::mutex mu;
  std::vector<std::string> paths;
  RunningServer srv([&](ResponseWriter& w, HttpRequest& r) {
    {
      std::lock_guard lk(mu);
      paths.push_back(r.Path);
    }
    w.Write(r.Path == "/" ? "0" : std::to_string(r.Body.size()));
  });
  for (const auto& c : cases) ExpectAnswered(srv.Port(), c);
  std::lock_guard lk(mu);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/smuggled"), 0);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/hello"), 2);
}

// A reply header beyond the field store fails that exchange like a failing
// handler: its connection is dropped, the server goes on.
TEST(HttpServer, OversizedReplyHeaderDropsOnlyItsConnection) {
  QuietPanics quiet;
  RunningServer srv([](ResponseWriter& w, HttpRequest& r) {
    if (r.Path == "/big") w.SetHeader("X-Big", std::string(70000, 'v'));
    w.Write("ok");
  });
  auto peer = HttpPeer::Connect(srv.Port());
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Send(RequestText("GET", "/big")));
  EXPECT_FALSE(peer->Read());
  auto rep = Fetch(srv.Port(), "GET", "/");
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->body, "ok");
}

// A failure thrown by work of the I/O loop is reported and logged; the loop
// goes on with the rest of its work.
TEST(HttpServer, IoLoopReportsAFailureAndGoesOn) {
  std::mutex mu;
  std::vector<std::string> dumps;
  utils::SetOnPanicHook([&](const utils::CaughtFailure& f) {
    std::lock_guard lk(mu);
    dumps.push_back(f.text);
    return true;
  });
  testsupport::LogCapture log;
  boost::asio::io_context ioc;
  int ran = 0;
  boost::asio::post(ioc, [] { throw std::length_error("field name too large"); });
  boost::asio::post(ioc, [&] { ++ran; });
  boost::asio::post(ioc, [] { throw 7; });
  boost::asio::post(ioc, [&] { ++ran; });
  RunIoLoop(ioc);
  utils::SetOnPanicHook(nullptr);
  EXPECT_EQ(ran, 2);
  ASSERT_EQ(dumps.size(), 2u);
  EXPECT_NE(dumps[0].find("field name too large"), std::string::npos) << dumps[0];
  ASSERT_EQ(log.Lines().size(), 2u) << log.All();
  EXPECT_NE(log.Lines()[0].find("field name too large"), std::string::npos) << log.All();
}

namespace {

// CPU time of the process's threads other than the calling one.
std::chrono::microseconds OtherThreadsCpu() {
  rusage self{}, me{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_THREAD, &me);
  auto us = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return us(self.ru_utime) + us(self.ru_stime) - us(me.ru_utime) - us(me.ru_stime);
}

int HighestOpenFd() {
  int most = 2;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) most = std::max(most, std::atoi(e->d_name));
    closedir(d);
  }
  return most;
}

int ConnectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval limit{10 * testsupport::Slowness(), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// With every descriptor of the process in use and a connection waiting, the
// accept loop pauses between attempts (no spinning), says so once, and
// serves again once descriptors are free.
TEST(HttpServer, OutOfDescriptorsPausesAcceptingAndRecovers) {
  testsupport::LogCapture log;
  RunningServer srv(Reply("hello world"));
  ASSERT_TRUE(Fetch(srv.Port(), "GET", "/hello"));

  // The pause's log throttle reads the system clock through its base
  // class. Under UBSan that first checked virtual call needs a descriptor
  // (it probes the object's memory through a pipe), so make it before the
  // descriptors run out.
  (void)utils::LogThrottle(utils::Minute).Allow("warm-up");

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Restore {
    rlimit r;
    std::vector<int> fds;
    ~Restore() {
      for (int fd : fds) close(fd);
      setrlimit(RLIMIT_NOFILE, &r);
    }
  } restore{saved, {}};
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(HighestOpenFd() + 32);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  for (;;) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    restore.fds.push_back(fd);
  }
  ASSERT_EQ(errno, EMFILE);
  ASSERT_FALSE(restore.fds.empty());
  // The one free descriptor goes to a client; the server cannot accept it.
  close(restore.fds.back());
  restore.fds.pop_back();
  int client = ConnectTo(srv.Port());
  ASSERT_GE(client, 0);

  auto paused = [&] {
    for (const auto& l : log.Lines()) {
      if (l.find("Too many open files") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(testsupport::Eventually(paused, std::chrono::seconds(5))) << log.All();
  const auto before = OtherThreadsCpu();
  EXPECT_FALSE(testsupport::Eventually([&] { return OtherThreadsCpu() - before > std::chrono::milliseconds(250); },
                                       std::chrono::seconds(1)))
      << "the accept loop spins: " << (OtherThreadsCpu() - before).count() << "us";
  EXPECT_EQ(log.Lines().size(), 1u) << log.All();

  for (int fd : restore.fds) close(fd);
  restore.fds.clear();
  std::string req = RequestText("GET", "/hello", {}, "Connection: close\r\n");
  ASSERT_EQ(send(client, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = recv(client, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(client);
  EXPECT_NE(got.find("hello world"), std::string::npos) << got;
  auto rep = Fetch(srv.Port(), "GET", "/hello");
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->body, "hello world");
}

// A graceful shutdown takes no new connection, answers the request in hand
// and closes its connection though kept alive; a handler that outlasts the
// grace does not hold it.
TEST(HttpServer, ShutdownGracefullyAnswersTheRequestsInHand) {
  for (const bool outlasts : {false, true}) {
    std::mutex mu;
    std::condition_variable cv;
    bool arrived = false, release = false;
    ServerOptions o;
    o.Addr = "127.0.0.1:0";
    HttpServer svr(o, [&](ResponseWriter& w, HttpRequest& r) {
      if (r.Path == "/slow") {
        std::unique_lock lk(mu);
        arrived = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
      }
      w.Write("done " + r.Path);
    });
    ASSERT_FALSE(svr.Listen());
    std::thread serving([&] { svr.Serve(); });
    const int port = svr.Port();

    auto slow = HttpPeer::Connect(port);
    ASSERT_TRUE(slow && slow->Send(RequestText("GET", "/slow", "", "Connection: keep-alive\r\n")));
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, testsupport::Scaled(std::chrono::seconds(10)), [&] { return arrived; }));
    }

    std::atomic<bool> returned{false};
    std::thread stopping([&] {
      svr.ShutdownGracefully(outlasts ? std::chrono::milliseconds(200) : std::chrono::seconds(20));
      returned = true;
    });
    EXPECT_TRUE(testsupport::Eventually([&] { return HttpPeer::Connect(port) == nullptr; })) << "still accepting";
    if (outlasts) {
      // Back at the bound with the handler still blocked.
      EXPECT_TRUE(testsupport::Eventually([&] { return returned.load(); }));
    } else {
      EXPECT_FALSE(returned.load());
    }
    {
      std::lock_guard lk(mu);
      release = true;
    }
    cv.notify_all();
    if (!outlasts) {
      auto rep = slow->Read(std::chrono::seconds(10));
      ASSERT_TRUE(rep);
      EXPECT_EQ(rep->body, "done /slow");
      EXPECT_FALSE(slow->Send(RequestText("GET", "/fast")) && slow->Read(std::chrono::seconds(5)))
          << "the connection stayed open";
    }
    stopping.join();
    serving.join();
  }
}

// A handler that never returns does not hold the pool's stop past its
// bound; once it returns, the pool joins its threads.
TEST(HandlerPool, StopWaitsForAStuckHandlerOnlyItsBound) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
  HandlerPool pool(2);
  pool.Post([&] {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, testsupport::Scaled(std::chrono::seconds(20)), [&] { return entered; }));
  }
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(pool.StopWithin(std::chrono::milliseconds(200)));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  pool.Post([] { ADD_FAILURE() << "work posted after the stop ran"; });
  {
    std::lock_guard lk(mu);
    open = true;
  }
  cv.notify_all();
  EXPECT_TRUE(pool.StopWithin(std::chrono::seconds(20)));
}
