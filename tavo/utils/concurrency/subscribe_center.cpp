/*
 * Delivers data published on a channel to that channel's subscribers and to those of allTopic,
 * which hear every channel. DispatchData walks both subscriber lists, and Deliver either runs the
 * callback on the caller's thread or posts it to the task group, where execAsync runs it later.
 * Outside mode 1 a channel admits one dispatch at a time through dispflag and keeps a trace of it
 * for stall warnings and status texts. Push, pop and failure counters feed the status reports. The
 * channels point back to the centre for its clock, filter and delivery settings.
 */
#include "subscribe_center.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "anyvalue.h"
#include "fmt.h"
#include "multigrouptask.h"
#include "ordinary_lines.h"
#include "strutil.h"
#include "time_routines.h"
#include "utf8.h"
#include "waitfor.h"

namespace utils {

namespace {

void WriteStderr(const std::string& s) { WriteOrdinaryLine(s); }

// One posted delivery.
struct async_rec {
  // Shared with the subscriber map, so a posted delivery keeps its callback, and still runs it,
  // after the subscriber has left or been replaced.
  std::shared_ptr<const SubscribeFunc> cb;
  Any sender;
  std::string channelid;
  Key subscribeid;
  Any data;
  Any tag;
  // Keeps the channel alive until execAsync has counted the delivery in popMonitor.
  SubscribeChannelPtr channel;
};

// Data in the refused-delivery line: bytes as hex (first 128), else %v.
std::string DataText(const Any& data) {
  // The pointer form of any_cast yields null on another type instead of throwing, so the types can
  // be tried in turn.
  if (auto* b = std::any_cast<std::vector<uint8_t>>(&data)) {
    return BufToHexStr(std::string_view(reinterpret_cast<const char*>(b->data()), b->size()), 128, "");
  }
  if (auto* b = std::any_cast<std::vector<char>>(&data)) {
    return BufToHexStr(std::string_view(b->data(), b->size()), 128, "");
  }
  return AnyText(data);
}

}  // namespace

// Counts decoded characters, not bytes, so the cut falls between characters: a 12-character text
// with n = 10 gives its first 10 and "...". A negative n acts as 0.
std::string CutIfMore(std::string_view s, int n) {
  if (n < 0) n = 0;
  size_t at = 0;
  int count = 0;
  while (at < s.size() && count < n) {
    at += DecodeRune(s.substr(at)).size;
    count++;
  }
  if (count < n) return std::string(s);  // fewer than n characters
  return std::string(s.substr(0, at)) + "...";
}

// ---- channel ----

subscribeChannel::subscribeChannel(std::string channelId, SubscribeCenter* center)
    : id(std::move(channelId)),
      owner(center),
      popMonitor(NewMonitorSpeedNTimeRec()),
      pushMonitor(NewMonitorSpeedNTimeRec()) {}

void subscribeChannel::subscribe(const Key& subscribeid, SubscribeFunc cb) {
  // Subscribing again under the same id replaces the callback. The shared pointer lets a dispatch
  // that already holds the old one finish with it.
  listMap.Store(subscribeid, std::make_shared<const SubscribeFunc>(std::move(cb)));
}

bool subscribeChannel::unsubscribe(const Key& subscribeid) {
  if (!listMap.Contains(subscribeid)) return false;
  listMap.Erase(subscribeid);
  return true;
}

int subscribeChannel::Count() const { return SyncMapLength(listMap); }

Time subscribeChannel::LastDispTime() const {
  std::lock_guard lk(mu_);
  return lastdisp_t;
}

std::string subscribeChannel::LastDispStr() const {
  std::lock_guard lk(mu_);
  return lastdispstr;
}

void subscribeChannel::SetLastDisp(const Time& t, std::string text) {
  std::lock_guard lk(mu_);
  lastdisp_t = t;
  lastdispstr = std::move(text);
}

int subscribeChannel::dispatchData(const std::string& channelid, const Any& sender, const Any& data,
                                   const Any& tag, bool mode1) {
  // The owner is a plain pointer, so a channel pointer kept longer than the centre must not be
  // used to dispatch.
  const Clock& clock = owner->clock();
  bool stop = false;
  int n = 0;
  // Mode 1 skips dispflag and the trace, so several threads may dispatch on this channel at once
  // and its callbacks must allow for that.
  if (mode1) {
    {
      std::lock_guard lk(mu_);
      lastdisp_t = Now(clock);
    }
    listMap.Range([&](const Key& subid, const std::shared_ptr<const SubscribeFunc>& cb) {
      // Only deliveries that report true are counted: inline that is the callback's own result,
      // posted it means the queue accepted it.
      if (owner->Deliver(*this, cb, sender, channelid, subid, data, tag, stop)) n++;
      return !stop;
    });
    return n;
  }

  int32_t idle = 0;
  // A second dispatch does not wait; it returns -1. That includes a callback that dispatches
  // inline on its own channel, which would otherwise wait for itself.
  if (!dispflag.compare_exchange_strong(idle, 1)) {
    std::lock_guard lk(mu_);
    // lastdisp_t is set as a dispatch begins, so the warning appears when the running one has
    // taken over 10 seconds; shorter overlaps are turned away silently.
    if (Now(clock).Sub(lastdisp_t) > 10 * Second) {
      WriteStderr(Sprintf("[%s][警告]通道[%s]逻辑执行堵塞, lastdispinfo:%s\r\n", NowString(clock), channelid,
                          lastdispstr));
    }
    return -1;
  }
  // Clears the flag on every way out, exceptions from callbacks included; otherwise the channel
  // would refuse all later dispatches. It is set up after the exchange succeeds, so a refused
  // caller cannot clear another's flag.
  struct Done {
    std::atomic<int32_t>& flag;
    ~Done() { flag.store(0); }
  } done{dispflag};

  // Replaces the previous trace, so the text covers one dispatch and does not grow from one to the
  // next.
  SetLastDisp(Now(clock), Sprintf("[%s] goid:%d, channelid:%s\r\n", NowString(clock), GetCurrentGoRoutineID(),
                                  CutIfMore(channelid, 10)));
  listMap.Range([&](const Key& subid, const std::shared_ptr<const SubscribeFunc>& cb) {
    {
      std::lock_guard lk(mu_);
      // Written before the delivery, so during a stall the last line of the trace names the
      // subscriber being served. The lock ends before Deliver, leaving the callback free to read
      // the channel's status.
      lastdispstr += Sprintf("  ->[%s]key:%s\r\n", NowString(clock), CutIfMore(subid.String(), 10));
    }
    if (owner->Deliver(*this, cb, sender, channelid, subid, data, tag, stop)) n++;
    return !stop;
  });
  return n;
}

std::string subscribeChannel::StatusString() const {
  std::string out = "id:\t" + id + "\r\n";
  out += Sprintf("sub-n:\t%d\r\n", Count());
  out += "push:\t" + pushMonitor->SpeedIO() + "\r\n";
  out += "pop:\t" + popMonitor->SpeedIO() + "\r\n";
  out += Sprintf("fail:\t%d\r\n", fail_cnt.load());
  // The fields are read directly under this one lock, because LastDispTime and LastDispStr take
  // mu_ themselves.
  std::lock_guard lk(mu_);
  out += Sprintf("lastdisp_t:\t%s\r\n", DateTimeString2(lastdisp_t));
  out += Sprintf("lastdisp_str:\t%s\r\n", lastdispstr);
  return out;
}

// ---- centre ----

SubscribeCenter::SubscribeCenter(Passkey)
    : Monitor_Exec(NewMonitorSpeedNTimeRec()),
      Monitor_Push(NewMonitorSpeedNTimeRec()),
      task(MultiGroupTask::NewMultiGroupTask()),
      clock_(&SystemClock::Instance()) {
  // Kept outside listMap, so allTopic does not show in the channel count, the id lists or
  // ChannelDetails.
  allTopic = newSubscribeChannel("allTopic");
  task->ConfigChannelMaxQueueSize(4096).ConfigMinWork(5).ConfigMaxWork(1024).ConfigGrowIfTaskPiled(5);
  task->free_channel_timeout_secs = 60.0;
  task->config_remove_flag = 1;
}

SubscribeCenter::~SubscribeCenter() {
  // Posted deliveries refer to the centre: let the workers drain them first.
  task->Stop();
}

std::shared_ptr<SubscribeCenter> SubscribeCenter::NewSubscribeCenter() {
  return std::make_shared<SubscribeCenter>(Passkey{});
}

std::shared_ptr<SubscribeCenter> SubscribeCenter::NewSubscribeCenterASync() {
  auto c = NewSubscribeCenter();
  c->ConfigASyncDispatch(true);
  // Posting is brief and runs no callback, so dispatches on one channel need not exclude each
  // other here.
  c->DispMode = 1;
  return c;
}

SubscribeChannelPtr SubscribeCenter::newSubscribeChannel(const std::string& id) {
  return std::make_shared<subscribeChannel>(id, this);
}

SubscribeCenter& SubscribeCenter::ConfigASyncDispatch(bool on) {
  // The flag changes first: when switching off, new dispatches already run inline by the time the
  // workers stop.
  asynExec = on;
  if (on) {
    task->Start();
  } else {
    task->Stop();
  }
  return *this;
}

SubscribeCenter& SubscribeCenter::ConfigASyncTaskMaxWorkNum(int32_t n) {
  task->ConfigMaxWork(n);
  return *this;
}

SubscribeCenter& SubscribeCenter::ConfigASyncTaskDefaultMaxQueue(int32_t n) {
  task->ConfigChannelMaxQueueSize(n);
  return *this;
}

int32_t SubscribeCenter::GetASyncTaskDefaultMaxQueue() const { return task->GetChannelMaxQueueSize(); }

SubscribeCenter& SubscribeCenter::ConfigDispMode(uint8_t mode) {
  DispMode = mode;
  return *this;
}

SubscribeCenter& SubscribeCenter::ConfigClock(Clock& c) {
  // Only the address is kept, so the clock must outlive its use by the centre.
  clock_ = &c;
  return *this;
}

void SubscribeCenter::SubscribeChannel(const std::string& channelid, const Key& subscribeid, SubscribeFunc cb) {
  // A channel comes into being with its first subscription; DispatchData only looks channels up
  // and creates none.
  auto ch = listMap.LoadOrStoreFunc(channelid, [&] { return newSubscribeChannel(channelid); }, nullptr).first;
  ch->subscribe(subscribeid, std::move(cb));
  if (OnSubChannel) OnSubChannel(channelid, ch->Count());
}

void SubscribeCenter::SubscribeAllChannel(const Key& subscribeid, SubscribeFunc cb) {
  allTopic->subscribe(subscribeid, std::move(cb));
  if (OnSubChannel) OnSubChannel("*", allTopic->Count());
}

bool SubscribeCenter::UnsubscribeChannel(const std::string& channelid, const Key& subscribeid) {
  auto ch = listMap.Load(channelid);
  if (!ch) return false;
  // Only the subscriber goes; the channel stays in listMap with its counters, even when it has no
  // subscribers left.
  if (!(*ch)->unsubscribe(subscribeid)) return false;
  if (OnUnSubChannel) OnUnSubChannel(channelid, (*ch)->Count());
  return true;
}

bool SubscribeCenter::UnSubscribeAllChannel(const Key& subscribeid) {
  if (!allTopic->unsubscribe(subscribeid)) return false;
  if (OnUnSubChannel) OnUnSubChannel("*", allTopic->Count());
  return true;
}

int SubscribeCenter::DispatchData(const std::string& channelid, const Any& sender, const Any& data,
                                  const Any& tag) {
  Monitor_Push->Delta(1);
  const bool mode1 = DispMode.load() == 1;
  // Subscribers of allTopic are served first and receive the real channelid. Each dispatchData has
  // its own stop, so one of them stopping the walk does not keep the data from the channel's
  // subscribers.
  int n = allTopic->dispatchData(channelid, sender, data, tag, mode1);
  if (auto ch = listMap.Load(channelid)) n += (*ch)->dispatchData(channelid, sender, data, tag, mode1);
  return n;
}

int SubscribeCenter::DispatchSimple(const std::string& channelid, const Any& data) {
  return DispatchData(channelid, Any(), data, Any());
}

bool SubscribeCenter::Deliver(subscribeChannel& ch, const std::shared_ptr<const SubscribeFunc>& cb,
                              const Any& sender, const std::string& channelid, const Key& subscribeid,
                              const Any& data, const Any& tag, bool& stop) {
  if (!asynExec.load()) {
    Monitor_Exec->Delta(1);
    // The filter runs after the count, so Monitor_Exec includes refused deliveries. A filter may
    // also set stop and so end the walk for the remaining subscribers.
    if (OnFilter && !OnFilter(sender, channelid, subscribeid, data, tag, stop)) return false;
    return (*cb)(sender, channelid, subscribeid, data, tag, stop);
  }

  auto rec = std::make_shared<async_rec>();
  rec->cb = cb;
  rec->sender = sender;
  rec->channelid = channelid;
  rec->subscribeid = subscribeid;
  rec->data = data;
  rec->tag = tag;
  rec->channel = ch.shared_from_this();
  // The group key is the subscriber id, not the channel, so one subscriber's deliveries from all
  // channels share a group. TaskGroupStatusString looks groups up by the same key.
  Error err = task->PostTaskArgs(
      subscribeid, [this](MultiGroupTaskRec& r) { execAsync(r); }, {Any(rec)});
  if (!err) {
    // Counted once the post has succeeded, so a quick worker may raise popMonitor first. Inline
    // deliveries touch neither counter.
    ch.pushMonitor->Delta(1);
    return true;
  }
  ch.fail_cnt.fetch_add(1);
  if (OnPushFail) {
    OnPushFail(sender, channelid, subscribeid, data, tag);
  } else {
    WriteStderr(Sprintf("[%s]压入订阅者[%s](channelid:%s, data:%v), 处理任务队列时异常:%s\n", NowString(clock()),
                        TrimUtf8Buf(subscribeid.String(), 80), channelid, DataText(data), err.Text()));
  }
  return false;
}

void SubscribeCenter::execAsync(MultiGroupTaskRec& r) {
  // The cast must name exactly the type Deliver stored, a shared_ptr to async_rec; anything else
  // gives null and the task is dropped.
  auto* p = r.Args.empty() ? nullptr : std::any_cast<std::shared_ptr<async_rec>>(&r.Args[0]);
  if (!p || !*p) return;
  const async_rec& rec = **p;
  // Local to this delivery: the dispatch has moved on, so setting stop here holds back no other
  // subscriber.
  bool stop = false;
  if (rec.channel) rec.channel->popMonitor->Delta(1);
  Monitor_Exec->Delta(1);
  if (OnFilter && !OnFilter(rec.sender, rec.channelid, rec.subscribeid, rec.data, rec.tag, stop)) return;
  (*rec.cb)(rec.sender, rec.channelid, rec.subscribeid, rec.data, rec.tag, stop);
}

std::vector<std::string> SubscribeCenter::GetChannelIDList() const {
  std::vector<std::string> out;
  listMap.Range([&](const std::string& id, const SubscribeChannelPtr&) {
    out.push_back(id);
    return true;
  });
  return out;
}

std::vector<std::string> SubscribeCenter::GetChannelIDListEx(Duration d) const {
  const Time now = Now(clock());
  std::vector<std::string> out;
  listMap.Range([&](const std::string& id, const SubscribeChannelPtr& ch) {
    Time t = ch->LastDispTime();
    // A zero time means no dispatch yet, so such channels are left out whatever d is. The limit is
    // exclusive: a dispatch exactly d ago no longer counts.
    if (!t.IsZero() && now.Sub(t) < d) out.push_back(id);
    return true;
  });
  return out;
}

std::vector<SubscribeChannelPtr> SubscribeCenter::ListChannelEx(const ChannelFilter& filter,
                                                                const ChannelLess& less) const {
  std::vector<SubscribeChannelPtr> out;
  out.reserve(static_cast<size_t>(ChannelCount()));
  listMap.Range([&](const std::string& id, const SubscribeChannelPtr& ch) {
    if (!filter || filter(id, ch)) out.push_back(ch);
    return true;
  });
  // Without less the order is that of the map; with it, channels that compare equal keep their map
  // order.
  if (less) std::stable_sort(out.begin(), out.end(), less);
  return out;
}

int SubscribeCenter::ChannelCount() const { return SyncMapLength(listMap); }

std::string SubscribeCenter::String() const {
  return Sprintf("SubscribeCenter-%p", static_cast<const void*>(this));
}

std::string SubscribeCenter::TaskGroupStatusString(const std::string& subscribeid) const {
  return task->GroupStatus(Key(subscribeid));
}

std::string SubscribeCenter::ChannelStatusString(const std::string& channelid) const {
  auto ch = listMap.Load(channelid);
  return ch ? (*ch)->StatusString() : std::string();
}

std::string SubscribeCenter::ChannelDetails(int n) const {
  // Order by one reading of the counters, which move meanwhile.
  struct Entry {
    SubscribeChannelPtr ch;
    bool hasSubs;
    int32_t fails;
    int64_t pushed;
  };
  std::vector<Entry> list;
  listMap.Range([&](const std::string&, const SubscribeChannelPtr& ch) {
    list.push_back({ch, ch->Count() > 0, ch->fail_cnt.load(), ch->pushMonitor->CurrN.load()});
    return true;
  });
  // Channels with subscribers come first, then those with more failures. Above 1024 failures on
  // both sides pushes decide: 1500 failures with 90 pushes precede 2000 with 10, while 1500
  // against 900 still goes by failures.
  std::stable_sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) {
    if (!(a.hasSubs && b.hasSubs)) return a.hasSubs && !b.hasSubs;
    if (a.fails > 1024 && b.fails > 1024) return a.pushed > b.pushed;
    return a.fails > b.fails;
  });
  std::string out;
  for (size_t i = 0; i < list.size(); i++) {
    // The first channel is printed whatever n is, so 0 or a negative n acts as 1.
    if (i > 0 && static_cast<int>(i) >= n) break;
    out += list[i].ch->StatusString();
    out += "\r\n";
  }
  return out;
}

std::string SubscribeCenter::StatusString() const {
  // Mode 1 leaves dispflag alone, so a list of busy channels would tell nothing there; the task
  // group's status is given instead.
  if (DispMode.load() != 0) return "task status:\r\n" + task->StatusString();
  std::string out = Sprintf("channel num:%d\r\n", ChannelCount());
  out += "阻塞的分发通道:\r\n";
  listMap.Range([&](const std::string&, const SubscribeChannelPtr& ch) {
    // The flag marks any dispatch in progress, however short, so a listed channel may simply be at
    // work.
    if (ch->dispflag.load() == 1) out += ch->LastDispStr() + "\r\n";
    return true;
  });
  return out;
}

}  // namespace utils
