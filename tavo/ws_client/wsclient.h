// WsClient: one reconnecting WebSocket connection to one address. Start runs
// the receive loop on the caller's task: it dials, hands every data frame to
// OnRecv, dials again at once after a drop and after redialDelay when a dial
// failed or a message was over the frame limit, until Stop. After the peer's
// close frame, its breach of the protocol (a handshake answer naming an
// extension not offered among them) or a drop before the connection's
// first message (not asked for by RequestDisconnect) the redial waits: closeRedialFirst,
// doubled at each such end in a row up to redialDelay, each wait taken at
// random between its half and its whole so that many clients do not come
// back together; a connection that stayed up goodConnection and received a
// message starts the waits afresh. These waits, and the silence, are
// measured on the client's clock (SetClock). Frames are written by tasks
// of the client's own lane on DefaultWorkers (one at a time, in posting
// order); a ping every
// pingInterval and a silence check every silenceCheckInterval run from the
// default timing wheel. WsConnEx is one open connection, never reused.
// A message over the frame limit (MaxFrameSize) ends the connection with a
// warning (at most one per client per minute), and the client dials again
// after redialDelay: the peer would send it again at once.
//
// Stop ends the receive loop and returns when it has ended: it cuts short
// a dial under way and the wait before a redial, and sends a close frame on
// the open connection, waiting for the peer's answer before the socket is
// closed: until the peer is silent for closeWait (a backlog read whole,
// however long it takes, and however far the reader falls behind), at most
// IWsConn::kCloseReadMost. Data
// frames arriving until the answer were sent before the peer saw the
// close: they are handed on to OnRecv as usual (by the loop's task, before
// Stop returns).
// RequestShutdown asks the same of a Shutdown without waiting, so that
// several clients close at once (then WaitFor). Called from the loop's own callbacks it only asks
// (the loop ends when the callback returns). A callback that blocks holds
// Stop up. Write tasks queued before Stop may still run on the lane.
//
// Thread rule: set the callbacks, LogType, the monitors, the timings, the
// clock and the frame limit before Start; they are read without a lock afterwards.
// Every other operation may be called from any task. The receive loop,
// OnRecv, OnConnect, OnConnectErr and OnDis run on the task that called
// Start; OnSent and OnSendErr on the client's lane. Make clients with
// NewWsClient (held by shared_ptr: queued writes and timer runs keep it
// alive).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "clock.h"
#include "error.h"
#include "logthrottle.h"
#include "speed_monitor.h"
#include "supervalue.h"
#include "timeutil.h"
#include "wsconn.h"

namespace PrjHttpWs {

// The periods of a client; tests shorten them.
struct WsClientTimings {
  utils::Duration redialDelay = std::chrono::seconds(10);
  utils::Duration pingInterval = std::chrono::seconds(20);
  utils::Duration silenceCheckInterval = std::chrono::seconds(30);
  utils::Duration silenceTimeout = std::chrono::seconds(30);
  utils::Duration dialTimeout = std::chrono::seconds(10);
  utils::Duration closeWait = std::chrono::seconds(1);  // at a stop, for the peer's next frame or its close
  // The first wait before a redial after the peer's close or breach.
  utils::Duration closeRedialFirst = std::chrono::seconds(1);
  utils::Duration goodConnection = std::chrono::seconds(10);
};

class WsConnEx {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  // Times come from clock (nullptr: the system's), which must outlive the
  // connection.
  explicit WsConnEx(std::shared_ptr<IWsConn> conn, const utils::Clock* clock = nullptr);

  // Blocks until the next data frame; every frame that arrives counts as
  // activity (lastRecvT).
  std::tuple<uint8_t, std::string, utils::Error> ReceiveMessage();
  // "发送失败,多线程重入!" when another write is under way on this connection.
  utils::Error SendWsMessage(uint8_t type, std::string_view data);
  utils::Error SendPingMessage() { return SendWsMessage(PingMessage, {}); }
  // True when more than d has passed since the last frame (strictly).
  bool CheckTimeOut(utils::Duration d) const { return CheckTimeOutAt(d, clock_->Mono()); }
  bool CheckTimeOutAt(utils::Duration d, SteadyTime now) const;
  SteadyTime LastRecvT() const;
  void Close();
  // See IWsConn::EndedByPeer.
  bool EndedByPeer() const { return conn_ && conn_->EndedByPeer(); }
  // Close frame first; see IWsConn::CloseGracefully.
  void CloseGracefully(utils::Duration wait);
  std::string RemoteAddr() const { return conn_ ? conn_->RemoteAddr() : std::string(); }

 private:
  std::atomic<uint32_t> sendingflag_{0};
  std::shared_ptr<IWsConn> conn_;
  const utils::Clock* clock_;
  // Shared with the connection's activity callback, which may outlive this.
  std::shared_ptr<std::atomic<SteadyTime::rep>> lastRecvT_;
};
using WsConnExPtr = std::shared_ptr<WsConnEx>;

class WsClient : public std::enable_shared_from_this<WsClient> {
 public:
  using Ptr = std::shared_ptr<WsClient>;

  // Use NewWsClient.
  WsClient(std::string address, std::string origin);

  void Start();
  void Stop();
  // Stop for good: every later Start returns at once, so a Start posted
  // before and run after it cannot bring the client back.
  void Shutdown();
  // Shutdown without waiting for the receive loop to end.
  void RequestShutdown();
  // True as soon as no receive loop runs; false when d passes first.
  bool WaitFor(utils::Duration d);
  void CheckStartPingTask();
  // Queues one frame on the lane; "尚未建立连接..." without a connection.
  utils::Error SendMsg(uint8_t type, std::string data);
  void RequestDisconnect(std::string_view reason);
  // New address and origin (empty origin: derived from the address); a
  // change forces a new dial. True when something changed.
  bool ConfigWsReqUrl(const std::string& address, const std::string& origin);
  std::string GetWsReqUrl() const;
  std::string RemoteAddr() const;
  bool IsConnected() const { return connected_.load() == 1; }
  uint64_t ObjDNA() const { return objDNA_; }
  int64_t ConnNum() const { return conn_n_.load(); }
  bool Terminated() const { return terminated_.load() == 1; }
  // "[YYYY-MM-DD hh:mm:ss]reason" of the latest connection; "" before any.
  std::string Dismsg() const;
  // The current connection, or nullptr.
  WsConnExPtr CurrentConn() const;
  // The latest wait chosen before a redial after the peer's close or
  // breach; zero before any.
  utils::Duration LastRedialWait() const { return utils::Duration(lastRedialWait_.load()); }

  void SetTimings(const WsClientTimings& t) { timings_ = t; }
  // The clock of the redial waits and of the silence (default: the
  // system's); it must outlive the client. Tests drive it.
  void SetClock(utils::Clock* clock) { clock_ = clock; }
  // The largest message accepted (0: the process-wide WsMaxFrameSize).
  void SetMaxFrameSize(uint64_t bytes) { maxFrameSize_ = bytes; }
  uint64_t MaxFrameSize() const;
  // PEM file of trusted authorities for "wss://" (default: the system's).
  void SetTlsCaFile(std::string path) { caFile_ = std::move(path); }

  std::string LogType;
  std::shared_ptr<utils::MonitorSpeedSizeRec> Monitor_SendSize, Monitor_RecvSize;
  std::function<void(WsClient&, uint8_t, const std::string&)> OnSent;
  std::function<void(WsClient&, uint8_t, const std::string&, const utils::Error&)> OnSendErr;
  std::function<void(WsClient&, uint8_t, std::string)> OnRecv;
  std::function<void(WsClient&)> OnDis;
  std::function<void(WsClient&)> OnConnect;
  std::function<void(WsClient&, const utils::Error&)> OnConnectErr;

 private:
  bool checkConnect();
  // Stop's request: the loop ends soon after; false when called from the
  // loop itself.
  bool requestStop();
  void onClose();
  void pingRun();
  void silenceRun();
  void setStartFlagZero();
  // On the loop's task: one data frame to OnRecv.
  void deliver(uint8_t type, std::string data);
  // On the loop's task: waits d unless Stop comes first.
  void waitBeforeRedial(utils::Duration d);
  // On the loop's task: the next wait after the peer's close or breach
  // (recorded as LastRedialWait).
  utils::Duration nextBackoff();

  std::atomic<int32_t> startflag_{0};
  std::atomic<int32_t> pingktaskflag_{0};
  std::atomic<int32_t> closeflag_{0};
  const uint64_t objDNA_;
  std::atomic<int32_t> connected_{0};
  std::atomic<int32_t> terminated_{0};
  std::atomic<int64_t> conn_n_{0};
  WsClientTimings timings_;
  utils::Clock* clock_ = &utils::SystemClock::Instance();
  std::string caFile_;
  uint64_t maxFrameSize_ = 0;
  std::atomic<std::thread::id> loopThread_{};
  bool shutdown_ = false;  // under startMu_
  utils::LogThrottle frameLog_{60 * utils::Second};
  // The loop's own: ends by the peer in a row, the jitter's source, and
  // whether the last dial failed on the peer's breach.
  int backoffStep_ = 0;
  std::minstd_rand jitter_;
  bool dialBreach_ = false;
  std::atomic<int64_t> lastRedialWait_{0};  // ns

  mutable std::mutex mu_;  // guards the fields below
  std::string ws_req_url_;
  std::string origin_url_;
  std::string connected_remote_addr_;
  WsConnExPtr conn_;
  std::string dismsg_;
  std::shared_ptr<WsDialCancel> dialCancel_;  // of the running loop

  std::mutex startMu_;  // with startCv_: waits of WaitFor and Stop
  std::condition_variable startCv_;
};

WsClient::Ptr NewWsClient(std::string address, std::string origin);

// The frame limit of every client that sets none of its own (default
// kDefaultWsMaxFrameSize); read at each dial.
void SetWsMaxFrameSize(uint64_t bytes);
uint64_t WsMaxFrameSize();
// The setting "ws-max-frame-size" (bytes) of the application configuration,
// read as numeric_setting.h reads: the default when absent or not a
// positive whole number, else within the floor and the ceiling below (a
// smaller limit would close the connection on ordinary messages).
inline constexpr const char* kWsMaxFrameSizeKey = "ws-max-frame-size";
inline constexpr uint64_t kWsMinFrameSizeSetting = uint64_t(64) << 10;
inline constexpr uint64_t kWsMaxFrameSizeSettingCeiling = uint64_t(64) << 20;
uint64_t WsMaxFrameSizeSetting(const wrapper::SuperValue& conf);

// "ws://h:p/x" → "http://h:p", "wss://h/x" → "https://h", other text →
// "http://" + the text up to its first "/".
std::string OriginFromAddress(std::string_view address);

}  // namespace PrjHttpWs
