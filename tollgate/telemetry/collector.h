// The telemetry unit: station and caster reports from the data-collection
// service into the registries and the databases (this collector, the station
// model, registries and loaders, status and topic handlers, the station
// alarm states). It uses core.
//
// The collector: one WebSocket topic client per status topic of the
// data-collection service, one receive callback for all of them, and the
// topic dispatch on a lane of a group task pool whose group id is the topic
// (messages of one topic one at a time and in arrival order; topics in
// parallel). The receive callback only records the last message (for
// "/gnss/dbsql") and posts; it does no database or registry work.
//
// The last message received (SetLastWsMessage, GetLastWsMessage) may be
// written by the collector's tasks and read at once; a mutex guards it.
//
// A full lane (by count, or by kCollectorLaneBytes) refuses a message: the
// refusals are counted per lane (a ninth
// count for topics outside the table) and logged as a warning at most once
// per 10 s per lane, with the count since the last line and the total; a
// count held back is written by a timer 10 s after the lane's last line,
// also when no further message comes, or by the program's stop
// (FlushWsCollectorRefusals). A refused message was never taken: it is
// not among the reports a stop leaves (LostReports), whenever it came. A
// message that is not an object is a warning with a cut excerpt, at most
// once per 10 s per lane.
//
// Thread rule: a WsCollector is set up (constructor, Start) on one thread;
// after that OnRecv runs on the clients' receive tasks, up to eight at once,
// and Dispatch on the pool's workers. Handlers are fixed at construction.
// Callbacks and posted tasks hold the collector's state, so it may be
// destroyed while they still run; Stop ends the clients' receive loops.
// Stop, FinishLanes, DropLanes and LostReports may be called from any
// thread (a mutex guards the lanes' counts).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "countreport.h"
#include "multigrouptask.h"
#include "supervalue.h"
#include "timeutil.h"
#include "wshttpclt.h"

namespace tollgate {

inline constexpr size_t kCollectorTopicCount = 8;
// Bound of each lane beside its count (the pool's 8 192 messages): the
// weight of the messages waiting in it (CollectorLaneWeight). A lane with
// nothing waiting takes one message of any size (up to "ws-max-frame-size").
inline constexpr size_t kCollectorLaneBytes = size_t(16) << 20;
// What a message weighs in its lane: its text's bytes plus 64 for each
// value it may hold (each ',', '{' and '['), so that the bound follows the
// memory of the parsed message, at most about 4 times its weight (a station
// report of 400 bytes weighs about 1.7 KiB and holds about 6.6 KiB).
size_t CollectorLaneWeight(std::string_view text);
// The topics, one per client, in table (and dispatch) order.
inline constexpr std::array<std::string_view, kCollectorTopicCount> kCollectorTopics = {
    "/vey-gnss/status",   "/vey-gnss/ntripsvr/status", "/cmd/status",        "/vey-gnss/caster/status",
    "/cmd/imei/status",   "/cmd/ccid/status",          "/cmd/cops/status",   "/logversion/status",
};

// A topic handler takes the message ("__topic" removed) and returns nothing.
using TopicHandler = std::function<void(const wrapper::SuperValue& msg)>;
// Handlers by index of kCollectorTopics; an empty one handles nothing.
using TopicHandlers = std::array<TopicHandler, kCollectorTopicCount>;

// The last message the collector received, for "/gnss/dbsql".
struct LastWsMessage {
  std::string topic;
  std::string msg;
  std::string time;  // YYYY-MM-DD hh:mm:ss, local; empty before the first
};

void SetLastWsMessage(const std::string& topic, const std::string& msg, const utils::Time& at);
LastWsMessage GetLastWsMessage();

// The handlers of the process, one per topic.
TopicHandlers DefaultTopicHandlers();

class WsCollector {
 public:
  using PoolFn = std::function<utils::MultiGroupTask*()>;

  // pool gives the lanes' pool (DefaultWorkers by default); null from it
  // fails a receive with "DefaultWorkers创建失败!!!". clock times the
  // warnings (the system's by default; it must outlive the collector).
  // after runs the timer that writes a lane's held-back refusal count
  // (DefaultTimeWheel for the system clock; none for another clock unless
  // given).
  explicit WsCollector(TopicHandlers handlers, PoolFn pool = utils::DefaultWorkers,
                       const utils::Clock* clock = nullptr, utils::CountReport::AfterFn after = {});
  WsCollector(const WsCollector&) = delete;
  WsCollector& operator=(const WsCollector&) = delete;

  // Makes the eight clients on url with an empty origin, subscribes client n
  // to topic n, installs the receive callback on all and starts each on a
  // task of its own (GoFunc2), in table order. Once only.
  void Start(const std::string& url);
  // Stops the clients' receive loops for good (each returns with its loop
  // ended; a client whose task has not begun yet never starts) and waits up
  // to limit for them; true when all ended.
  bool Stop(utils::Duration limit);
  // Waits up to limit for each table topic's lane to end what it was
  // given; true when all did.
  bool FinishLanes(utils::Duration limit);
  // After a Stop that ran out: waits up to limit for the clients' receive
  // loops to end (each ends at its peer's close, or when its close wait
  // passes); true when all did. Past DropLanes what they take meanwhile is
  // counted in LostReports.
  bool WaitClients(utils::Duration limit);
  // From now on the reports waiting in the lanes, and those received
  // later, are dropped unhandled and counted in LostReports; a report being
  // handled ends as usual.
  void DropLanes();
  // Reports taken into a lane and never handled: dropped by DropLanes
  // (those still waiting included).
  int64_t LostReports() const;
  // Writes each lane's held-back refusal line now; returns the refusals
  // those lines gave (since each lane's previous line).
  int64_t FlushRefusals();

  // The receive callback of one frame: under the failure guard "处理%s:%v",
  // a non-object message is warned about and neither recorded nor posted;
  // otherwise it is recorded as the last message and posted to the topic's
  // lane; a refused post is counted and logged (see above).
  void OnRecv(const std::string& topic, PrjHttpWs::TopicMessage msg);
  // Calls the handler of the first table topic equal to topic (byte for
  // byte); any other topic: nothing.
  void Dispatch(const std::string& topic, const wrapper::SuperValue& msg) const;

  const std::vector<PrjHttpWs::WsHttpClt::Ptr>& Clients() const;

  // Messages refused by full lanes since construction: by index of
  // kCollectorTopics, and at kCollectorTopicCount those of other topics.
  std::array<int64_t, kCollectorTopicCount + 1> LaneRefusals() const;
  // One line: "wsCollectorLanes:refused <topic>=<n> ... other=<n>".
  std::string LaneText() const;

 // Shared by the clients' callbacks and the posted tasks.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Starts the process-wide collector on wsURL() with DefaultTopicHandlers,
// then wsPublishClient on a task of its own. Called once by the start-up.
void StartWsCollectorService();
// LaneText of the process-wide collector; "" before it started.
std::string WsCollectorLaneText();

// Applies the WebSocket settings of the application configuration to every
// client of the process ("ws-max-frame-size"). Called by the start-up
// before the clients dial.
void ConfigWsSettings(const wrapper::SuperValue& conf);
// The program's stop: ends the collector's subscriptions (each client sends
// its close frame), lets each topic's lane finish the messages it was given
// and shuts wsPublishClient down, within limit (the clients' ends, then the
// lanes, then the publisher's end); true when all that ended in time. A StartWsCollectorService after
// it (a stop during the start-up) starts nothing.
//
// When limit runs out before the lanes ended, what still waits in them is
// dropped (DropLanes): WsCollectorLostReports counts it.
bool StopWsCollectorService(utils::Duration limit);
// After a StopWsCollectorService that ran out: waits up to limit for the
// reports the lanes were handling (their pushes land before the queues
// close); true when none is left.
bool WaitWsCollectorLanes(utils::Duration limit);
// After a StopWsCollectorService that ran out: waits up to limit for the
// clients' receive loops to end (WsCollector::WaitClients).
bool WaitWsCollectorClients(utils::Duration limit);
// The process-wide collector's LostReports (0 before it started).
int64_t WsCollectorLostReports();
// The process-wide collector's FlushRefusals (0 before it started).
int64_t FlushWsCollectorRefusals();
// The refused reports the lanes' lines have given so far (the difference
// of two reads: what the lines between them gave).
int64_t WsCollectorRefusalsLogged();

}  // namespace tollgate
