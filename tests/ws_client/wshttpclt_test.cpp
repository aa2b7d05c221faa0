/*
 * Runs the topic client made by NewWsHttpClt over real socket addresses and checks what it sends,
 * delivers and logs. Most tests start a local WsRelay, set quick timings and a handler before
 * RunLoop starts the client, and then inject or publish frames. Since the loop works alongside the
 * test, results are awaited with Eventually before recorded frames, received topics or captured
 * log lines are compared. Tests of held-back log lines put the client on a ManualClock, so an
 * interval passes only when the test advances it.
 */
#include "wshttpclt.h"

#include <gtest/gtest.h>

#include <atomic>

#include "log_capture.h"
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

// The result is compared with whole frames, so key order and spacing matter. Channels are pasted
// in unescaped, which suits only names that need no JSON escaping.
std::string Cmd(const std::string& channels) {
  return "{\"__topic\":\"/cmd\",\"cmd\":\"subscribe\",\"channels\":\"" + channels + "\",\"request-attach\":0}";
}

// The frames of the relay that are subscribe commands.
std::vector<std::string> Cmds(const WsRelay& relay) {
  // Keeps the order of Frames(), which callers rely on when they index the result to tell the
  // first command from later ones.
  std::vector<std::string> out;
  for (const auto& f : relay.Frames()) {
    if (f.find("\"/cmd\"") != std::string::npos) out.push_back(f);
  }
  return out;
}

// A message as text: "sv:" + JSON of a handle, or the variant's kind and value.
std::string Describe(const TopicMessage& m) {
  // A TopicMessage holds either a SuperValue or a ValueVariant, which is itself a variant, hence
  // the two levels of lookup. Kinds other than integer and string become "other", so a wrong kind
  // shows up as a failed comparison.
  if (auto* sv = std::get_if<wrapper::SuperValue>(&m)) return "sv:" + sv->AsJSONBytes(true);
  const auto& v = std::get<wrapper::ValueVariant>(m);
  if (auto* i = std::get_if<int64_t>(&v)) return "int:" + std::to_string(*i);
  if (auto* s = std::get_if<std::string>(&v)) return "str:" + *s;
  return "other";
}

TEST(WsHttpCltTest, SubscribesOnEveryConnectAndForNewTopics) {
  testsupport::LogCapture logs;
  WsRelay relay;
  auto c = NewWsHttpClt(relay.Url(), "");
  c->Ws().SetTimings(QuickTimings());
  c->ConfigOnRecvTopic([](WsHttpClt&, const std::string&, TopicMessage) {});
  // Entries are trimmed, the blank one (a lone tab) is dropped, the second alpha is merged and the
  // rest sorted, giving "alpha,zeta". The loop is not running yet, so these topics go out together
  // in the single command sent on connect.
  c->SubScribleTopic("zeta, alpha ,\t,alpha\r\n");
  EXPECT_EQ(c->GetSubscribleTopics(), "alpha,zeta");
  auto loop = RunLoop(c);
  // Waits for the command as well as the connection, because the next lines index the first
  // recorded frame.
  ASSERT_TRUE(Eventually([&] { return c->IsConnected() && Cmds(relay).size() == 1; }));
  EXPECT_EQ(Cmds(relay)[0], Cmd("alpha,zeta"));
  EXPECT_EQ(relay.Origins()[0], "http://127.0.0.1:" + std::to_string(relay.Port()));
  std::string dna = std::to_string(c->ObjectDNA());
  ASSERT_TRUE(Eventually([&] { return logs.Has("INFO [" + dna + "]订阅通过成功:alpha,zeta"); }));
  EXPECT_TRUE(logs.Has("INFO [" + dna + "]连接服务器(" + relay.Url() + ")成功, 发送订阅请求:alpha,zeta"));

  // While connected: one command per new topic, none for a known one.
  c->SubScribleTopic(" beta ,, beta,alpha, Ω");
  // The list adds two commands to the first one: beta and Ω are new, while the repeated beta, the
  // known alpha and the blank entry send nothing.
  ASSERT_TRUE(Eventually([&] { return Cmds(relay).size() == 3; }));
  EXPECT_EQ(Cmds(relay)[1], Cmd("beta"));
  EXPECT_EQ(Cmds(relay)[2], Cmd("Ω"));

  // After a reconnect the whole set in byte order.
  relay.DropAll();
  ASSERT_TRUE(Eventually([&] { return Cmds(relay).size() == 4; }));
  // Ω sorts last because its first UTF-8 byte, 0xCE, is greater than the 0x7A of 'z'.
  EXPECT_EQ(Cmds(relay)[3], Cmd("alpha,beta,zeta,Ω"));
}

TEST(WsHttpCltTest, DeliversTopicMessagesAndDropsTheRest) {
  testsupport::LogCapture logs;
  WsRelay relay;
  auto c = NewWsHttpClt(relay.Url(), "");
  c->Ws().SetTimings(QuickTimings());
  c->LogTypeStr = "ws";
  utils::ManualClock clock;  // still: one warning of each kind goes out
  c->SetLogClock(&clock);
  Seen got;
  std::atomic<int> failures{0};
  // Counts what the client catches from the topic handler. The previous handler is kept so that it
  // can be put back, as this one refers to a local counter.
  auto oldHandler = utils::SetFailureHandler([&](const utils::CaughtFailure&) { failures++; });
  c->ConfigOnRecvTopic([&](WsHttpClt& clt, const std::string& topic, TopicMessage m) {
    EXPECT_EQ(&clt, c.get());
    // A throwing handler must cost only its own message: the failure is counted once and the later
    // "end" frame still arrives.
    if (topic == "boom") throw utils::Panic("host failed");
    got.Add(topic + " " + Describe(m));
  });
  auto loop = RunLoop(c);
  ASSERT_TRUE(Eventually([&] { return c->IsConnected(); }));
  const char* frames[] = {
      R"({"__topic":"t","__msg":5})",
      R"({"__topic":"t","__msg":null,"x":1})",
      R"({"__topic":"t","__msg":"text"})",
      R"({"__topic":"boom"})",
      R"({"code":0,"channels":"a"})",
      R"({"code":1,"channels":"a"})",
      R"({})",
      "no",
      R"({"__topic":"end","__msg":{"k":[1]}})",
  };
  // The flag marks a binary frame. Its text starts with the bytes 62 69 6E, which the log check
  // further down looks for.
  relay.Inject("binary", true);
  for (const char* f : frames) relay.Inject(f);
  // Four of the nine text frames are recorded: three for "t" and one for "end". "boom" throws
  // before it is added, and the other four carry no topic. As "end" is injected last, its arrival
  // means the frames before it have been handled.
  ASSERT_TRUE(Eventually([&] { return got.Size() == 4; }));
  // A non-null __msg is delivered alone, and an object in it arrives as its JSON text. With a null
  // __msg the whole object is delivered instead, without its __topic key.
  EXPECT_EQ(got.Items(), (std::vector<std::string>{"t int:5", "t sv:{\"__msg\":null,\"x\":1}", "t str:text",
                                                    "end str:{\"k\":[1]}"}));
  EXPECT_EQ(failures, 1);
  utils::SetFailureHandler(oldHandler);
  std::string dna = std::to_string(c->ObjectDNA());
  EXPECT_TRUE(logs.Has("INFO [" + dna + "]订阅通过成功:a"));
  // Only code 0 counts as a subscription answer. Code 1 is treated as a message without a topic
  // and, being the first of that kind, is logged in full, so the later {} is held back.
  EXPECT_TRUE(logs.Has("WARN 非法的数据:" + utils::BufToHexStr(R"({"code":1,"channels":"a"})", 0, " ") +
                       ", 未指定TOPIC"));
  EXPECT_FALSE(logs.Has("WARN 非法的数据:7B 7D , 未指定TOPIC")) << "held back after the first of its kind";
  // Only the start of the line is matched, 6E 6F being the bytes of "no", since the parser's own
  // error text follows.
  bool parseLogged = false;
  for (const auto& l : logs.Lines()) {
    if (l.starts_with("WARN 非法的数据:6E 6F , 解析异常:")) parseLogged = true;
    EXPECT_EQ(l.find("62 69 6E"), std::string::npos) << "binary frames are dropped silently: " << l;
  }
  EXPECT_TRUE(parseLogged) << logs.All();
}

TEST(WsHttpCltTest, FramesThatAreNoObjectAreWarnedWithACutExcerptAndNeverDumped) {
  testsupport::LogCapture logs;
  WsRelay relay;
  auto c = NewWsHttpClt(relay.Url(), "");
  c->Ws().SetTimings(QuickTimings());
  utils::ManualClock clock;
  c->SetLogClock(&clock);
  std::atomic<int> failures{0};
  auto oldHandler = utils::SetFailureHandler([&](const utils::CaughtFailure&) { failures++; });
  Seen got;
  c->ConfigOnRecvTopic([&](WsHttpClt&, const std::string& topic, TopicMessage) { got.Add(topic); });
  auto loop = RunLoop(c);
  ASSERT_TRUE(Eventually([&] { return c->IsConnected() && relay.OpenCount() == 1; }));
  // Builds valid JSON of 40,003 bytes: the bracket, 20,000 times "1," and the closing "1]".
  std::string bigArray = "[";
  for (int i = 0; i < 20000; i++) bigArray += "1,";
  bigArray += "1]";
  // The first six are valid JSON but not objects, the seventh is an object that is never closed,
  // and the last holds a newline that would split the log line if it were written raw.
  const std::string frames[] = {"[1,2]", "5", "\"text\"", "null", "true", bigArray,
                                "{\"a\":\"" + std::string(200000, 'x'), "\x01\n[2026-12-15] [INFO] forged"};
  // Each frame past the hold-back interval of the one before.
  for (size_t i = 0; i < std::size(frames); i++) {
    relay.Inject(frames[i]);
    relay.Inject(R"({"__topic":"mark"})");
    // The mark follows the bad frame, so its arrival shows that the frame was handled before the
    // clock moves. Advancing earlier could let two frames fall into one interval and lose a
    // warning.
    ASSERT_TRUE(Eventually([&] { return got.Size() == i + 1; }));
    clock.Advance(std::chrono::nanoseconds(kBadFrameLogEvery.Nanoseconds()));
  }
  utils::SetFailureHandler(oldHandler);
  // Bad frames have to end as warnings, not as exceptions that reach the failure handler.
  EXPECT_EQ(failures, 0);
  int warnings = 0;
  for (const auto& l : logs.Lines()) {
    if (!l.starts_with("WARN 非法的数据:")) continue;
    warnings++;
    // At three characters per byte, a full hex dump of the large array would take about 120,000
    // characters, so this bound holds only if the excerpt is cut.
    EXPECT_LT(l.size(), 1200u) << l.substr(0, 200);
    EXPECT_EQ(l.find('\n'), std::string::npos) << l;
  }
  EXPECT_EQ(warnings, static_cast<int>(std::size(frames))) << logs.All();
}

// A client of a relay whose log lines are captured and held back on a
// manual clock; the topics it receives are counted.
struct HeldBackLines {
  // Members are initialised in this order: the capture is in place before the client exists, and
  // the relay must come before c, whose initialiser reads relay.Url().
  testsupport::LogCapture logs;
  WsRelay relay;
  decltype(NewWsHttpClt(std::string(), std::string())) c = NewWsHttpClt(relay.Url(), "");
  utils::ManualClock clock;
  Seen got;
  HeldBackLines() {
    c->Ws().SetTimings(QuickTimings());
    c->SetLogClock(&clock);
    // The handler keeps this, so the object has to stay where it was built and must not be copied
    // or moved.
    c->ConfigOnRecvTopic([this](WsHttpClt&, const std::string& topic, TopicMessage) { got.Add(topic); });
  }
};

// A flood of frames that are no message writes, per kind, its first line in
// full and then one line per interval with the count held back.
TEST(WsHttpCltTest, FloodOfBadFramesIsHeldBackToOneLinePerKindAndInterval) {
  HeldBackLines f;
  // The names bind to the members by position, so adding or reordering a field of HeldBackLines
  // means changing this list too.
  auto& [logs, relay, c, clock, got] = f;
  auto loop = RunLoop(c);
  ASSERT_TRUE(Eventually([&] { return c->IsConnected() && relay.OpenCount() == 1; }));
  auto warnings = [&] {
    std::vector<std::string> out;
    for (const auto& l : logs.Lines()) {
      if (l.starts_with("WARN 非法的数据:")) out.push_back(l);
    }
    return out;
  };
  const long n = 5000;
  const std::string topicless = R"({"x":1})";
  relay.Inject("no json", false, n);
  relay.Inject(topicless, false, n);
  relay.Inject(R"({"__topic":"mark"})");
  // The mark is queued behind 10,000 bad frames, hence the longer limit. Once it arrives, they
  // have all been handled and the log can be counted.
  ASSERT_TRUE(Eventually([&] { return got.Size() == 1; }, 60s));
  auto lines = warnings();
  ASSERT_EQ(lines.size(), 2u) << logs.All();
  EXPECT_TRUE(lines[0].starts_with("WARN 非法的数据:" + utils::BufToHexStr("no json", 0, " ") + ", 解析异常:"))
      << lines[0];
  EXPECT_EQ(lines[1], "WARN 非法的数据:" + utils::BufToHexStr(topicless, 0, " ") + ", 未指定TOPIC");

  // An interval later the next of each kind tells how many were held back.
  clock.Advance(std::chrono::nanoseconds(kBadFrameLogEvery.Nanoseconds()));
  relay.Inject("no json");
  // The first of the two writes the line with the tally, 5000 sent less the one logged, or 4999.
  // The second is held back again, so the total is four lines and not five.
  relay.Inject(topicless, false, 2);
  relay.Inject(R"({"__topic":"mark"})");
  ASSERT_TRUE(Eventually([&] { return got.Size() == 2; }));
  lines = warnings();
  ASSERT_EQ(lines.size(), 4u) << logs.All();
  EXPECT_TRUE(lines[2].ends_with(" (4999 more like it held back)")) << lines[2];
  EXPECT_EQ(lines[3], lines[1] + " (4999 more like it held back)");
}

// A flood of subscription answers and a service that drops every
// connection write the first answer and the first connect line in full,
// then nothing until an interval has passed, then one line each with the
// count held back.
TEST(WsHttpCltTest, SubscriptionAnswersAndConnectLinesAreHeldBack) {
  HeldBackLines f;
  auto& [logs, relay, c, clock, got] = f;
  c->SubScribleTopic("t");
  auto loop = RunLoop(c);
  const std::string dna = std::to_string(c->ObjectDNA());
  const std::string ack = "INFO [" + dna + "]订阅通过成功:t";
  const std::string connect = "INFO [" + dna + "]连接服务器(" + relay.Url() + ")成功, 发送订阅请求:t";
  auto count = [&](const std::string& prefix) {
    int n = 0;
    for (const auto& l : logs.Lines()) n += l.starts_with(prefix);
    return n;
  };
  // The first answer has to be logged before the flood, so that exactly 5000 further answers are
  // held back.
  ASSERT_TRUE(Eventually([&] { return logs.Has(ack) && relay.Subscribers("t") == 1; }));
  relay.Inject(R"({"code":0,"channels":"t"})", false, 5000);
  relay.Inject(R"({"__topic":"t"})");
  ASSERT_TRUE(Eventually([&] { return got.Size() == 1; }, testsupport::kSlowWorkLimit));
  for (size_t i = 1; i <= 3; i++) {
    relay.DropAll();
    // One command was sent on the first connect, so after drop i there are i + 1. Waiting for each
    // reconnect keeps the drops from merging, which would change the tallies below.
    ASSERT_TRUE(Eventually([&] { return Cmds(relay).size() == i + 1 && relay.Subscribers("t") == 1; }));
  }
  // Its answer came before this.
  relay.Publish(R"({"__topic":"t"})");
  ASSERT_TRUE(Eventually([&] { return got.Size() == 2; }));
  EXPECT_EQ(count("INFO [" + dna + "]订阅通过成功"), 1) << logs.All().substr(0, 2000);
  EXPECT_EQ(count("INFO [" + dna + "]连接服务器"), 1);

  clock.Advance(std::chrono::nanoseconds(kBadFrameLogEvery.Nanoseconds()));
  relay.DropAll();
  // The tally is the 5000 injected answers plus one for each of the three reconnects. The connect
  // line was held back only for those reconnects, hence 3.
  ASSERT_TRUE(Eventually([&] { return logs.Has(ack + " (5003 more like it held back)"); })) << logs.All();
  EXPECT_TRUE(logs.Has(connect + " (3 more like it held back)")) << logs.All();
  EXPECT_EQ(count("INFO [" + dna + "]订阅通过成功"), 2);
}

TEST(WsHttpCltTest, PublishesInTheFourForms) {
  WsRelay relay;
  auto c = NewWsHttpClt(relay.Url(), "");
  c->Ws().SetTimings(QuickTimings());
  // Publishing before the loop has connected returns an error and queues nothing: the frame count
  // further down has no room for this message.
  EXPECT_EQ(c->PublishMessage("t", "x").Text(), "尚未建立连接...");
  auto loop = RunLoop(c);
  ASSERT_TRUE(Eventually([&] { return c->IsConnected(); }));

  struct Case {
    // Text with a non-empty JSON object gets the topic spliced in after its brace, unless
    // "__topic" already occurs in it, even as a value, in which case it is sent unchanged. Empty
    // objects and plain text are wrapped as a __msg string, with non-ASCII characters escaped.
    std::string message, frame;
  } cases[] = {
      {"{}", R"({"__topic":"t","__msg":"{}"})"},
      {"{ }", R"({"__topic":"t","__msg":"{ }"})"},
      {R"({"a":1})", R"({"__topic":"t", "a":1})"},
      {R"({"b":"__topic"})", R"({"b":"__topic"})"},
      {"plain 中\"", R"({"__topic":"t","__msg":"plain \u4E2D\""})"},
  };
  for (const auto& k : cases) ASSERT_TRUE(c->PublishMessage("t", k.message).ok());
  EXPECT_TRUE(c->PublishMessage("t", std::string()).ok());
  wrapper::SuperValue v = wrapper::NewSVObject();
  v.SetKeyValue("a", int64_t(1));
  ASSERT_TRUE(c->PublishMessage("t", v).ok());
  // Publishing a SuperValue writes the topic into the caller's own object, so v can serve below as
  // the expected frame.
  EXPECT_EQ(v.StringByName("__topic", ""), "t");
  ASSERT_TRUE(c->PublishMessage("t", int64_t(5)).ok());
  wrapper::SuperValue five = wrapper::NewSVObject();
  five.SetKeyValue("__topic", std::string("t"));
  five.SetKeyValue("__msg", int64_t(5));

  // Five text cases plus the object and the integer make seven. The empty string reports success
  // but sends no frame.
  size_t n = std::size(cases) + 2;
  ASSERT_TRUE(Eventually([&] { return relay.Frames().size() == n; }));
  auto frames = relay.Frames();
  for (size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(frames[i], cases[i].frame) << cases[i].message;
  EXPECT_EQ(frames[std::size(cases)], v.AsJSONBytes(false));
  EXPECT_EQ(frames[std::size(cases) + 1], five.AsJSONBytes(false));
}

TEST(WsHttpCltTest, PublishOnlyClientIsQuietAndDeliversThroughTheRelay) {
  testsupport::LogCapture logs;
  WsRelay relay;
  auto pub = NewWsHttpClt(relay.Url(), "");
  pub->Ws().SetTimings(QuickTimings());
  auto sub = NewWsHttpClt(relay.Url(), "");
  sub->Ws().SetTimings(QuickTimings());
  Seen got;
  sub->ConfigOnRecvTopic([&](WsHttpClt&, const std::string& topic, TopicMessage m) { got.Add(topic + " " + Describe(m)); });
  sub->SubScribleTopic("pos");
  auto l1 = RunLoop(pub);
  auto l2 = RunLoop(sub);
  ASSERT_TRUE(Eventually([&] { return pub->IsConnected() && Cmds(relay).size() == 1; }));
  // The subscription must be confirmed before publishing, since the message is sent only once.
  ASSERT_TRUE(Eventually([&] { return logs.Has("INFO [" + std::to_string(sub->ObjectDNA()) + "]订阅通过成功:pos"); }));
  ASSERT_TRUE(pub->PublishMessage("pos", R"({"lat":1})").ok());
  ASSERT_TRUE(Eventually([&] { return got.Size() == 1; }));
  EXPECT_EQ(got.Items()[0], "pos sv:{\"lat\":1}");
  // The publisher has no topics, so even its successful connect must leave no line carrying its
  // number.
  for (const auto& l : logs.Lines()) EXPECT_EQ(l.find("[" + std::to_string(pub->ObjectDNA()) + "]"), std::string::npos) << l;
}

// Clients that fail to reach one address with one error: the first line
// is kept, the others are held back (nine clients would write nine lines
// every 10 s).
TEST(WsHttpCltTest, RepeatedDialFailuresAreHeldBack) {
  testsupport::LogCapture logs;
  WsRelay relay;
  relay.SetRefuse(true);
  std::vector<WsHttpClt::Ptr> clients;
  std::vector<std::unique_ptr<LoopThread>> loops;
  for (int i = 0; i < 3; i++) {
    // All three share one address, because lines are held back across clients by address and
    // error.
    clients.push_back(NewWsHttpClt(relay.Url("/held"), ""));
    clients.back()->Ws().SetTimings(QuickTimings());
    loops.push_back(RunLoop(clients.back()));
  }
  // Twelve refusals among three clients mean that repeated attempts were made, not just one each.
  ASSERT_TRUE(Eventually([&] { return relay.Refused() >= 12; }));
  int lines = 0;
  // The search starts after the object number, which differs from client to client.
  for (const auto& l : logs.Lines()) lines += l.find("]连接服务器[" + relay.Url("/held") + "]失败:") != std::string::npos;
  EXPECT_EQ(lines, 1) << logs.All();
}

// The warning names the address dialled: the one set after construction
// (as "ws-url" is), its user-info and query values masked.
TEST(WsHttpCltTest, FailedDialNamesTheAddressDialled) {
  testsupport::LogCapture logs;
  // Gives each repeat within one process a new path, as an address already logged could have its
  // line held back.
  static int run = 0;
  const std::string set = "/set" + std::to_string(run++);
  const std::string address = "ws://u:pw-s3cret@127.0.0.1:1" + set + "?accesstoken=tk-s3cret&v=2";
  auto c = NewWsHttpClt("ws://127.0.0.1:3000/builtin", "");
  c->Ws().SetTimings(QuickTimings());
  c->Ws().ConfigWsReqUrl(address, "");
  auto loop = RunLoop(c);
  ASSERT_TRUE(Eventually([&] { return logs.All().find("]连接服务器[") != std::string::npos; })) << logs.All();
  // The user-info and each query value are masked, even the harmless v=2, while host, port, path
  // and key names stay readable.
  EXPECT_NE(logs.All().find("]连接服务器[ws://***@127.0.0.1:1" + set + "?accesstoken=***&v=***]"), std::string::npos)
      << logs.All();
  EXPECT_EQ(logs.All().find("builtin"), std::string::npos) << logs.All();
  EXPECT_EQ(logs.All().find("s3cret"), std::string::npos) << logs.All();
}

TEST(WsHttpCltTest, FailedDialIsLoggedUnderTheLogType) {
  testsupport::LogCapture logs;
  // An address of its own per run: repeated lines of one are held back.
  static int run = 0;
  const std::string address = "ws://127.0.0.1:1/x" + std::to_string(run++);
  auto c = NewWsHttpClt(address, "");
  c->Ws().SetTimings(QuickTimings());
  c->LogTypeStr = "ws";
  auto loop = RunLoop(c);
  std::string head = "WARN [" + std::to_string(c->ObjectDNA()) + "]连接服务器[" + address + "]失败:";
  ASSERT_TRUE(Eventually([&] {
    for (const auto& l : logs.Lines()) {
      if (l.starts_with(head)) return true;
    }
    return false;
  }));
  // The client's number is one above that of its inner Ws(), so the number matched in the log line
  // is the outer object's.
  EXPECT_EQ(c->ObjectDNA(), c->Ws().ObjDNA() + 1);
}

}  // namespace
}  // namespace PrjHttpWs
