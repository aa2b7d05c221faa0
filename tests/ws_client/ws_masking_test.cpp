// The WebSocket clients' log lines with a real peer: an address carrying a
// token in its user-info, query, path parameters and fragment is shown
// masked in every line (connect, dial failure, over-limit frame), and never
// raw.
#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"
#include "ws_fixture.h"
#include "ws_relay.h"
#include "wshttpclt.h"

namespace PrjHttpWs {
namespace {

using testsupport::Eventually;
using testsupport::QuickTimings;
using testsupport::RunLoop;
using testsupport::WsRelay;

// user-info, a path parameter, an '@' in the query, the token twice and a
// fragment: every secret part is "TokMark77" or "pw-Mark77".
std::string SecretAddress(unsigned short port) {
  return "ws://u:pw-Mark77@127.0.0.1:" + std::to_string(port) +
         "/ws/cmd/service;accesstoken=TokMark77?user=ops@example.com&accesstoken=TokMark77#accesstoken=TokMark77";
}
std::string Shown(unsigned short port) {
  return "ws://***@127.0.0.1:" + std::to_string(port) +
         "/ws/cmd/service;accesstoken=***?user=***&accesstoken=***#accesstoken=***";
}

bool NoSecret(const testsupport::LogCapture& logs) {
  const std::string all = logs.All();
  return all.find("Mark77") == std::string::npos && all.find("example.com") == std::string::npos;
}

TEST(WsLogMasking, TopicClientLinesShowNoToken) {
  testsupport::LogCapture logs;
  WsRelay relay;
  const std::string address = SecretAddress(relay.Port()), shown = Shown(relay.Port());
  auto c = NewWsHttpClt(address, "");
  c->Ws().SetTimings(QuickTimings());
  c->Ws().SetMaxFrameSize(1000);
  c->ConfigOnRecvTopic([](WsHttpClt&, const std::string&, TopicMessage) {});
  c->SubScribleTopic("alpha");
  auto loop = RunLoop(c);
  const std::string dna = std::to_string(c->ObjectDNA());
  ASSERT_TRUE(Eventually([&] { return logs.Has("INFO [" + dna + "]订阅通过成功:alpha"); })) << logs.All();
  // The peer got the token: the client sends it, only the lines hide it.
  ASSERT_FALSE(relay.Targets().empty());
  EXPECT_NE(relay.Targets()[0].find("accesstoken=TokMark77"), std::string::npos) << relay.Targets()[0];
  EXPECT_TRUE(logs.Has("INFO [" + dna + "]连接服务器(" + shown + ")成功, 发送订阅请求:alpha")) << logs.All();

  // An over-limit frame drops the connection with a warning naming it.
  relay.Inject(std::string(1001, 'x'));
  ASSERT_TRUE(Eventually([&] { return logs.All().find("收到超过大小限制") != std::string::npos; })) << logs.All();
  EXPECT_NE(logs.All().find(shown + "收到超过大小限制(1000字节)的帧,断开重连"), std::string::npos) << logs.All();

  // Redials refused by the peer.
  relay.SetRefuse(true);
  relay.DropAll();
  ASSERT_TRUE(Eventually([&] { return logs.All().find("]连接服务器[") != std::string::npos; })) << logs.All();
  EXPECT_NE(logs.All().find("]连接服务器[" + shown + "]失败:"), std::string::npos) << logs.All();
  EXPECT_TRUE(NoSecret(logs)) << logs.All();
}

// A client without a failure callback logs its dial failures itself.
TEST(WsLogMasking, PlainClientDialFailureShowsNoToken) {
  testsupport::LogCapture logs;
  WsRelay relay;
  relay.SetRefuse(true);
  auto c = NewWsClient(SecretAddress(relay.Port()), "");
  c->SetTimings(QuickTimings());
  auto loop = RunLoop(c);
  const std::string head = "DEBG 连接服务器(" + Shown(relay.Port()) + ")异常:";
  ASSERT_TRUE(Eventually([&] {
    for (const auto& l : logs.Lines()) {
      if (l.starts_with(head)) return true;
    }
    return false;
  })) << logs.All();
  c->Start();  // a second start is warned with the address
  EXPECT_TRUE(logs.Has("WARN " + Shown(relay.Port()) + "已经启动,不要重复开启")) << logs.All();
  EXPECT_TRUE(NoSecret(logs)) << logs.All();
}

}  // namespace
}  // namespace PrjHttpWs
