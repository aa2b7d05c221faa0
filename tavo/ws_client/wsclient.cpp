#include "wsclient.h"

#include <malloc.h>

#include <algorithm>

#include "configfile.h"
#include "default_timewheel.h"
#include "logger.h"
#include "multigrouptask.h"
#include "numeric_setting.h"
#include "objectdna.h"
#include "time_routines.h"

namespace PrjHttpWs {

namespace {

// Whole seconds go on the wheel's fixed grid; shorter periods (tests) repeat
// from now on.
void AddRepeating(const std::string& id, utils::Duration interval, std::function<bool()> run) {
  if (interval.Nanoseconds() % 1000000000 == 0) {
    utils::AddTaskFxiedInterval(id, interval, std::move(run));
  } else {
    utils::AddTaskAfterInterval(id, interval, interval, std::move(run));
  }
}

// A message this large gives its memory back to the system soon after.
constexpr size_t kTrimAfterFrame = size_t(256) << 10;

// Returns free heap pages to the system a second from now (by then the
// holders of a large frame, a lane's task as well, have mostly let it go):
// one trim pending at a time for the whole process. Without it the heap
// keeps the high-water mark of the largest frames for the rest of the run.
void TrimHeapSoon() {
  static std::atomic<bool> pending{false};
  if (pending.exchange(true)) return;
  utils::AfterExecute("WS_HEAP_TRIM", utils::Second, [] {
    pending.store(false);
    malloc_trim(0);
  });
}

}  // namespace

std::string OriginFromAddress(std::string_view address) {
  std::string scheme = "http://";
  std::string_view rest = address;
  if (address.starts_with("ws://")) {
    rest = address.substr(5);
  } else if (address.starts_with("wss://")) {
    rest = address.substr(6);
    scheme = "https://";
  }
  return scheme + std::string(rest.substr(0, rest.find('/')));
}

// ---- WsConnEx ----

WsConnEx::WsConnEx(std::shared_ptr<IWsConn> conn, const utils::Clock* clock)
    : conn_(std::move(conn)),
      clock_(clock ? clock : &utils::SystemClock::Instance()),
      lastRecvT_(std::make_shared<std::atomic<SteadyTime::rep>>(clock_->Mono().time_since_epoch().count())) {}

std::tuple<uint8_t, std::string, utils::Error> WsConnEx::ReceiveMessage() {
  if (!conn_) return {0, std::string(), utils::Error("尚未建立连接")};
  return conn_->Read([t = lastRecvT_, clock = clock_] { t->store(clock->Mono().time_since_epoch().count()); });
}

WsConnEx::SteadyTime WsConnEx::LastRecvT() const { return SteadyTime(SteadyTime::duration(lastRecvT_->load())); }

utils::Error WsConnEx::SendWsMessage(uint8_t type, std::string_view data) {
  uint32_t expected = 0;
  if (!sendingflag_.compare_exchange_strong(expected, 1)) return utils::Error("发送失败,多线程重入!");
  struct Release {
    std::atomic<uint32_t>& f;
    ~Release() { f.store(0); }
  } release{sendingflag_};
  if (!conn_) return utils::Error("尚未建立连接");
  return conn_->Write(type, data);
}

bool WsConnEx::CheckTimeOutAt(utils::Duration d, SteadyTime now) const {
  return now - LastRecvT() > d.ToChrono();
}

void WsConnEx::Close() {
  if (conn_) conn_->Close();
}

void WsConnEx::CloseGracefully(utils::Duration wait) {
  if (conn_) conn_->CloseGracefully(wait);
}

// ---- WsClient ----

namespace {
std::atomic<uint64_t> defaultMaxFrameSize{kDefaultWsMaxFrameSize};
}  // namespace

void SetWsMaxFrameSize(uint64_t bytes) { defaultMaxFrameSize.store(bytes > 0 ? bytes : kDefaultWsMaxFrameSize); }

uint64_t WsMaxFrameSize() { return defaultMaxFrameSize.load(); }

uint64_t WsMaxFrameSizeSetting(const wrapper::SuperValue& conf) {
  return static_cast<uint64_t>(PrjConf::WholeSetting(
      conf, {kWsMaxFrameSizeKey, double(kDefaultWsMaxFrameSize), 1, double(kWsMinFrameSizeSetting),
             double(kWsMaxFrameSizeSettingCeiling)}));
}

uint64_t WsClient::MaxFrameSize() const { return maxFrameSize_ > 0 ? maxFrameSize_ : WsMaxFrameSize(); }

WsClient::WsClient(std::string address, std::string origin)
    : objDNA_(utils::NewObjectDNA64()),
      jitter_(static_cast<uint32_t>(std::random_device{}() ^ objDNA_)),
      ws_req_url_(std::move(address)),
      origin_url_(std::move(origin)) {}

WsClient::Ptr NewWsClient(std::string address, std::string origin) {
  return std::make_shared<WsClient>(std::move(address), std::move(origin));
}

std::string WsClient::GetWsReqUrl() const {
  std::lock_guard lk(mu_);
  return ws_req_url_;
}

std::string WsClient::RemoteAddr() const {
  std::lock_guard lk(mu_);
  return connected_remote_addr_;
}

std::string WsClient::Dismsg() const {
  std::lock_guard lk(mu_);
  return dismsg_;
}

WsConnExPtr WsClient::CurrentConn() const {
  std::lock_guard lk(mu_);
  return conn_;
}

void WsClient::setStartFlagZero() {
  {
    std::lock_guard lk(startMu_);
    startflag_.store(0);
  }
  startCv_.notify_all();
}

void WsClient::Start() {
  bool started;
  {
    // With Stop's test under one lock: a Stop is either before this start
    // (and returned) or seen by this loop.
    std::lock_guard lk(startMu_);
    if (shutdown_) return;
    int32_t expected = 0;
    started = startflag_.compare_exchange_strong(expected, 1);
    if (started) terminated_.store(0);
  }
  if (!started) {
    // One receive loop per client: the second call must not read the same
    // connection, so it returns after the warning.
    utils::GlobalLogger()->WarnTypef(LogType, "%s已经启动,不要重复开启",
                                     utils::LogText(PrjConf::MaskConnString(GetWsReqUrl())));
    return;
  }
  {
    std::lock_guard lk(mu_);
    dialCancel_ = std::make_shared<WsDialCancel>();
  }
  loopThread_.store(std::this_thread::get_id());
  struct End {
    WsClient& c;
    ~End() {
      c.loopThread_.store(std::thread::id());
      c.setStartFlagZero();
    }
  } end{*this};
  // Of the current connection: when it came up, and whether a message came.
  utils::Clock::MonoTime upSince{};
  bool gotData = false;
  while (terminated_.load() != 1) {
    const int64_t dialled = conn_n_.load();
    dialBreach_ = false;
    if (!checkConnect()) {
      if (dialBreach_) backoffStep_++;
      waitBeforeRedial(timings_.redialDelay);
      continue;
    }
    if (conn_n_.load() != dialled) {
      upSince = clock_->Mono();
      gotData = false;
    }
    // A Stop during the dial found no connection to close: closed below.
    if (terminated_.load() == 1) continue;
    WsConnExPtr c = CurrentConn();
    auto [type, data, err] = c->ReceiveMessage();
    if (err) {
      if (err == ErrFrameTooLarge()) {
        if (auto held = frameLog_.Allow("frame")) {
          utils::GlobalLogger()->WarnTypef(LogType, "%s收到超过大小限制(%d字节)的帧,断开重连%s",
                                           utils::LogText(PrjConf::MaskConnString(c->RemoteAddr())),
                                           MaxFrameSize(), utils::HeldBackSuffix(*held));
        }
      }
      const bool byPeer = c->EndedByPeer();
      // Not ended on our side (RequestDisconnect: a new address, silence,
      // a failed write) and before any message: a service that accepts and
      // drops at once is held back like one that closes.
      const bool unanswered = !gotData && closeflag_.load() == 0;
      RequestDisconnect(utils::Sprintf("接收出现异常:%s", err.Text()));
      onClose();
      if (gotData && clock_->Mono() - upSince >= timings_.goodConnection.ToChrono()) {
        backoffStep_ = 0;
      }
      if (err == ErrFrameTooLarge()) {
        waitBeforeRedial(timings_.redialDelay);
      } else if (byPeer || unanswered) {
        // A service that closes or sheds would otherwise be dialled again
        // at once by every client.
        waitBeforeRedial(nextBackoff());
      }
      continue;
    }
    gotData = true;
    deliver(type, std::move(data));
  }
  // Stopped with the connection open: its close handshake ends with a
  // failed read, within closeWait (then the socket is closed). The frames
  // arriving until then were sent before the peer saw our close: handed
  // on like any other.
  if (WsConnExPtr c = CurrentConn()) {
    c->CloseGracefully(timings_.closeWait);
    for (;;) {
      auto [type, data, err] = c->ReceiveMessage();
      if (err) break;
      deliver(type, std::move(data));
    }
  }
  onClose();
}

void WsClient::deliver(uint8_t type, std::string data) {
  const size_t size = data.size();
  if (Monitor_RecvSize) Monitor_RecvSize->Delta(static_cast<int64_t>(size));
  if (OnRecv) OnRecv(*this, type, std::move(data));
  if (size >= kTrimAfterFrame) TrimHeapSoon();
}

void WsClient::waitBeforeRedial(utils::Duration d) {
  // Cut short by Stop.
  clock_->SleepForOrUntil(d.ToChrono(), [this] { return terminated_.load() == 1; });
}

utils::Duration WsClient::nextBackoff() {
  const int64_t cap = std::max<int64_t>(timings_.redialDelay.Nanoseconds(), 0);
  int64_t wait = std::max<int64_t>(timings_.closeRedialFirst.Nanoseconds(), 1);
  for (int i = 0; i < backoffStep_ && wait < cap; i++) wait *= 2;
  wait = std::min(wait, cap);
  backoffStep_ = std::min(backoffStep_ + 1, 62);
  // Between half the wait and the whole of it.
  const int64_t half = wait / 2;
  wait = half + std::uniform_int_distribution<int64_t>(0, wait - half)(jitter_);
  lastRedialWait_.store(wait);
  return utils::Duration(wait);
}

bool WsClient::requestStop() {
  {
    std::lock_guard lk(startMu_);
    terminated_.store(1);
  }
  startCv_.notify_all();
  clock_->WakeSleepers();
  pingktaskflag_.store(0);
  std::shared_ptr<WsDialCancel> cancel;
  {
    std::lock_guard lk(mu_);
    cancel = dialCancel_;
  }
  if (cancel) cancel->Cancel();
  // The peer is told: a close frame, then the socket.
  WsConnExPtr c;
  {
    std::lock_guard lk(mu_);
    c = conn_;
    int32_t expected = 0;
    if (c && closeflag_.compare_exchange_strong(expected, 1)) {
      dismsg_ = utils::Sprintf("[%s]%s", utils::NowString(), "停止服务");
    }
  }
  if (c) c->CloseGracefully(timings_.closeWait);
  return loopThread_.load() != std::this_thread::get_id();
}

void WsClient::Stop() {
  if (!requestStop()) return;
  std::unique_lock lk(startMu_);
  startCv_.wait(lk, [this] { return startflag_.load() == 0; });
}

void WsClient::Shutdown() {
  {
    std::lock_guard lk(startMu_);
    shutdown_ = true;
  }
  Stop();
}

void WsClient::RequestShutdown() {
  {
    std::lock_guard lk(startMu_);
    shutdown_ = true;
  }
  (void)requestStop();
}

bool WsClient::WaitFor(utils::Duration d) {
  std::unique_lock lk(startMu_);
  return startCv_.wait_for(lk, d.ToChrono(), [this] { return startflag_.load() == 0; });
}

bool WsClient::checkConnect() {
  std::string url, origin;
  {
    std::lock_guard lk(mu_);
    if (conn_) return true;
    url = ws_req_url_;
    origin = origin_url_;
  }
  if (url.empty()) {
    {
      std::lock_guard lk(mu_);
      connected_remote_addr_.clear();
    }
    if (OnConnectErr) {
      OnConnectErr(*this, utils::Error("缺少连接参数requrl"));
    } else {
      utils::GlobalLogger()->DebugTypef(LogType, "缺少连接参数requrl");
    }
    return false;
  }
  WsDialOptions opts;
  opts.timeout = timings_.dialTimeout;
  opts.caFile = caFile_;
  opts.maxFrameSize = MaxFrameSize();
  {
    std::lock_guard lk(mu_);
    opts.cancel = dialCancel_;
  }
  auto [conn, err] = DialWs(url, origin, opts);
  dialBreach_ = err == ErrUnofferedExtension();
  if (err) {
    {
      std::lock_guard lk(mu_);
      connected_remote_addr_.clear();
    }
    // A dial cut short by Stop is no failure to report.
    if (terminated_.load() == 1) return false;
    if (OnConnectErr) {
      OnConnectErr(*this, err);
    } else {
      utils::GlobalLogger()->DebugTypef(LogType, "连接服务器(%s)异常:%s", utils::LogText(PrjConf::MaskConnString(url)),
                                        utils::LogText(err.Text()));
    }
    return false;
  }
  auto ex = std::make_shared<WsConnEx>(std::move(conn), clock_);
  bool stale;
  {
    std::lock_guard lk(mu_);
    conn_ = ex;
    connected_remote_addr_ = ex->RemoteAddr();
    // ConfigWsReqUrl during the dial found no connection to close.
    stale = url != ws_req_url_ || origin != origin_url_;
  }
  if (OnConnect) OnConnect(*this);
  conn_n_.fetch_add(1);
  closeflag_.store(0);
  connected_.store(1);
  if (stale) RequestDisconnect("连接参数改变");
  return true;
}

void WsClient::RequestDisconnect(std::string_view reason) {
  WsConnExPtr c;
  {
    std::lock_guard lk(mu_);
    if (!conn_) return;
    c = conn_;
    int32_t expected = 0;
    if (closeflag_.compare_exchange_strong(expected, 1)) {
      dismsg_ = utils::Sprintf("[%s]%s", utils::NowString(), reason);
    }
  }
  c->Close();
}

void WsClient::onClose() {
  {
    std::lock_guard lk(mu_);
    if (!conn_ || connected_.load() == 0) return;
  }
  if (OnDis) OnDis(*this);
  std::lock_guard lk(mu_);
  connected_.store(0);
  conn_.reset();
}

utils::Error WsClient::SendMsg(uint8_t type, std::string data) {
  WsConnExPtr c = CurrentConn();
  if (!c) return utils::Error("尚未建立连接...");
  auto self = shared_from_this();
  utils::DefaultWorkers()->PostTaskFunc(
      utils::Key::Object(this, "WsClient"), [self, c, type, data = std::move(data)] {
        utils::Error err = c->SendWsMessage(type, data);
        if (err) {
          if (self->OnSendErr) self->OnSendErr(*self, type, data, err);
          self->RequestDisconnect(utils::Sprintf("发送数据出现异常:%s", err.Text()));
        }
        if (self->Monitor_SendSize) self->Monitor_SendSize->Delta(static_cast<int64_t>(data.size()));
        if (self->OnSent) self->OnSent(*self, type, data);
      });
  return utils::Error();
}

void WsClient::CheckStartPingTask() {
  int32_t expected = 0;
  if (!pingktaskflag_.compare_exchange_strong(expected, 1)) return;
  std::weak_ptr<WsClient> weak = weak_from_this();
  AddRepeating(utils::Sprintf("%d_WS_PING", objDNA_), timings_.pingInterval, [weak] {
    auto self = weak.lock();
    if (!self) return false;
    self->pingRun();
    return self->pingktaskflag_.load() == 1;
  });
  AddRepeating(utils::Sprintf("%d_WS_PONG", objDNA_), timings_.silenceCheckInterval, [weak] {
    auto self = weak.lock();
    if (!self) return false;
    self->silenceRun();
    return self->pingktaskflag_.load() == 1;
  });
}

void WsClient::pingRun() {
  if (connected_.load() != 1 || !CurrentConn()) return;
  auto self = shared_from_this();
  utils::DefaultWorkers()->PostTaskFunc(utils::Key::Object(this, "WsClient"), [self] {
    // A failed ping is left to the silence check.
    if (WsConnExPtr c = self->CurrentConn()) c->SendPingMessage();
  });
}

void WsClient::silenceRun() {
  WsConnExPtr c = CurrentConn();
  if (!c || connected_.load() != 1) return;
  if (c->CheckTimeOut(timings_.silenceTimeout)) RequestDisconnect("PONG超时断线");
}

bool WsClient::ConfigWsReqUrl(const std::string& address, const std::string& origin) {
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    if (address != ws_req_url_) {
      ws_req_url_ = address;
      changed = true;
    }
    std::string o = origin.empty() ? OriginFromAddress(address) : origin;
    if (o != origin_url_) {
      origin_url_ = o;
      changed = true;
    }
  }
  if (changed) RequestDisconnect("连接参数改变");
  return changed;
}

}  // namespace PrjHttpWs
