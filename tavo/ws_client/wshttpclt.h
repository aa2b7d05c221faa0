// WsHttpClt: the topic client of the data-collection service over one
// WsClient. It keeps a set of subscribed topics (only ever added) and sends
// the subscribe command {"__topic":"/cmd","cmd":"subscribe","channels":...}
// on every connect (the whole set, sorted) and for each topic added while
// connected; it turns each JSON text frame into (topic, message) for the
// host's callback, under the failure guard (a frame that is none is
// warned; these warnings, the subscription answers and the connect line are
// held back per kBadFrameLogEvery, each kind by itself: the first in full,
// then at most one per interval with the count held back); and it
// publishes messages on topics in four frame forms (PublishMessage).
//
// Thread rule: set the callback, RequestAttachInfoFlag, LogTypeStr,
// OnConnectedFunc and the inner client's settings before Start. Start runs
// the receive loop on its caller's task (the host gives it a task of its
// own); the callbacks run there, one frame at a time. SubScribleTopic and
// PublishMessage may be called from any task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "clock.h"
#include "error.h"
#include "logthrottle.h"
#include "supervalue.h"
#include "syncmap_group.h"
#include "wsclient.h"

namespace PrjHttpWs {

class WsHttpClt;

// A received message: the object without its "__topic", or the plain value
// of its "__msg" member when that is present and not null.
using TopicMessage = std::variant<wrapper::SuperValue, wrapper::ValueVariant>;
using OnRecvTopicFunc = std::function<void(WsHttpClt& clt, const std::string& topic, TopicMessage msg)>;

class WsHttpClt : public std::enable_shared_from_this<WsHttpClt> {
 public:
  using Ptr = std::shared_ptr<WsHttpClt>;

  // Use NewWsHttpClt.
  WsHttpClt(const std::string& address, const std::string& origin);

  Ptr ConfigOnRecvTopic(OnRecvTopicFunc cb);
  // Topics separated by ","; blanks around them dropped, empty ones skipped.
  void SubScribleTopic(std::string_view topics);
  // Starts the ping and silence tasks and runs the receive loop until Stop.
  void Start();
  // Returns with the receive loop ended (see WsClient::Stop).
  void Stop() { ws_->Stop(); }
  void Shutdown() { ws_->Shutdown(); }
  void RequestShutdown() { ws_->RequestShutdown(); }
  bool WaitFor(utils::Duration d) { return ws_->WaitFor(d); }
  bool IsConnected() const { return ws_->IsConnected(); }
  // The subscribed topics in ascending byte order, joined by ",".
  std::string GetSubscribleTopics() const;

  // Frames, the first form that fits: a text holding "__topic" unchanged; an
  // empty text nothing (no error); an object text of more than 3 bytes with
  // "__topic" spliced in after its "{"; any other text as
  // {"__topic":topic,"__msg":text}; a SuperValue with "__topic" set in the
  // caller's value, indented; any other value as a new object of "__topic"
  // and "__msg", indented. Returns SendMsg's error.
  utils::Error PublishMessage(std::string_view topic, std::string_view text);
  utils::Error PublishMessage(std::string_view topic, const wrapper::SuperValue& v);
  template <class T>
    requires(!std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, wrapper::SuperValue>)
  utils::Error PublishMessage(std::string_view topic, const T& v) {
    wrapper::SuperValue obj = wrapper::NewSVObject();
    obj.SetKeyValues(std::string("__topic"), std::string(topic), std::string("__msg"), v);
    return ws_->SendMsg(TextMessage, obj.AsJSONBytes(false));
  }

  // The clock of the hold-back of frames that are no message, of
  // subscription answers and of the connect line (tests drive it); before
  // Start.
  void SetLogClock(const utils::Clock* clock);

  uint64_t ObjectDNA() const { return objectDNA_; }
  WsClient& Ws() { return *ws_; }

  // "request-attach" of subscribe commands; -1 leaves the member out.
  int64_t RequestAttachInfoFlag = 0;
  std::string LogTypeStr;
  std::function<void(WsHttpClt&)> OnConnectedFunc;

 private:
  friend Ptr NewWsHttpClt(const std::string& address, const std::string& origin);
  void innerSendSubScribleTopicCmd(const std::string& topics);
  void onWsConnected(WsClient& c);
  void onWsRecv(WsClient& c, uint8_t type, const std::string& payload);
  void handleFrame(const std::string& payload);

  WsClient::Ptr ws_;
  uint64_t objectDNA_ = 0;
  utils::GSyncMapGroup<std::string, std::string> scribleChannelsMap_;
  OnRecvTopicFunc onRecvTopic_;
  // "非法的数据" warnings (per kind), subscription answers and the connect
  // line: the first in full, then at most one per kBadFrameLogEvery with
  // the count held back.
  std::unique_ptr<utils::LogThrottle> badFrameLog_;
};

// A failed dial is logged as a warning; the same address, error and log
// type at most once per this, over all clients (with the count held back).
inline const utils::Duration kDialFailLogEvery = 60 * utils::Second;
// A frame that is no JSON, or no message and no subscribe answer, is warned
// with its bytes; of each kind, on each client, at most once per this (with
// the count held back), so a peer's flood cannot fill the disk. Subscribe
// answers and the connect line are held back alike.
inline const utils::Duration kBadFrameLogEvery = 10 * utils::Second;

// Builds the client and its WsClient (empty origin: derived from the
// address); does not dial.
WsHttpClt::Ptr NewWsHttpClt(const std::string& address, const std::string& origin);

}  // namespace PrjHttpWs
