#include "collector.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <type_traits>
#include <variant>

#include "error.h"
#include "fmt.h"
#include "panic_guard.h"
#include "process.h"
#include "mp_status_handler.h"
#include "status_handler.h"
#include "topic_handlers.h"
#include "time_routines.h"
#include "timeutil.h"

namespace tollgate {
namespace {

struct Last {
  std::mutex mu;
  LastWsMessage m;
};

Last& TheLast() {
  static auto* l = new Last;  // written by collector tasks until exit
  return *l;
}

}  // namespace

void SetLastWsMessage(const std::string& topic, const std::string& msg, const utils::Time& at) {
  std::string t = utils::DateTimeString2(at.Local());
  std::lock_guard lk(TheLast().mu);
  TheLast().m = LastWsMessage{topic, msg, std::move(t)};
}

LastWsMessage GetLastWsMessage() {
  std::lock_guard lk(TheLast().mu);
  return TheLast().m;
}

struct WsCollector::State {
  TopicHandlers handlers;
  PoolFn pool;
  std::vector<PrjHttpWs::WsHttpClt::Ptr> clients;
};

namespace {

// The default text form of a received message.
std::string MessageText(const PrjHttpWs::TopicMessage& msg) {
  if (const auto* sv = std::get_if<wrapper::SuperValue>(&msg)) return sv->String();
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, wrapper::Bytes>) {
          return std::string(v.begin(), v.end());
        } else if constexpr (std::is_same_v<T, utils::Time>) {
          return v.String();
        } else {
          return utils::Sprintf("%v", v);
        }
      },
      std::get<wrapper::ValueVariant>(msg));
}

void DispatchWith(const TopicHandlers& handlers, const std::string& topic, const wrapper::SuperValue& msg) {
  for (size_t i = 0; i < kCollectorTopics.size(); i++) {
    if (topic == kCollectorTopics[i]) {
      if (handlers[i]) handlers[i](msg);
      return;
    }
  }
}

void Receive(const std::shared_ptr<WsCollector::State>& st, const std::string& topic,
             PrjHttpWs::TopicMessage& msg);

}  // namespace

TopicHandlers DefaultTopicHandlers() {
  TopicHandlers h{};
  h[0] = [](const wrapper::SuperValue& msg) { veycollector(msg); };
  h[1] = [](const wrapper::SuperValue& msg) { ntripcasterdelay(msg); };
  h[2] = [](const wrapper::SuperValue& msg) { veycollector2(msg); };
  h[3] = [](const wrapper::SuperValue& msg) { ntripcasterstatus(msg); };
  h[4] = [](const wrapper::SuperValue& msg) { deviceimeimessage(msg); };
  h[5] = [](const wrapper::SuperValue& msg) { deviceccidmessage(msg); };
  h[6] = [](const wrapper::SuperValue& msg) { devicecopsmessage(msg); };
  h[7] = [](const wrapper::SuperValue& msg) { logversion(msg); };
  return h;
}

WsCollector::WsCollector(TopicHandlers handlers, PoolFn pool) : state_(std::make_shared<State>()) {
  state_->handlers = std::move(handlers);
  state_->pool = std::move(pool);
}

void WsCollector::Start(const std::string& url) {
  auto& clients = state_->clients;
  for (size_t i = 0; i < kCollectorTopics.size(); i++) clients.push_back(PrjHttpWs::NewWsHttpClt(url, ""));
  for (size_t i = 0; i < kCollectorTopics.size(); i++) clients[i]->SubScribleTopic(kCollectorTopics[i]);
  std::weak_ptr<State> weak = state_;
  for (auto& c : clients) {
    // The client holds its callback; a weak reference keeps the two from
    // holding each other for ever.
    c->ConfigOnRecvTopic([weak](PrjHttpWs::WsHttpClt&, const std::string& topic, PrjHttpWs::TopicMessage msg) {
      if (auto st = weak.lock()) Receive(st, topic, msg);
    });
  }
  for (auto& c : clients) {
    utils::GoFunc2([c] { c->Start(); });
  }
}

bool WsCollector::Stop(utils::Duration limit) {
  for (auto& c : state_->clients) c->Stop();
  // One bound for all of them.
  const auto deadline = std::chrono::steady_clock::now() + limit.ToChrono();
  bool all = true;
  for (auto& c : state_->clients) {
    const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    all = c->WaitFor(utils::Duration(left)) && all;
  }
  return all;
}

void WsCollector::OnRecv(const std::string& topic, PrjHttpWs::TopicMessage msg) { Receive(state_, topic, msg); }

void WsCollector::Dispatch(const std::string& topic, const wrapper::SuperValue& msg) const {
  DispatchWith(state_->handlers, topic, msg);
}

const std::vector<PrjHttpWs::WsHttpClt::Ptr>& WsCollector::Clients() const { return state_->clients; }

namespace {

void Receive(const std::shared_ptr<WsCollector::State>& st, const std::string& topic,
             PrjHttpWs::TopicMessage& msg) {
  try {
    const auto* sv = std::get_if<wrapper::SuperValue>(&msg);
    if (sv == nullptr) throw utils::Panic("消息不是对象");
    wrapper::SuperValue value = *sv;
    SetLastWsMessage(topic, value.String(), utils::Now());
    utils::MultiGroupTask* pool = st->pool ? st->pool() : nullptr;
    if (pool == nullptr) throw utils::Panic("DefaultWorkers创建失败!!!");
    // From here the message belongs to the lane.
    utils::Error err = pool->PostTaskFunc(utils::Key(topic), [st, topic, value] {
      DispatchWith(st->handlers, topic, value);
    });
    if (err) {
      std::string line = err.Text() + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
  } catch (...) {
    utils::PanicHandlerWithDebugString(utils::Sprintf("处理%s:%v", topic, MessageText(msg)));
  }
}

}  // namespace

namespace {
// The process-wide collector; lives for the whole run, as its clients do.
WsCollector& ProcessCollector() {
  static auto* collector = new WsCollector(DefaultTopicHandlers());
  return *collector;
}
std::atomic<bool> processCollectorStarted{false};
}  // namespace

bool StopWsCollectorService(utils::Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit.ToChrono();
  auto left = [&] {
    return utils::Duration(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now()).count()));
  };
  bool all = true;
  if (processCollectorStarted.load()) {
    all = ProcessCollector().Stop(limit);
    // Each lane ends with what it was given before.
    if (auto* pool = utils::DefaultWorkers()) {
      for (auto topic : kCollectorTopics) {
        all = pool->WaitForFuncDone(utils::Key(std::string(topic)), left(), [] {}) && all;
      }
    }
  }
  wsPublishClient().Stop();
  return all;
}

void StartWsCollectorService() {
  ProcessCollector().Start(wsURL());
  processCollectorStarted.store(true);
  auto& pub = wsPublishClient();
  utils::GoFunc2([&pub] { pub.Start(); });
}

}  // namespace tollgate
