#include "wsclient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <fstream>

#include "clock.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "ws_fixture.h"
#include "ws_relay.h"

namespace PrjHttpWs {
namespace {

using testsupport::Eventually;
using testsupport::LoopThread;
using testsupport::QuickTimings;
using testsupport::RunLoop;
using testsupport::Seen;
using testsupport::WsRelay;
using namespace std::chrono_literals;

TEST(WsAddressTest, OriginRuleAndUrlParts) {
  struct Case {
    const char* address;
    const char* origin;
  } cases[] = {
      {"ws://10.0.0.1:8080/ws/path?x=1", "http://10.0.0.1:8080"},
      {"wss://example.test/a/b", "https://example.test"},
      {"wss://example.test", "https://example.test"},
      {"example.test:90/x", "http://example.test:90"},
      {"http://h/x", "http://http:"},
  };
  for (const auto& c : cases) EXPECT_EQ(OriginFromAddress(c.address), c.origin) << c.address;

  WsUrl u = ParseWsUrl("ws://127.0.0.1:81/a?b=1");
  EXPECT_TRUE(u.ok);
  EXPECT_FALSE(u.tls);
  EXPECT_EQ(u.host, "127.0.0.1");
  EXPECT_EQ(u.port, "81");
  EXPECT_EQ(u.target, "/a?b=1");
  u = ParseWsUrl("wss://[::1]");
  EXPECT_TRUE(u.ok && u.tls);
  EXPECT_EQ(u.host, "::1");
  EXPECT_EQ(u.port, "443");
  EXPECT_EQ(u.target, "/");
  for (const char* bad : {"http://h/", "ws://", "ws://h:x/", "ws://[::1/"}) EXPECT_FALSE(ParseWsUrl(bad).ok) << bad;
}

TEST(WsConnExTest, TimeOutIsStrictlyMoreThanTheDuration) {
  WsConnEx c(nullptr);
  auto t0 = c.LastRecvT();
  EXPECT_FALSE(c.CheckTimeOutAt(30s, t0 + 30s));
  EXPECT_TRUE(c.CheckTimeOutAt(30s, t0 + 30s + 1ns));
  EXPECT_EQ(c.SendWsMessage(TextMessage, "x").Text(), "尚未建立连接");
}

TEST(WsClientTest, ConnectsWithOriginReceivesAndSends) {
  WsRelay relay;
  auto c = NewWsClient(relay.Url("/ws?k=1"), OriginFromAddress(relay.Url("/ws?k=1")));
  c->SetTimings(QuickTimings());
  Seen recv, connects;
  c->OnRecv = [&](WsClient&, uint8_t type, std::string data) { recv.Add(std::to_string(type) + ":" + data); };
  c->OnConnect = [&](WsClient& cl) {
    // Frames may be queued from OnConnect already.
    EXPECT_TRUE(cl.SendMsg(TextMessage, "hello").ok());
    connects.Add(cl.RemoteAddr());
  };
  c->Monitor_RecvSize = utils::NewMonitorSpeedSizeRec();
  c->Monitor_SendSize = utils::NewMonitorSpeedSizeRec();
  // Before the first connect nothing is queued, and nothing goes out later.
  EXPECT_EQ(c->SendMsg(TextMessage, "early").Text(), "尚未建立连接...");
  auto loop = RunLoop(c);
  ASSERT_TRUE(Eventually([&] { return c->IsConnected(); }));
  ASSERT_EQ(relay.Origins().size(), 1u);
  EXPECT_EQ(relay.Origins()[0], "http://127.0.0.1:" + std::to_string(relay.Port()));
  EXPECT_EQ(relay.Targets()[0], "/ws?k=1");
  EXPECT_EQ(connects.Items(), std::vector<std::string>{relay.Url("/ws?k=1")});
  EXPECT_EQ(c->RemoteAddr(), relay.Url("/ws?k=1"));

  // The client may see the upgrade answered before the relay counts it open.
  ASSERT_TRUE(Eventually([&] { return relay.OpenCount() == 1; }));
  relay.Inject("{\"a\":1}");
  ASSERT_TRUE(Eventually([&] { return recv.Size() == 1; }));
  EXPECT_EQ(recv.Items()[0], "1:{\"a\":1}");
  EXPECT_EQ(c->Monitor_RecvSize->CurrN.load(), 1);
  EXPECT_EQ(c->Monitor_RecvSize->CurrSize.load(), 7);

  // Frames of one client reach the wire in posting order.
  for (int i = 0; i < 50; i++) ASSERT_TRUE(c->SendMsg(TextMessage, "m" + std::to_string(i)).ok());
  ASSERT_TRUE(Eventually([&] { return relay.Frames().size() == 51; }));
  auto frames = relay.Frames();
  EXPECT_EQ(frames[0], "hello");
  for (int i = 0; i < 50; i++) EXPECT_EQ(frames[i + 1], "m" + std::to_string(i));
  EXPECT_FALSE(testsupport::RelayHas(frames, "early"));
  EXPECT_TRUE(Eventually([&] { return c->Monitor_SendSize->CurrN.load() == 51; }));
  EXPECT_EQ(c->ConnNum(), 1);
}

TEST(WsClientTest, RedialsAtOnceAfterADropAndRecordsTheFirstReason) {
  WsRelay relay;
  auto c = NewWsClient(relay.Url(), "");
  c->SetTimings(QuickTimings());
  std::mutex mu;
  std::condition_variable cv;
  bool inDis = false, release = false;
  Seen dis;
  c->OnDis = [&](WsClient&) {
    std::unique_lock lk(mu);
    inDis = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    dis.Add("dis");
  };
  auto loop = RunLoop(c);
  ASSERT_TRUE(Eventually([&] { return c->IsConnected(); }));

  // Two requests on one connection: the first reason stays.
  c->RequestDisconnect("first");
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return inDis; });
  }
  c->RequestDisconnect("second");
  EXPECT_TRUE(c->Dismsg().ends_with("]first")) << c->Dismsg();
  EXPECT_EQ(c->Dismsg().size(), std::string("[2026-01-01 00:00:00]first").size());
  {
    std::lock_guard lk(mu);
    release = true;
    inDis = false;
  }
  cv.notify_all();
  ASSERT_TRUE(Eventually([&] { return c->ConnNum() == 2 && c->IsConnected(); }));
  // The relay counts an upgrade once its answer is out; the client may see it first.
  EXPECT_TRUE(Eventually([&] { return relay.Accepted() == 2; }));

  // The peer drops the connection: read error, new dial at once.
  relay.DropAll();
  ASSERT_TRUE(Eventually([&] { return c->ConnNum() == 3 && c->IsConnected(); }));
  EXPECT_NE(c->Dismsg().find("]接收出现异常:"), std::string::npos) << c->Dismsg();
  EXPECT_EQ(dis.Size(), 2u);
}

TEST(WsClientTest, RefusedAndMissingAddressesAreRetried) {
  WsRelay relay;
  relay.SetRefuse(true);
  auto c = NewWsClient(relay.Url(), "");
  c->SetTimings(QuickTimings());
  Seen errs;
  c->OnConnectErr = [&](WsClient&, const utils::Error& e) { errs.Add(e.Text()); };
  auto loop = RunLoop(c);
  ASSERT_TRUE(Eventually([&] { return relay.Refused() >= 2; }));
  EXPECT_FALSE(c->IsConnected());
  EXPECT_EQ(c->RemoteAddr(), "");
  relay.SetRefuse(false);
  ASSERT_TRUE(Eventually([&] { return c->IsConnected(); }));
  EXPECT_GE(errs.Size(), 2u);

  // Without an address: reported, never dialled.
  auto empty = NewWsClient("", "");
  empty->SetTimings(QuickTimings());
  Seen emptyErrs;
  empty->OnConnectErr = [&](WsClient&, const utils::Error& e) { emptyErrs.Add(e.Text()); };
  auto loop2 = RunLoop(empty);
  ASSERT_TRUE(Eventually([&] { return emptyErrs.Size() >= 2; }));
  EXPECT_EQ(emptyErrs.Items()[0], "缺少连接参数requrl");
}

TEST(WsClientTest, LogsDialFailuresWithoutACallbackAndWarnsOnASecondStart) {
  testsupport::LogCapture logs;
  auto c = NewWsClient("ws://127.0.0.1:1/x", "");
  c->SetTimings(QuickTimings());
  c->LogType = "ws";
  auto loop = RunLoop(c);
  ASSERT_TRUE(Eventually([&] {
    for (const auto& l : logs.Lines()) {
      if (l.starts_with("DEBG 连接服务器(ws://127.0.0.1:1/x)异常:")) return true;
    }
    return false;
  }));
  c->Start();  // returns at once
  EXPECT_TRUE(logs.Has("WARN ws://127.0.0.1:1/x已经启动,不要重复开启"));
}

// Stop cuts the wait before a redial (after a failed dial, after the
// peer's close) and a dial under way short, and returns with the loop ended.
TEST(WsClientTest, StopDuringTheRedialWaitEndsAtOnce) {
  auto c = NewWsClient("", "");
  auto t = QuickTimings();
  t.redialDelay = 1h;
  t.closeRedialFirst = 1h;
  c->SetTimings(t);
  Seen errs;
  c->OnConnectErr = [&](WsClient&, const utils::Error& e) { errs.Add(e.Text()); };
  std::thread th([c] { c->Start(); });
  ASSERT_TRUE(Eventually([&] { return errs.Size() == 1; }));
  c->Stop();
  EXPECT_TRUE(c->WaitFor(0ms));
  th.join();
  EXPECT_TRUE(c->Terminated());
  EXPECT_EQ(errs.Size(), 1u);

  WsRelay relay;
  relay.SetCloseOnAccept(1013);
  auto closed = NewWsClient(relay.Url(), "");
  closed->SetTimings(t);
  std::thread th2([closed] { closed->Start(); });
  ASSERT_TRUE(Eventually([&] { return closed->LastRedialWait() > utils::Duration(); }));
  closed->Stop();
  EXPECT_TRUE(closed->WaitFor(0ms));
  th2.join();
  EXPECT_EQ(relay.Accepted(), 1);
}

TEST(WsClientTest, ShutdownBeforeStartKeepsTheClientFromStarting) {
  WsRelay relay;
  auto stopped = NewWsClient(relay.Url(), "");
  stopped->Stop();
  auto shut = NewWsClient(relay.Url(), "");
  shut->Shutdown();
  std::thread th([shut] { shut->Start(); });  // returns at once
  th.join();
  // A plain Stop before Start does not hold: Start after it dials.
  auto loop = RunLoop(stopped);
  ASSERT_TRUE(Eventually([&] { return stopped->IsConnected(); }));
  EXPECT_EQ(relay.Targets().size(), 1u);
  EXPECT_EQ(shut->ConnNum(), 0);
}

TEST(WsClientTest, StopDuringADialEndsTheLoopAtOnce) {
  WsRelay relay;
  relay.SetHold(true);
  auto c = NewWsClient(relay.Url(), "");
  auto t = QuickTimings();
  t.dialTimeout = 1h;
  c->SetTimings(t);
  std::thread th([c] { c->Start(); });
  ASSERT_TRUE(Eventually([&] { return relay.Targets().size() == 1; }));
  c->Stop();
  EXPECT_TRUE(c->WaitFor(0ms));
  th.join();
  relay.SetHold(false);
  EXPECT_FALSE(c->IsConnected());
  EXPECT_EQ(c->ConnNum(), 0);
}

// Subscribes c's connection on the relay to topic (as the topic client
// would) and waits until the relay knows it.
void SubscribeOnRelay(WsClient& c, WsRelay& relay, const std::string& topic) {
  ASSERT_TRUE(c.SendMsg(TextMessage, R"({"__topic":"/cmd","cmd":"subscribe","channels":")" + topic + "\"}").ok());
  ASSERT_TRUE(Eventually([&] { return relay.Subscribers(topic) == 1; }));
}

TEST(WsClientTest, StopUnderAFrameFloodLeavesNothingRunning) {
  WsRelay relay;
  for (int round = 0; round < 50; round++) {
    SCOPED_TRACE(round);
    auto c = NewWsClient(relay.Url(), "");
    c->SetTimings(QuickTimings());
    std::atomic<int> got{0};
    c->OnRecv = [&got](WsClient&, uint8_t, std::string) { got++; };
    std::thread th([c] { c->Start(); });
    ASSERT_TRUE(Eventually([&] { return c->IsConnected(); }));
    SubscribeOnRelay(*c, relay, "flood");
    relay.Publish(R"({"__topic":"flood","n":1})", 1000000);
    ASSERT_TRUE(Eventually([&] { return got.load() > 100; }));
    c->Stop();
    // Stop returns with the loop ended: nothing calls back any more.
    EXPECT_TRUE(c->WaitFor(0ms));
    const int after = got.load();
    th.join();
    EXPECT_EQ(got.load(), after);
    EXPECT_FALSE(c->IsConnected());
    c.reset();
    ASSERT_TRUE(Eventually([&] { return relay.OpenCount() == 0; }));
  }
}

// A stop tells the peer: a close frame (answered) before the socket closes,
// from Stop as from RequestShutdown.
TEST(WsClientTest, StopSendsACloseFrame) {
  WsRelay relay;
  auto a = NewWsClient(relay.Url(), "");
  auto b = NewWsClient(relay.Url(), "");
  for (auto& c : {a, b}) c->SetTimings(QuickTimings());
  std::thread ta([a] { a->Start(); }), tb([b] { b->Start(); });
  ASSERT_TRUE(Eventually([&] { return a->IsConnected() && b->IsConnected(); }));
  a->Stop();
  EXPECT_TRUE(Eventually([&] { return relay.CloseFrames() == 1; }));
  b->RequestShutdown();
  EXPECT_TRUE(b->WaitFor(testsupport::Scaled(5s)));
  EXPECT_TRUE(Eventually([&] { return relay.CloseFrames() == 2; }));
  ta.join();
  tb.join();
  EXPECT_TRUE(Eventually([&] { return relay.OpenCount() == 0; }));
  EXPECT_FALSE(a->IsConnected() || b->IsConnected());
}

// A peer's close frame is answered with its own code when RFC 6455 allows
// that code, else with 1002 (protocol error); the client then dials again.
TEST(WsClientTest, CloseWithAnInvalidCodeIsAnsweredWithProtocolError) {
  const struct {
    unsigned short sent;
    int answered;
  } cases[] = {
      {1000, 1000}, {1001, 1001}, {3000, 3000}, {4999, 4999}, {5000, 1002},
      {65535, 1002}, {999, 1002}, {1005, 1002}, {1016, 1002}, {2999, 1002},
  };
  WsRelay relay;
  auto c = NewWsClient(relay.Url(), "");
  c->SetTimings(QuickTimings());
  auto loop = RunLoop(c);
  size_t n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.sent);
    // The connection of this case: the one dialled after the last close.
    ASSERT_TRUE(Eventually([&] { return relay.Accepted() == static_cast<int>(n) + 1 && relay.OpenCount() == 1; }));
    relay.CloseAll(k.sent);
    ASSERT_TRUE(Eventually([&] { return relay.CloseCodes().size() > n; }));
    EXPECT_EQ(relay.CloseCodes()[n], k.answered);
    ++n;
  }
}

// A stop under a flood: every frame the peer wrote before it read the
// close frame reaches OnRecv once, over TCP and over TLS; the peer gets one
// close frame (1000), and the loop has ended when Stop returns. Stop from
// the loop's own callback only asks: the loop ends once the frames sent
// before the close are handed on.
TEST(WsClientTest, StopHandsOnEveryFrameSentBeforeTheCloseReachedThePeer) {
  for (const bool tls : {false, true}) {
    for (const bool fromCallback : {false, true}) {
      SCOPED_TRACE(std::string(tls ? "tls" : "tcp") + (fromCallback ? " from the callback" : ""));
      WsRelay relay(tls);
      testsupport::TempDir dir;
      const std::string ca = dir.File("ca.pem");
      std::ofstream(ca) << relay.CertPem();
      auto c = NewWsClient(relay.Url(), "");
      auto t = QuickTimings();
      c->SetTimings(t);
      c->SetTlsCaFile(ca);
      std::atomic<long> got{0};
      c->OnRecv = [&](WsClient& self, uint8_t, std::string data) {
        if (!data.starts_with(R"({"__topic":"flood")")) return;  // the subscription's answer
        if (++got == 3000 && fromCallback) self.Stop();  // would wait for itself if it waited
      };
      std::thread th([c] { c->Start(); });
      ASSERT_TRUE(Eventually([&] { return c->IsConnected(); }));
      SubscribeOnRelay(*c, relay, "flood");
      relay.Publish(R"({"__topic":"flood","n":1})", 1000000);
      if (fromCallback) {
        EXPECT_TRUE(c->WaitFor(testsupport::Scaled(10s)));
      } else {
        ASSERT_TRUE(Eventually([&] { return got.load() > 3000; }));
        c->Stop();
        EXPECT_TRUE(c->WaitFor(0ms));
      }
      const long after = got.load();
      th.join();
      // The relay's last writes end once it has read the close frame.
      ASSERT_TRUE(Eventually([&] { return relay.OpenCount() == 0; }));
      EXPECT_EQ(got.load(), after);
      EXPECT_EQ(after, relay.Delivered("flood"));
      EXPECT_LT(after, 1000000);
      EXPECT_EQ(relay.CloseCodes(), std::vector<int>{1000});
    }
  }
}

// A reader slower than the close's wait: the backlog of frames the peer
// wrote before it read the close takes longer than the wait to hand on,
// each frame within the wait of the one before; or the reader stalls for
// longer than the wait while the frames read ahead fill their queue (a
// loaded machine, a handler held up): the peer is not silent, the reader is
// behind. Every frame is handed on; the socket is not closed at the wait's
// end with frames still unread; over TLS as over TCP.
TEST(WsClientTest, StopReadsABacklogThatTakesLongerThanTheCloseWait) {
  const struct {
    std::chrono::microseconds work;  // the reader's, per frame
    std::chrono::milliseconds stall;  // twice during the stop (0: none)
    bool tls;
  } cases[] = {{500us, 0ms, false}, {200us, 400ms, false}, {200us, 1200ms, false},
               {500us, 0ms, true},  {200us, 1200ms, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE("work " + std::to_string(k.work.count()) + "us, stall " + std::to_string(k.stall.count()) + "ms" +
                 (k.tls ? ", tls" : ""));
    WsRelay relay(k.tls);
    testsupport::TempDir dir;
    const std::string ca = dir.File("ca.pem");
    std::ofstream(ca) << relay.CertPem();
    auto c = NewWsClient(relay.Url(), "");
    auto t = QuickTimings();
    t.closeWait = 300ms;
    c->SetTimings(t);
    c->SetTlsCaFile(ca);
    std::atomic<long> got{0};
    std::atomic<bool> stopping{false};
    std::atomic<int> afterStop{0};
    c->OnRecv = [&](WsClient&, uint8_t, std::string data) {
      if (!data.starts_with(R"({"__topic":"flood")")) return;  // the subscription's answer
      ++got;
      std::this_thread::sleep_for(k.work);
      // The stalls, the read-ahead full at each.
      if (!stopping.load()) return;
      if (const int n = ++afterStop; n == 1 || n == 300) std::this_thread::sleep_for(k.stall);
    };
    std::thread th([c] { c->Start(); });
    ASSERT_TRUE(Eventually([&] { return c->IsConnected(); }));
    SubscribeOnRelay(*c, relay, "flood");
    // Frames of 1 KiB: the socket buffers hold thousands of them.
    relay.Publish(R"({"__topic":"flood","pad":")" + std::string(1024, 'x') + R"("})", 100000);
    // The flood fills the socket buffers meanwhile: a thousand frames wait,
    // more than the reader reads ahead.
    ASSERT_TRUE(Eventually([&] { return relay.Delivered("flood") - got.load() >= 1000; }));
    stopping = true;
    const auto stopAt = std::chrono::steady_clock::now();
    c->Stop();
    const auto took = std::chrono::steady_clock::now() - stopAt;
    th.join();
    ASSERT_TRUE(Eventually([&] { return relay.OpenCount() == 0; }));
    EXPECT_EQ(got.load(), relay.Delivered("flood"));
    EXPECT_EQ(relay.CloseCodes(), std::vector<int>{1000});
    // The backlog took longer than the wait: the case is the one meant.
    EXPECT_GT(took, t.closeWait.ToChrono());
    EXPECT_GE(afterStop.load(), 300);
  }
}

// A WebSocket service on 127.0.0.1 that takes one upgrade, sends `frames`
// text frames, and then reads nothing more: our close frame is never
// answered, and nothing follows it.
class SilentPeer {
 public:
  explicit SilentPeer(int frames) : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    th_ = std::thread([this, frames] {
      try {
        boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws(acceptor_.accept());
        ws.accept();
        for (int i = 0; i < frames; i++) ws.write(boost::asio::buffer("frame " + std::to_string(i)));
        std::unique_lock lk(mu_);
        written_ = true;
        cv_.notify_all();
        cv_.wait(lk, [this] { return done_; });
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    });
  }
  ~SilentPeer() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    th_.join();
  }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }
  // Every frame is in the socket's buffers.
  bool WaitWritten() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, testsupport::kSlowWorkLimit, [this] { return written_; });
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool written_ = false, done_ = false;
  std::thread th_;
};

// A peer that never answers the close: the stop ends once it was silent for
// the close's wait (not at the close's most), with every frame it sent
// handed on, whether it sent none or a burst just before.
TEST(WsClientTest, StopEndsAtTheCloseWaitWhenThePeerNeverAnswers) {
  for (const int frames : {0, 2000}) {
    SCOPED_TRACE(std::to_string(frames) + " frames");
    SilentPeer peer(frames);
    auto c = NewWsClient(peer.Url(), "");
    auto t = QuickTimings();
    t.closeWait = 300ms;
    c->SetTimings(t);
    std::atomic<long> got{0};
    c->OnRecv = [&](WsClient&, uint8_t, std::string) { ++got; };
    std::thread th([c] { c->Start(); });
    ASSERT_TRUE(Eventually([&] { return c->IsConnected(); }));
    ASSERT_TRUE(peer.WaitWritten());
    const auto stopAt = std::chrono::steady_clock::now();
    c->Stop();
    const auto took = std::chrono::steady_clock::now() - stopAt;
    th.join();
    EXPECT_EQ(got.load(), frames);
    EXPECT_GE(took, t.closeWait.ToChrono());
    EXPECT_LT(took, IWsConn::kCloseReadMost / 3);
  }
}

TEST(WsClientTest, OverLimitMessageDropsTheConnectionWithAWarningAndRedials) {
  testsupport::LogCapture logs;
  WsRelay relay;
  auto c = NewWsClient(relay.Url(), "");
  c->SetTimings(QuickTimings());
  c->LogType = "ws";
  c->SetMaxFrameSize(1000);
  Seen recv;
  c->OnRecv = [&](WsClient&, uint8_t, std::string data) { recv.Add(data.substr(0, 1) + std::to_string(data.size())); };
  auto loop = RunLoop(c);
  ASSERT_TRUE(Eventually([&] { return c->IsConnected() && relay.OpenCount() == 1; }));
  relay.Inject(std::string(1000, 'a'));
  relay.Inject(std::string(1001, 'b'));
  ASSERT_TRUE(Eventually([&] { return c->ConnNum() == 2 && c->IsConnected() && relay.OpenCount() == 1; }));
  EXPECT_NE(c->Dismsg().find("]接收出现异常:帧超过大小限制"), std::string::npos) << c->Dismsg();
  relay.Inject(std::string(1000, 'c'));
  ASSERT_TRUE(Eventually([&] { return recv.Size() == 2; }));
  EXPECT_EQ(recv.Items(), (std::vector<std::string>{"a1000", "c1000"}));
  EXPECT_TRUE(logs.Has("WARN " + relay.Url() + "收到超过大小限制(1000字节)的帧,断开重连")) << logs.All();

  // A peer that keeps sending them: one warning a minute, each one a redial.
  for (int i = 0; i < 3; i++) {
    relay.Inject(std::string(5000, 'd'));
    ASSERT_TRUE(Eventually([&] { return c->ConnNum() == 3 + i && c->IsConnected() && relay.OpenCount() == 1; }));
  }
  int warnings = 0;
  for (const auto& l : logs.Lines()) warnings += l.find("收到超过大小限制") != std::string::npos;
  EXPECT_EQ(warnings, 1);
}

// A peer that sends an over-limit message on every connection would have
// the client redial as fast as it can: the redial waits redialDelay.
TEST(WsClientTest, OverLimitMessagesDoNotMakeARedialStorm) {
  WsRelay relay;
  auto c = NewWsClient(relay.Url(), "");
  auto t = QuickTimings();
  t.redialDelay = 300ms;
  c->SetTimings(t);
  c->SetMaxFrameSize(1000);
  auto loop = RunLoop(c);
  ASSERT_TRUE(Eventually([&] { return relay.OpenCount() == 1; }));
  // Each connection gets one as soon as it is open, for a bounded window.
  const std::string big(5000, 'x');
  const auto start = std::chrono::steady_clock::now();
  const auto window = 1500ms;
  int fed = 0;
  while (std::chrono::steady_clock::now() - start < window) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(window - (std::chrono::steady_clock::now() - start));
    Eventually([&] { return relay.Accepted() > fed && relay.OpenCount() == 1; }, std::max(left, 1ms));
    if (relay.Accepted() > fed && relay.OpenCount() == 1) {
      fed = relay.Accepted();
      relay.Inject(big);
    }
  }
  // One dial, then one per redialDelay at most.
  EXPECT_GE(relay.Accepted(), 2);
  EXPECT_LE(relay.Accepted(), 1 + 1500 / 300) << relay.Accepted();
}

// A peer that closes every connection at once (a close code, a text frame
// that is no UTF-8, or a drop of the socket right after the upgrade, before
// any message) is dialled again only after growing waits: each
// between half and the whole of its step, the steps doubling from
// closeRedialFirst up to redialDelay. The client's clock is driven: no
// dial comes before its wait has passed.
TEST(WsClientTest, RedialWaitsGrowWhileThePeerClosesOrBreaksTheProtocol) {
  const struct {
    unsigned short code;
    const char* greeting;
    bool drop;
  } cases[] = {{1000, "", false}, {1013, "", false}, {3000, "", false},
               {4999, "", false}, {0, "\xC3\x28", false}, {0, "", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.code);
    SCOPED_TRACE(k.drop);
    WsRelay relay;
    relay.SetCloseOnAccept(k.code);
    relay.SetSendOnAccept(k.greeting);
    relay.SetDropOnAccept(k.drop);
    utils::ManualClock clock;
    auto c = NewWsClient(relay.Url(), "");
    auto t = QuickTimings();
    t.closeRedialFirst = 1s;
    t.redialDelay = 10s;
    c->SetTimings(t);
    c->SetClock(&clock);
    auto loop = RunLoop(c);
    for (int i = 0; i < 6; i++) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(relay.WaitAccepted(i + 1, testsupport::kSlowWorkLimit));
      ASSERT_TRUE(clock.WaitForSleepers(1, testsupport::kSlowWorkLimit));
      const auto step = std::min<std::chrono::nanoseconds>(1s * (1 << i), 10s);
      const utils::Duration wait = c->LastRedialWait();
      EXPECT_GE(wait, step / 2);
      EXPECT_LE(wait, step);
      EXPECT_EQ(relay.Accepted(), i + 1);
      clock.Advance(wait.ToChrono());
    }
  }
}

// Accepts TCP connections on 127.0.0.1 and closes each at once.
class DropAcceptor {
 public:
  DropAcceptor() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "listen failed";
    }
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] {
      for (;;) {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;  // shut down
        close(c);
        {
          std::lock_guard lk(mu_);
          accepted_++;
        }
        cv_.notify_all();
      }
    });
  }
  ~DropAcceptor() {
    shutdown(fd_, SHUT_RDWR);
    th_.join();
    close(fd_);
  }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }
  int Accepted() const {
    std::lock_guard lk(mu_);
    return accepted_;
  }
  bool WaitAccepted(int n, std::chrono::milliseconds limit) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return accepted_ >= n; });
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int accepted_ = 0;
  std::thread th_;
};

// A service that accepts TCP and drops it before the upgrade's answer fails
// each dial: the next waits redialDelay on the client's clock. (Dropped
// after the upgrade: see the growing waits above.)
TEST(WsClientTest, AServiceThatDropsTcpAtOnceIsDialledOncePerRedialDelay) {
  DropAcceptor tcp;
  utils::ManualClock clock;
  auto c = NewWsClient(tcp.Url(), "");
  auto t = QuickTimings();
  t.redialDelay = 10s;
  c->SetTimings(t);
  c->SetClock(&clock);
  auto loop = RunLoop(c);
  for (int i = 1; i <= 4; i++) {
    ASSERT_TRUE(tcp.WaitAccepted(i, testsupport::kSlowWorkLimit));
    ASSERT_TRUE(clock.WaitForSleepers(1, testsupport::kSlowWorkLimit));
    EXPECT_EQ(tcp.Accepted(), i);
    clock.Advance(t.redialDelay.ToChrono());
  }
}

// A connection that stayed up goodConnection and received a message starts
// the waits afresh.
TEST(WsClientTest, RedialWaitStartsAfreshAfterAConnectionThatWorked) {
  WsRelay relay;
  relay.SetCloseOnAccept(1013);
  utils::ManualClock clock;
  auto c = NewWsClient(relay.Url(), "");
  auto t = QuickTimings();
  t.closeRedialFirst = 1s;
  t.redialDelay = 10s;
  t.goodConnection = 10s;
  c->SetTimings(t);
  c->SetClock(&clock);
  Seen recv;
  c->OnRecv = [&](WsClient&, uint8_t, std::string data) { recv.Add(data); };
  auto loop = RunLoop(c);
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(relay.WaitAccepted(i + 1, testsupport::kSlowWorkLimit));
    ASSERT_TRUE(clock.WaitForSleepers(1, testsupport::kSlowWorkLimit));
    if (i == 2) relay.SetCloseOnAccept(0);
    clock.Advance(c->LastRedialWait().ToChrono());
  }
  ASSERT_TRUE(Eventually([&] { return c->IsConnected() && relay.OpenCount() == 1; }, testsupport::kSlowWorkLimit));
  EXPECT_GE(c->LastRedialWait(), 2s);
  relay.Inject("hello");
  ASSERT_TRUE(Eventually([&] { return recv.Has("hello"); }));
  // Not long enough yet: the next wait goes on growing.
  clock.Advance(t.goodConnection.ToChrono() - 1ms);
  relay.CloseAll(1000);
  ASSERT_TRUE(clock.WaitForSleepers(1, testsupport::kSlowWorkLimit));
  EXPECT_GE(c->LastRedialWait(), 4s);
  clock.Advance(c->LastRedialWait().ToChrono());
  ASSERT_TRUE(relay.WaitAccepted(5, testsupport::kSlowWorkLimit));
  ASSERT_TRUE(Eventually([&] { return c->IsConnected() && relay.OpenCount() == 1; }, testsupport::kSlowWorkLimit));
  relay.Inject("again");
  ASSERT_TRUE(Eventually([&] { return recv.Has("again"); }));
  clock.Advance(t.goodConnection.ToChrono());
  relay.CloseAll(1000);
  ASSERT_TRUE(clock.WaitForSleepers(1, testsupport::kSlowWorkLimit));
  EXPECT_GE(c->LastRedialWait(), 500ms);
  EXPECT_LE(c->LastRedialWait(), 1s);
}

// The client offers no extension and no subprotocol: an answer naming one
// fails the dial (then retried after redialDelay, as any failed dial).
TEST(WsClientTest, AnswerNamingWhatWasNotOfferedFailsTheDial) {
  const struct {
    const char* header;
    const char* value;
  } cases[] = {{"Sec-WebSocket-Extensions", "permessage-deflate"}, {"Sec-WebSocket-Protocol", "chat"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.header);
    WsRelay relay;
    relay.SetAnswerHeader(k.header, k.value);
    auto c = NewWsClient(relay.Url(), "");
    c->SetTimings(QuickTimings());
    Seen errs;
    c->OnConnectErr = [&](WsClient&, const utils::Error& e) { errs.Add(e.Text()); };
    auto loop = RunLoop(c);
    ASSERT_TRUE(Eventually([&] { return errs.Size() >= 2; }));
    EXPECT_EQ(errs.Items()[0], ErrUnofferedExtension().Text());
    EXPECT_EQ(c->ConnNum(), 0);
    EXPECT_EQ(c->RemoteAddr(), "");
  }
}

// Frames just under the default limit: when they have been handled the
// resident size is back within a few of them (no buffer keeps its
// high-water mark; free heap pages go back to the system).
TEST(WsClientTest, LargeFramesLeaveNoResidentMemoryBehind) {
  if (testsupport::kSanitizedBuild) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory";
  WsRelay relay;
  auto c = NewWsClient(relay.Url(), "");
  c->SetTimings(QuickTimings());
  // The topic's frames only: the answer to the subscription comes too, and
  // counting it would make the counts below pass only while nothing follows.
  std::atomic<int> got{0};
  c->OnRecv = [&](WsClient&, uint8_t, std::string data) { got += data.starts_with(R"({"__topic":"t")"); };
  auto loop = RunLoop(c);
  ASSERT_TRUE(Eventually([&] { return c->IsConnected(); }));
  SubscribeOnRelay(*c, relay, "t");
  relay.Publish(R"({"__topic":"t","warm":1})");
  ASSERT_TRUE(Eventually([&] { return got == 1; }));
  const std::string big = R"({"__topic":"t","data":")" + std::string(kDefaultWsMaxFrameSize - 100, 'x') + "\"}";
  const int64_t before = testsupport::ResidentBytes();
  relay.Publish(big, 10);  // the relay holds one copy for the ten
  ASSERT_TRUE(Eventually([&] { return got == 11; }, 60s));
  int64_t after = 0;
  EXPECT_TRUE(Eventually([&] { return (after = testsupport::ResidentBytes()) - before < (int64_t(8) << 20); }, 10s))
      << "before " << before << " after " << after;
}

TEST(WsClientTest, FrameLimitSetting) {
  testsupport::LogCapture logs;
  struct Case {
    const char* conf;
    uint64_t limit;
    bool warned;
  } cases[] = {
      {"{}", kDefaultWsMaxFrameSize, false},
      {R"({"ws-max-frame-size":2097152})", 2097152, false},
      {R"({"ws-max-frame-size":65536})", 65536, false},
      // Below the floor: every ordinary message would close the connection.
      {R"({"ws-max-frame-size":1})", kWsMinFrameSizeSetting, true},
      {R"({"ws-max-frame-size":2048})", kWsMinFrameSizeSetting, true},
      {R"({"ws-max-frame-size":1e300})", kWsMaxFrameSizeSettingCeiling, true},
      {R"({"ws-max-frame-size":18446744073709551616})", kWsMaxFrameSizeSettingCeiling, true},
      {R"({"ws-max-frame-size":"4096"})", kDefaultWsMaxFrameSize, true},
      {R"({"ws-max-frame-size":1.5})", kDefaultWsMaxFrameSize, true},
      {R"({"ws-max-frame-size":true})", kDefaultWsMaxFrameSize, true},
      {R"({"ws-max-frame-size":0})", kDefaultWsMaxFrameSize, true},
      {R"({"ws-max-frame-size":-5})", kDefaultWsMaxFrameSize, true},
      {R"({"ws-max-frame-size":"lots"})", kDefaultWsMaxFrameSize, true},
  };
  for (const auto& k : cases) {
    auto [conf, err] = wrapper::NewSVFromBuf(k.conf);
    ASSERT_TRUE(conf && !err) << k.conf;
    const size_t before = logs.Lines().size();
    EXPECT_EQ(WsMaxFrameSizeSetting(*conf), k.limit) << k.conf;
    EXPECT_EQ(logs.Lines().size() > before, k.warned) << k.conf;
  }
  EXPECT_EQ(WsMaxFrameSize(), kDefaultWsMaxFrameSize);
  auto c = NewWsClient("", "");
  EXPECT_EQ(c->MaxFrameSize(), kDefaultWsMaxFrameSize);
  SetWsMaxFrameSize(4096);
  EXPECT_EQ(c->MaxFrameSize(), 4096u);
  c->SetMaxFrameSize(100);
  EXPECT_EQ(c->MaxFrameSize(), 100u);
  SetWsMaxFrameSize(0);
  EXPECT_EQ(WsMaxFrameSize(), kDefaultWsMaxFrameSize);
}

TEST(WsClientTest, ConfigWsReqUrlRedialsOnlyOnAChange) {
  WsRelay a, b;
  auto c = NewWsClient(a.Url(), OriginFromAddress(a.Url()));
  c->SetTimings(QuickTimings());
  auto loop = RunLoop(c);
  ASSERT_TRUE(Eventually([&] { return c->IsConnected(); }));
  EXPECT_FALSE(c->ConfigWsReqUrl(a.Url(), ""));
  EXPECT_TRUE(c->IsConnected());
  EXPECT_EQ(c->ConnNum(), 1);

  EXPECT_TRUE(c->ConfigWsReqUrl(b.Url(), "http://other"));
  ASSERT_TRUE(Eventually([&] { return b.Accepted() == 1 && c->IsConnected(); }));
  EXPECT_EQ(b.Origins()[0], "http://other");
  EXPECT_EQ(c->GetWsReqUrl(), b.Url());
  EXPECT_NE(c->Dismsg().find("]连接参数改变"), std::string::npos);
}

TEST(WsClientTest, ConfigWsReqUrlDuringADialTakesEffect) {
  WsRelay a, b;
  a.SetHold(true);
  auto c = NewWsClient(a.Url(), "");
  c->SetTimings(QuickTimings());
  auto loop = RunLoop(c);
  ASSERT_TRUE(Eventually([&] { return a.Targets().size() == 1; }));
  EXPECT_TRUE(c->ConfigWsReqUrl(b.Url(), ""));
  a.SetHold(false);
  ASSERT_TRUE(Eventually([&] { return b.Accepted() == 1 && c->IsConnected(); }));
  EXPECT_EQ(c->RemoteAddr(), b.Url());
}

TEST(WsClientTest, SilentPeerIsDroppedAndRedialled) {
  WsRelay relay;
  auto c = NewWsClient(relay.Url(), "");
  auto t = QuickTimings();
  t.silenceCheckInterval = 200ms;
  t.silenceTimeout = 300ms;
  c->SetTimings(t);
  c->CheckStartPingTask();
  auto loop = RunLoop(c);
  ASSERT_TRUE(Eventually([&] { return c->ConnNum() >= 2; }));
  EXPECT_NE(c->Dismsg().find("]PONG超时断线"), std::string::npos) << c->Dismsg();
  EXPECT_TRUE(Eventually([&] { return relay.Accepted() >= 2; }));
}

// The client's clock moves on a second at a time, each time only once a
// pong has come at that time: five seconds, more than three silence
// periods, with the silence check running all along. (Measured on the real
// clock, the silence also held every delay of the machine on the ping's way
// through the timing wheel, the worker pool, the I/O threads and the relay.)
TEST(WsClientTest, AnsweredPingsKeepAQuietConnection) {
  WsRelay relay;
  relay.SetMute(true);
  utils::ManualClock clock;
  auto c = NewWsClient(relay.Url(), "");
  auto t = QuickTimings();
  t.pingInterval = 100ms;
  t.silenceCheckInterval = 150ms;
  t.silenceTimeout = 1500ms;
  c->SetTimings(t);
  c->SetClock(&clock);
  c->CheckStartPingTask();
  auto loop = RunLoop(c);
  ASSERT_TRUE(Eventually([&] { return c->IsConnected(); }));
  const WsConnExPtr conn = c->CurrentConn();
  ASSERT_TRUE(conn);
  for (int i = 0; i < 5; i++) {
    clock.Advance(1s);
    const auto now = clock.Mono();
    ASSERT_TRUE(Eventually([&] { return conn->LastRecvT() >= now; }, testsupport::kSlowWorkLimit)) << i;
  }
  EXPECT_GE(relay.Pings(), 5);
  EXPECT_EQ(c->CurrentConn(), conn);
  EXPECT_EQ(c->ConnNum(), 1);
  EXPECT_EQ(c->Dismsg(), "");
}

TEST(WsClientTest, SecureConnectionTrustsTheGivenAuthorityOnly) {
  WsRelay relay(true);
  testsupport::TempDir dir;
  std::string ca = dir.File("ca.pem");
  std::ofstream(ca) << relay.CertPem();

  auto untrusting = NewWsClient(relay.Url(), "");
  untrusting->SetTimings(QuickTimings());
  Seen errs;
  untrusting->OnConnectErr = [&](WsClient&, const utils::Error& e) { errs.Add(e.Text()); };
  {
    auto loop = RunLoop(untrusting);
    ASSERT_TRUE(Eventually([&] { return errs.Size() >= 1; }));
  }
  EXPECT_EQ(relay.Accepted(), 0);

  auto c = NewWsClient(relay.Url(), OriginFromAddress(relay.Url()));
  c->SetTimings(QuickTimings());
  c->SetTlsCaFile(ca);
  Seen recv;
  c->OnRecv = [&](WsClient&, uint8_t, std::string data) { recv.Add(data); };
  auto loop = RunLoop(c);
  ASSERT_TRUE(Eventually([&] { return c->IsConnected(); }));
  EXPECT_EQ(relay.Origins()[0], "https://127.0.0.1:" + std::to_string(relay.Port()));
  ASSERT_TRUE(c->SendMsg(TextMessage, "over tls").ok());
  ASSERT_TRUE(Eventually([&] { return testsupport::RelayHas(relay.Frames(), "over tls"); }));
  relay.Inject("back");
  ASSERT_TRUE(Eventually([&] { return recv.Has("back"); }));
}

}  // namespace
}  // namespace PrjHttpWs
