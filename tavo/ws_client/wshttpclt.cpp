/*
 * Carries topic messages over one WsClient in both directions. NewWsHttpClt hooks the connection's
 * callbacks to the client. A connect sends the subscription built from the stored topic set, and a
 * received text frame is parsed and handed to the host's callback by its "__topic". Publishing
 * goes the other way: a JSON frame is built as text and queued with SendMsg, whose error tells
 * only of the queueing. The topic set outlives each connection, which is how subscriptions return
 * after a redial.
 */
#include "wshttpclt.h"

#include "configfile.h"
#include "logger.h"
#include "logthrottle.h"
#include "objectdna.h"
#include "panic_guard.h"
#include "strutil.h"

namespace PrjHttpWs {

WsHttpClt::WsHttpClt(const std::string& address, const std::string& origin)
    : ws_(NewWsClient(address, origin.empty() ? OriginFromAddress(address) : origin)),
      objectDNA_(utils::NewObjectDNA64()),
      badFrameLog_(std::make_unique<utils::LogThrottle>(kBadFrameLogEvery)) {}

// The pointer is replaced without a lock while the loop's callbacks use it, so this must come
// before Start; the new throttle begins with no counts.
void WsHttpClt::SetLogClock(const utils::Clock* clock) {
  badFrameLog_ = std::make_unique<utils::LogThrottle>(kBadFrameLogEvery, clock);
}

WsHttpClt::Ptr NewWsHttpClt(const std::string& address, const std::string& origin) {
  auto clt = std::make_shared<WsHttpClt>(address, origin);
  // The callbacks live inside ws_, which the client owns. Capturing a shared_ptr would close a
  // cycle and neither object would ever be freed. Each callback locks the weak pointer, which also
  // keeps the client alive while it runs.
  std::weak_ptr<WsHttpClt> weak = clt;
  clt->ws_->OnConnect = [weak](WsClient& c) {
    if (auto self = weak.lock()) self->onWsConnected(c);
  };
  clt->ws_->OnRecv = [weak](WsClient& c, uint8_t type, std::string payload) {
    if (auto self = weak.lock()) self->onWsRecv(c, type, payload);
  };
  clt->ws_->OnConnectErr = [weak](WsClient& c, const utils::Error& err) {
    auto self = weak.lock();
    if (!self) return;
    // The address dialled, which ConfigWsReqUrl may have changed since.
    const std::string address = PrjConf::MaskConnString(c.GetWsReqUrl());
    // Every client of an unreachable service fails every 10 s: the first
    // line of each address and error goes out, the rest are held back.
    static utils::LogThrottle throttle(kDialFailLogEvery);
    // The error text is part of the key, so a new kind of failure at the same address is logged at
    // once instead of being held back with the earlier one.
    auto held = throttle.Allow(self->LogTypeStr + "\n" + address + "\n" + err.Text());
    if (!held) return;
    utils::GlobalLogger()->WarnTypef(self->LogTypeStr, "[%d]连接服务器[%s]失败:%s%s", self->objectDNA_,
                                     utils::LogText(address), utils::LogText(err.Text()), utils::HeldBackSuffix(*held));
  };
  return clt;
}

WsHttpClt::Ptr WsHttpClt::ConfigOnRecvTopic(OnRecvTopicFunc cb) {
  onRecvTopic_ = std::move(cb);
  return shared_from_this();
}

void WsHttpClt::SubScribleTopic(std::string_view topics) {
  size_t start = 0;
  // With <= a start equal to the size still gives one last empty piece, which is skipped. " a, ,b"
  // gives " a", " " and "b", so the topics are "a" and "b".
  while (start <= topics.size()) {
    size_t end = topics.find(',', start);
    if (end == std::string_view::npos) end = topics.size();
    std::string_view piece = topics.substr(start, end - start);
    start = end + 1;
    size_t b = piece.find_first_not_of(" \r\n\t");
    if (b == std::string_view::npos) continue;
    std::string topic(piece.substr(b, piece.find_last_not_of(" \r\n\t") - b + 1));
    auto [v, loaded] = scribleChannelsMap_.LoadOrStoreFunc2(topic, [&] { return topic; });
    // The topic is stored before the connection is checked: if none is found here, a connect that
    // reads the set later still sends it. A topic already in the set is not sent again.
    if (!loaded && ws_->IsConnected()) innerSendSubScribleTopicCmd(topic);
  }
}

std::string WsHttpClt::GetSubscribleTopics() const { return scribleChannelsMap_.ValAsString2(",", nullptr, 0); }

// Takes one topic or a list joined by ",". For "a,b" and a flag of 0 the command is
// {"__topic":"/cmd","cmd":"subscribe","channels":"a,b","request-attach":0}.
void WsHttpClt::innerSendSubScribleTopicCmd(const std::string& topics) {
  std::string cmd = "{\"__topic\":\"/cmd\",\"cmd\":\"subscribe\",\"channels\":\"";
  utils::AppendEscapeJsonStrSimple(cmd, topics);
  cmd += '"';
  if (RequestAttachInfoFlag != -1) cmd += ",\"request-attach\":" + std::to_string(RequestAttachInfoFlag);
  cmd += '}';
  // Not looked at: the next connect subscribes the whole set anyway.
  (void)ws_->SendMsg(TextMessage, std::move(cmd));
}

void WsHttpClt::Start() {
  // Must come first, since the next call blocks until the receive loop ends.
  ws_->CheckStartPingTask();
  ws_->Start();
}

void WsHttpClt::onWsConnected(WsClient& c) {
  // The subscription is queued before OnConnectedFunc runs, so it precedes whatever that callback
  // publishes from this task. With no topics nothing is sent or logged, but the callback still
  // runs.
  std::string list = GetSubscribleTopics();
  if (!list.empty()) innerSendSubScribleTopicCmd(list);
  // A service that closes every connection would have a line per redial.
  const auto held = list.empty() ? std::nullopt : badFrameLog_->Allow("connect");
  if (held) {
    list += utils::HeldBackSuffix(*held);
    utils::GlobalLogger()->InfoTypef(LogTypeStr, "[%d]连接服务器(%s)成功, 发送订阅请求:%s", objectDNA_,
                                     utils::LogText(PrjConf::MaskConnString(c.RemoteAddr())), list);
  }
  if (OnConnectedFunc) OnConnectedFunc(*this);
}

void WsHttpClt::onWsRecv(WsClient&, uint8_t type, const std::string& payload) {
  // An exception from parsing or from the host's callback is caught here rather than unwinding
  // into the receive loop. Without a callback, frames are dropped before parsing, subscription
  // answers included.
  try {
    if (!onRecvTopic_ || type != TextMessage) return;
    handleFrame(payload);
  } catch (...) {
    utils::PanicHandlerWithDebugString("");
  }
}

void WsHttpClt::handleFrame(const std::string& payload) {
  auto [parsed, err] = wrapper::NewSVFromBuf(payload);
  if (err || !parsed) {
    if (auto held = badFrameLog_->Allow("parse")) {
      utils::GlobalLogger()->WarnTypef(LogTypeStr, "非法的数据:%s, 解析异常:%s%s",
                                       utils::LogText(utils::BufToHexStr(payload, 0, " ")), utils::LogText(err.Text()),
                                       utils::HeldBackSuffix(*held));
    }
    return;
  }
  wrapper::SuperValue& json = *parsed;
  std::string topic = json.StringByName("__topic", "");
  if (!topic.empty()) {
    // {"__topic":"t","__msg":5} delivers the value 5, while {"__topic":"t","a":1} delivers the
    // object {"a":1}. A null "__msg" takes the object path too.
    wrapper::ValueVariant msg = json.VarByName("__msg");
    if (!wrapper::IsNone(msg)) {
      onRecvTopic_(*this, topic, TopicMessage(std::move(msg)));
    } else {
      json.RemoveKey("__topic");
      onRecvTopic_(*this, topic, TopicMessage(json));
    }
    return;
  }
  std::string channels = json.StringByName("channels", "");
  // A missing code counts as 0, so the channels alone mark an accepted subscription. An answer
  // with another code falls to the warning below.
  if (json.IntByName("code", 0) == 0 && !channels.empty()) {
    if (auto held = badFrameLog_->Allow("ack")) {
      utils::GlobalLogger()->InfoTypef(LogTypeStr, "[%d]订阅通过成功:%s%s", objectDNA_, utils::LogText(channels),
                                       utils::HeldBackSuffix(*held));
    }
  } else if (auto held = badFrameLog_->Allow("topic")) {
    utils::GlobalLogger()->WarnTypef(LogTypeStr, "非法的数据:%s, 未指定TOPIC%s",
                                     utils::LogText(utils::BufToHexStr(payload, 0, " ")), utils::HeldBackSuffix(*held));
  }
}

utils::Error WsHttpClt::PublishMessage(std::string_view topic, std::string_view text) {
  std::string frame;
  // The name is searched for anywhere in the text; when found, the topic argument is not used.
  if (text.find("__topic") != std::string_view::npos) {
    frame = std::string(text);
  } else if (text.empty()) {
    return utils::Error();
  } else if (text.size() > 3 && text.front() == '{' && text.back() == '}') {
    // Topic "t" and {"a":1} give {"__topic":"t", "a":1}. The length check keeps "{}" out, where
    // the spliced comma would have no member after it; it goes as a "__msg" string instead.
    frame = "{\"__topic\":\"";
    utils::AppendEscapeJsonStrSimple(frame, topic);
    frame += "\", ";
    frame.append(text.substr(1));
  } else {
    frame = "{\"__topic\":\"";
    utils::AppendEscapeJsonStr(frame, topic);
    frame += "\",\"__msg\":\"";
    utils::AppendEscapeJsonStr(frame, text);
    frame += "\"}";
  }
  return ws_->SendMsg(TextMessage, std::move(frame));
}

utils::Error WsHttpClt::PublishMessage(std::string_view topic, const wrapper::SuperValue& v) {
  // The key is written into the caller's object despite the const. The frame is serialized before
  // it is queued, so later changes to v do not reach it.
  v.SetKeyValue("__topic", std::string(topic));
  return ws_->SendMsg(TextMessage, v.AsJSONBytes(false));
}

}  // namespace PrjHttpWs
