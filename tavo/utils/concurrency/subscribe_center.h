// SubscribeCenter: an in-process publish/subscribe hub. Subscribers register
// a callback under a subscriber id on a channel id; DispatchData hands the
// data to every subscriber of that channel and of the all-channels topic.
//
// Synchronous centre: deliveries run on the dispatching thread; a callback
// setting the stop flag ends the walk of its channel. Dispatch mode 0 lets
// one dispatch at a time walk a channel (a dispatch meeting a busy channel
// gets -1 for it and the data is dropped there); mode 1 has no such guard.
// Asynchronous centre: each delivery is posted to the centre's pool under
// the subscriber id, so deliveries to one subscriber run one at a time and
// in order, different subscribers in parallel; a delivery the pool refuses
// is counted, reported and dropped. The dispatching thread never waits.
//
// Every operation may run on any thread. The centre owns its pool and stops
// it when destroyed; a callback must not destroy its own centre.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "key.h"
#include "speed_monitor.h"
#include "syncmap.h"
#include "timeutil.h"

namespace utils {

class MultiGroupTask;
struct MultiGroupTaskRec;
class SubscribeCenter;

// (sender, channel id, subscriber id, data, tag, stop flag) -> accepted.
using SubscribeFunc = std::function<bool(const Any& sender, const std::string& channelid,
                                         const Key& subscribeid, const Any& data, const Any& tag,
                                         bool& stop)>;

// The first n characters of s followed by "..." when s has n or more
// characters; else s.
std::string CutIfMore(std::string_view s, int n);

class subscribeChannel : public std::enable_shared_from_this<subscribeChannel> {
 public:
  subscribeChannel(std::string id, SubscribeCenter* owner);

  void subscribe(const Key& subscribeid, SubscribeFunc cb);
  // False when subscribeid was not subscribed.
  bool unsubscribe(const Key& subscribeid);
  int Count() const;
  // One dispatch on this channel in mode 0 or 1: accepted deliveries, or -1
  // when mode 0 found the channel busy.
  int dispatchData(const std::string& channelid, const Any& sender, const Any& data, const Any& tag,
                   bool mode1);
  // The status block of ChannelStatusString.
  std::string StatusString() const;

  Time LastDispTime() const;
  std::string LastDispStr() const;

  std::atomic<int32_t> fail_cnt{0};
  const std::string id;
  SyncMap<Key, std::shared_ptr<const SubscribeFunc>> listMap;
  SubscribeCenter* const owner;
  std::atomic<int32_t> dispflag{0};
  const std::shared_ptr<MonitorSpeedNTimeRec> popMonitor;
  const std::shared_ptr<MonitorSpeedNTimeRec> pushMonitor;

 private:
  void SetLastDisp(const Time& t, std::string text);

  mutable std::mutex mu_;  // lastdisp_t, lastdispstr
  Time lastdisp_t;
  std::string lastdispstr;
};

using SubscribeChannelPtr = std::shared_ptr<subscribeChannel>;

class SubscribeCenter {
  struct Passkey {};

 public:
  using ChannelEvent = std::function<void(const std::string& channelid, int count)>;
  using PushFailFunc = std::function<void(const Any& sender, const std::string& channelid,
                                          const Key& subscribeid, const Any& data, const Any& tag)>;
  using ChannelFilter = std::function<bool(const std::string& channelid, const SubscribeChannelPtr&)>;
  using ChannelLess = std::function<bool(const SubscribeChannelPtr&, const SubscribeChannelPtr&)>;

  explicit SubscribeCenter(Passkey);
  ~SubscribeCenter();
  SubscribeCenter(const SubscribeCenter&) = delete;
  SubscribeCenter& operator=(const SubscribeCenter&) = delete;

  // Synchronous, dispatch mode 0; the pool is configured but not started.
  static std::shared_ptr<SubscribeCenter> NewSubscribeCenter();
  // Asynchronous (pool started), dispatch mode 1.
  static std::shared_ptr<SubscribeCenter> NewSubscribeCenterASync();

  // On: starts the pool; off: stops it (waits for its workers).
  SubscribeCenter& ConfigASyncDispatch(bool on);
  SubscribeCenter& ConfigASyncTaskMaxWorkNum(int32_t n);
  // Capacity of subscriber lanes made from now on.
  SubscribeCenter& ConfigASyncTaskDefaultMaxQueue(int32_t n);
  int32_t GetASyncTaskDefaultMaxQueue() const;
  SubscribeCenter& ConfigDispMode(uint8_t mode);
  // The clock of dispatch times and trace texts (kept by the caller).
  SubscribeCenter& ConfigClock(Clock& clock);

  void SubscribeChannel(const std::string& channelid, const Key& subscribeid, SubscribeFunc cb);
  void SubscribeAllChannel(const Key& subscribeid, SubscribeFunc cb);
  bool UnsubscribeChannel(const std::string& channelid, const Key& subscribeid);
  bool UnSubscribeAllChannel(const Key& subscribeid);

  // Accepted deliveries on the all-channels topic plus on the channel; a
  // part refused as busy in mode 0 counts -1.
  int DispatchData(const std::string& channelid, const Any& sender, const Any& data, const Any& tag);
  int DispatchSimple(const std::string& channelid, const Any& data);

  std::vector<std::string> GetChannelIDList() const;
  // Channels whose last dispatch began less than d ago.
  std::vector<std::string> GetChannelIDListEx(Duration d) const;
  std::vector<SubscribeChannelPtr> ListChannelEx(const ChannelFilter& filter, const ChannelLess& less) const;
  int ChannelCount() const;

  std::string String() const;
  std::string TaskGroupStatusString(const std::string& subscribeid) const;
  // "" for an id without a channel.
  std::string ChannelStatusString(const std::string& channelid) const;
  // The blocks of the first n channels (at least one), most relevant first.
  std::string ChannelDetails(int n) const;
  std::string StatusString() const;

  bool IsASync() const { return asynExec.load(); }
  MultiGroupTask& Task() { return *task; }
  const SubscribeChannelPtr& AllTopic() const { return allTopic; }

  // Hooks and names; set before use.
  SubscribeFunc OnFilter;
  ChannelEvent OnSubChannel;
  ChannelEvent OnUnSubChannel;
  PushFailFunc OnPushFail;
  std::string Id;
  std::string Desc;

  const std::shared_ptr<MonitorSpeedNTimeRec> Monitor_Exec;
  const std::shared_ptr<MonitorSpeedNTimeRec> Monitor_Push;

 private:
  friend class subscribeChannel;

  SubscribeChannelPtr newSubscribeChannel(const std::string& id);
  // One delivery; true when accepted.
  bool Deliver(subscribeChannel& ch, const std::shared_ptr<const SubscribeFunc>& cb, const Any& sender,
               const std::string& channelid, const Key& subscribeid, const Any& data, const Any& tag,
               bool& stop);
  void execAsync(MultiGroupTaskRec& rec);
  const Clock& clock() const { return *clock_.load(); }

  std::atomic<bool> asynExec{false};
  std::atomic<uint8_t> DispMode{0};
  std::shared_ptr<MultiGroupTask> task;
  SyncMap<std::string, SubscribeChannelPtr> listMap;
  SubscribeChannelPtr allTopic;
  std::atomic<Clock*> clock_;
};

}  // namespace utils
