#include "collector.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <type_traits>
#include <variant>

#include "default_timewheel.h"
#include "error.h"
#include "fmt.h"
#include "logger.h"
#include "logthrottle.h"
#include "panic_guard.h"
#include "process.h"
#include "mp_status_handler.h"
#include "status_handler.h"
#include "topic_handlers.h"
#include "time_routines.h"
#include "timeutil.h"
#include "wsclient.h"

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

size_t CollectorLaneWeight(std::string_view text) {
  size_t n = text.size();
  for (char c : text) {
    if (c == ',' || c == '{' || c == '[') n += 64;
  }
  return n;
}

// Warnings of one kind at most once per this.
const utils::Duration kCollectorLogEvery = 10 * utils::Second;

// The refusals the lanes' lines of every collector have given so far.
std::atomic<int64_t> refusalsLogged{0};

struct WsCollector::State {
  State(const utils::Clock* clock, utils::CountReport::AfterFn after) : log(kCollectorLogEvery, clock) {
    if (clock == nullptr && !after) {
      after = [](utils::Duration delay, std::function<void()> fn) {
        utils::AfterExecute(utils::Key(std::string("collector-refused")), delay, std::move(fn));
      };
    }
    const utils::Clock& c = clock ? *clock : utils::SystemClock::Instance();
    for (size_t i = 0; i < reports.size(); i++) {
      // The count lives in the state, which the report's timer cannot keep.
      reports[i] = utils::CountReport::Make(
          kCollectorLogEvery, c, after, [count = NewCount(i)] { return count->load(); },
          [](const std::string& label, int64_t since, int64_t total) {
            refusalsLogged.fetch_add(since, std::memory_order_relaxed);
            utils::GlobalLogger()->WarnTypef("ws", "%s,%d条消息被拒绝丢弃(累计%d条)", label, since, total);
          });
    }
  }
  TopicHandlers handlers;
  PoolFn pool;
  std::vector<PrjHttpWs::WsHttpClt::Ptr> clients;
  // Refusals by lane (the last: other topics), shared with their reports.
  std::array<std::shared_ptr<std::atomic<int64_t>>, kCollectorTopicCount + 1> refused{};
  std::array<std::shared_ptr<utils::CountReport>, kCollectorTopicCount + 1> reports{};
  utils::LogThrottle log;
  // The reports of the lanes at a stop (see DropLanes).
  std::mutex laneMu;
  bool dropping = false;    // under laneMu
  int64_t waiting = 0;      // posted, not begun; under laneMu
  int64_t lost = 0;         // under laneMu
  // Text bytes of the messages posted to each lane and not yet begun.
  std::array<size_t, kCollectorTopicCount + 1> laneBytes{};  // under laneMu

 private:
  std::shared_ptr<std::atomic<int64_t>> NewCount(size_t i) {
    refused[i] = std::make_shared<std::atomic<int64_t>>(0);
    return refused[i];
  }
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

// The index of topic in the table; kCollectorTopicCount for other topics.
size_t LaneIndex(const std::string& topic) {
  for (size_t i = 0; i < kCollectorTopics.size(); i++) {
    if (topic == kCollectorTopics[i]) return i;
  }
  return kCollectorTopicCount;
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

WsCollector::WsCollector(TopicHandlers handlers, PoolFn pool, const utils::Clock* clock,
                         utils::CountReport::AfterFn after)
    : state_(std::make_shared<State>(clock, std::move(after))) {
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
  // All close at once; each tells its peer first.
  for (auto& c : state_->clients) c->RequestShutdown();
  return WaitClients(limit);
}

bool WsCollector::FinishLanes(utils::Duration limit) {
  auto* pool = state_->pool ? state_->pool() : nullptr;
  if (pool == nullptr) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit.ToChrono();
  bool all = true;
  for (auto topic : kCollectorTopics) {
    const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    all = pool->WaitForFuncDone(utils::Key(std::string(topic)), utils::Duration(left), [] {}) && all;
  }
  return all;
}

bool WsCollector::WaitClients(utils::Duration limit) {
  // One bound for all of them.
  const auto deadline = std::chrono::steady_clock::now() + limit.ToChrono();
  bool all = true;
  for (auto& c : state_->clients) {
    const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    all = c->WaitFor(utils::Duration(left)) && all;
  }
  return all;
}

void WsCollector::DropLanes() {
  std::lock_guard lk(state_->laneMu);
  state_->dropping = true;
}

int64_t WsCollector::LostReports() const {
  std::lock_guard lk(state_->laneMu);
  // What still waits is dropped when its turn comes, or never runs.
  return state_->dropping ? state_->lost + state_->waiting : state_->lost;
}

void WsCollector::OnRecv(const std::string& topic, PrjHttpWs::TopicMessage msg) { Receive(state_, topic, msg); }

void WsCollector::Dispatch(const std::string& topic, const wrapper::SuperValue& msg) const {
  DispatchWith(state_->handlers, topic, msg);
}

const std::vector<PrjHttpWs::WsHttpClt::Ptr>& WsCollector::Clients() const { return state_->clients; }

int64_t WsCollector::FlushRefusals() {
  int64_t n = 0;
  for (auto& r : state_->reports) n += r->Flush();
  return n;
}

std::array<int64_t, kCollectorTopicCount + 1> WsCollector::LaneRefusals() const {
  std::array<int64_t, kCollectorTopicCount + 1> out{};
  for (size_t i = 0; i < out.size(); i++) out[i] = state_->refused[i]->load();
  return out;
}

std::string WsCollector::LaneText() const {
  const auto counts = LaneRefusals();
  std::string out = "wsCollectorLanes:refused";
  for (size_t i = 0; i < kCollectorTopics.size(); i++) {
    out += utils::Sprintf(" %s=%d", std::string(kCollectorTopics[i]), counts[i]);
  }
  out += utils::Sprintf(" other=%d", counts[kCollectorTopicCount]);
  return out;
}

namespace {

// One warning for the refusals of a lane since the last one (see CountReport).
void ReportRefusal(WsCollector::State& st, size_t lane, const utils::Error& err) {
  st.refused[lane]->fetch_add(1);
  st.reports[lane]->Update(utils::LogText(err.Text()));
}

void Receive(const std::shared_ptr<WsCollector::State>& st, const std::string& topic,
             PrjHttpWs::TopicMessage& msg) {
  try {
    const auto* sv = std::get_if<wrapper::SuperValue>(&msg);
    if (sv == nullptr) {
      if (auto held = st->log.Allow("notobject:" + std::to_string(LaneIndex(topic)))) {
        utils::GlobalLogger()->WarnTypef("ws", "处理%s:%s, 消息不是对象,已丢弃%s", utils::LogText(topic),
                                         utils::LogText(MessageText(msg)), utils::HeldBackSuffix(*held));
      }
      return;
    }
    wrapper::SuperValue value = *sv;
    std::string text = value.String();
    const size_t bytes = CollectorLaneWeight(text);
    SetLastWsMessage(topic, text, utils::Now());
    utils::MultiGroupTask* pool = st->pool ? st->pool() : nullptr;
    if (pool == nullptr) throw utils::Panic("DefaultWorkers创建失败!!!");
    const size_t lane = LaneIndex(topic);
    size_t held = 0;
    {
      std::lock_guard lk(st->laneMu);
      if (st->dropping) {
        st->lost++;
        return;
      }
      // A lane with nothing waiting takes a message of any size.
      held = st->laneBytes[lane];
      if (held == 0 || held + bytes <= kCollectorLaneBytes) {
        st->laneBytes[lane] += bytes;
        st->waiting++;
        held = 0;
      }
    }
    if (held > 0) {
      ReportRefusal(*st, lane,
                    utils::Errorf("队列[%s]超过堆积字节数[%d]！", topic, static_cast<uint64_t>(kCollectorLaneBytes)));
      return;
    }
    // From here the message belongs to the lane.
    utils::Error err = pool->PostTaskFunc(utils::Key(topic), [st, topic, value, lane, bytes] {
      {
        std::lock_guard lk(st->laneMu);
        st->waiting--;
        st->laneBytes[lane] -= bytes;
        if (st->dropping) {
          st->lost++;
          return;
        }
      }
      DispatchWith(st->handlers, topic, value);
    });
    if (err) {
      {
        std::lock_guard lk(st->laneMu);
        st->waiting--;
        st->laneBytes[lane] -= bytes;
      }
      ReportRefusal(*st, lane, err);
    }
  } catch (...) {
    // A bounded excerpt of the message: a dump never holds a whole frame.
    utils::PanicHandlerWithDebugString(
        utils::Sprintf("处理%s:%v", utils::LogText(topic), utils::LogText(MessageText(msg), 64 << 10)));
  }
}

}  // namespace

namespace {
// The process-wide collector; lives for the whole run, as its clients do.
WsCollector& ProcessCollector() {
  static auto* collector = new WsCollector(DefaultTopicHandlers());
  return *collector;
}
// Set once it started.
std::atomic<WsCollector*> processCollector{nullptr};
// A stop during the start-up may come before the start: the start then
// starts nothing.
std::mutex serviceMu;
bool serviceStopped = false;  // under serviceMu
}  // namespace

bool StopWsCollectorService(utils::Duration limit) {
  {
    std::lock_guard lk(serviceMu);
    serviceStopped = true;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit.ToChrono();
  auto left = [&] {
    return utils::Duration(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now()).count()));
  };
  bool all = true;
  if (WsCollector* c = processCollector.load()) {
    all = c->Stop(limit);
    // Each lane ends with what it was given before; past the limit what
    // still waits is dropped, and counted.
    all = c->FinishLanes(left()) && all;
    if (!all) c->DropLanes();
  }
  // For good: a start still to come returns at once. Its close frame and
  // the end of its loop are waited for within what is left of limit.
  wsPublishClient().RequestShutdown();
  return wsPublishClient().WaitFor(left()) && all;
}

void StartWsCollectorService() {
  std::lock_guard lk(serviceMu);
  if (serviceStopped) return;
  ProcessCollector().Start(wsURL());
  processCollector.store(&ProcessCollector());
  auto& pub = wsPublishClient();
  utils::GoFunc2([&pub] { pub.Start(); });
}

bool WaitWsCollectorLanes(utils::Duration limit) {
  WsCollector* c = processCollector.load();
  return c == nullptr || c->FinishLanes(limit);
}

bool WaitWsCollectorClients(utils::Duration limit) {
  WsCollector* c = processCollector.load();
  return c == nullptr || c->WaitClients(limit);
}

int64_t WsCollectorLostReports() {
  WsCollector* c = processCollector.load();
  return c ? c->LostReports() : 0;
}

int64_t FlushWsCollectorRefusals() {
  WsCollector* c = processCollector.load();
  return c ? c->FlushRefusals() : 0;
}

int64_t WsCollectorRefusalsLogged() { return refusalsLogged.load(std::memory_order_relaxed); }

std::string WsCollectorLaneText() {
  WsCollector* c = processCollector.load();
  return c ? c->LaneText() : std::string();
}

void ConfigWsSettings(const wrapper::SuperValue& conf) {
  PrjHttpWs::SetWsMaxFrameSize(PrjHttpWs::WsMaxFrameSizeSetting(conf));
}

}  // namespace tollgate
