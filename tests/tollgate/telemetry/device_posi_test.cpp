/*
 * Exercises GnssDevice::UpdatePosi, which takes a position message, stores it and publishes it
 * through a TopicPublisher when a mount point is set and more than 60 seconds have passed since
 * the last attempt. A capturing publisher and a hand-advanced clock pin down the timing and the
 * exact frame text. One test sends through a websocket client to a relay, and the last runs three
 * threads on one record to check its locking.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "eventually.h"
#include "device.h"
#include "supervalue.h"
#include "wshttpclt.h"
#include "ws_relay.h"

namespace tollgate {
namespace {

using namespace std::chrono_literals;

// A parse error fails the test without stopping it; the empty object stands in so that a null
// result is not dereferenced.
wrapper::SuperValue Msg(const std::string& json) {
  auto [v, err] = wrapper::NewSVFromBuf(json);
  EXPECT_TRUE(err.ok()) << json;
  return v ? *v : wrapper::NewSVObject();
}

// Keeps "topic compact-json" of every publication; answers with fail.
class CapturePublisher final : public TopicPublisher {
 public:
  utils::Error PublishMessage(std::string_view topic, const wrapper::SuperValue& v) override {
    // The frame is recorded before fail is consulted, so Frames() counts attempts, including
    // refused ones.
    std::lock_guard lk(mu_);
    frames_.push_back(std::string(topic) + " " + v.AsJSONBytes(true));
    return fail ? utils::Error("尚未建立连接...") : utils::Error();
  }
  // Returns a copy, so a caller can walk the frames without the lock while other threads publish.
  std::vector<std::string> Frames() const {
    std::lock_guard lk(mu_);
    return frames_;
  }
  // Not covered by mu_; change it only while no other thread is publishing.
  bool fail = false;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> frames_;
};

// Mixes quoted and bare numbers on purpose: the frame below must show plain numbers for both
// forms, and "h" comes out as "height".
const char* kPos = R"({"lng":"113.25","lat":22.5,"h":"10.5"})";
const std::string kFrame =
    R"(/status/device/update {"uuid":"u1","id":"7","mp":"MP1","posi_lvl":1,"lng":113.25,"lat":22.5,"height":10.5})";

TEST(DevicePosiTest, PublishesOncePerSixtySecondsWithAMountPoint) {
  utils::ManualClock clock;
  CapturePublisher pub;
  GnssDevice d("u1", clock);
  d.id = "7";

  // No mount point: stored, never published.
  EXPECT_EQ(d.UpdatePosi(Msg(kPos), pub), 0);
  EXPECT_EQ(d.posi_lng, 113.25);
  EXPECT_EQ(d.posi_lat, 22.5);
  EXPECT_EQ(d.posi_h, 10.5);
  EXPECT_TRUE(pub.Frames().empty());
  // A zero time means no period is running, so the first update with a mount point publishes at
  // once.
  EXPECT_TRUE(d.posi_report_t.IsZero());

  d.mountpoint = "MP1";
  // No "lng", or an empty one: nothing changes.
  d.UpdatePosi(Msg(R"({"lat":1,"h":2})"), pub);
  d.UpdatePosi(Msg(R"({"lng":"","lat":1,"h":2})"), pub);
  // Still 22.5 and not 1: without a usable "lng" the whole message is dropped, its "lat" included.
  EXPECT_EQ(d.posi_lat, 22.5);
  EXPECT_TRUE(pub.Frames().empty());

  d.UpdatePosi(Msg(kPos), pub);
  ASSERT_EQ(pub.Frames().size(), 1u);
  EXPECT_EQ(pub.Frames()[0], kFrame);
  EXPECT_EQ(d.posi_report_t, utils::Now(clock));

  // 60 s exactly is not more than 60 s; the position is still taken.
  clock.Advance(60s);
  d.UpdatePosi(Msg(R"({"lng":"1.5"})"), pub);
  EXPECT_EQ(pub.Frames().size(), 1u);
  EXPECT_EQ(d.posi_lng, 1.5);
  // An absent "lat" overwrites the stored 22.5 with 0; it does not keep the old value.
  EXPECT_EQ(d.posi_lat, 0);
  // Now 60.001 s after the first frame. The update at 60 s must not have restarted the period, or
  // just 1 ms would have passed and no second frame would appear.
  clock.Advance(1ms);
  d.UpdatePosi(Msg(kPos), pub);
  ASSERT_EQ(pub.Frames().size(), 2u);
  EXPECT_EQ(pub.Frames()[1], kFrame);
}

TEST(DevicePosiTest, FailedSendStillRestartsThePeriod) {
  utils::ManualClock clock;
  CapturePublisher pub;
  pub.fail = true;
  GnssDevice d("u1", clock);
  d.id = "7";
  d.mountpoint = "MP1";
  d.UpdatePosi(Msg(kPos), pub);
  EXPECT_EQ(d.posi_report_t, utils::Now(clock));
  pub.fail = false;
  clock.Advance(30s);
  d.UpdatePosi(Msg(kPos), pub);
  // The one frame is the refused attempt; 30 s later the period it started still holds back the
  // next.
  EXPECT_EQ(pub.Frames().size(), 1u);
  // 30 s + 30.001 s = 60.001 s, just past the limit counted from the failed send.
  clock.Advance(30001ms);
  d.UpdatePosi(Msg(kPos), pub);
  EXPECT_EQ(pub.Frames().size(), 2u);
}

// Runs a client's receive loop on a thread until destroyed.
class ClientLoop {
 public:
  explicit ClientLoop(PrjHttpWs::WsHttpClt::Ptr c) : c_(std::move(c)), t_([this] { c_->Start(); }) {}
  // Stop must come before join, which otherwise waits for Start to return. A timeout in WaitFor is
  // recorded as a failure, but join still blocks after it.
  ~ClientLoop() {
    c_->Stop();
    EXPECT_TRUE(c_->WaitFor(utils::Duration::FromSeconds(10)));
    t_.join();
  }

 private:
  // Must stay declared before t_: members are initialised in this order, and the thread reads c_
  // as soon as it starts.
  PrjHttpWs::WsHttpClt::Ptr c_;
  std::thread t_;
};

TEST(DevicePosiTest, PositionFrameReachesTheRelay) {
  // Declared first so that it is destroyed last, after ClientLoop has stopped the client and
  // joined its thread.
  testsupport::WsRelay relay;
  auto clt = PrjHttpWs::NewWsHttpClt(relay.Url(), "");
  ClientLoop loop(clt);
  ASSERT_TRUE(testsupport::Eventually([&] { return clt->IsConnected(); }));

  WsTopicPublisher pub(*clt);
  GnssDevice d("u1");
  d.id = "7";
  d.mountpoint = "MP1";
  d.UpdatePosi(Msg(kPos), pub);
  ASSERT_TRUE(testsupport::Eventually([&] { return !relay.Frames().empty(); }));
  // On this path the topic travels as a trailing "__topic" member and the JSON is indented with
  // CRLF line ends, unlike the compact text CapturePublisher keeps.
  EXPECT_EQ(relay.Frames()[0],
            "{\r\n  \"uuid\":\"u1\",\r\n  \"id\":\"7\",\r\n  \"mp\":\"MP1\",\r\n  \"posi_lvl\":1,\r\n"
            "  \"lng\":113.25,\r\n  \"lat\":22.5,\r\n  \"height\":10.5,\r\n"
            "  \"__topic\":\"/status/device/update\"\r\n}");
}

// The lanes of one station at once: status reports, the one-second
// follow-up and the reload. Each reload writes id and mount point as one
// step, so every published frame must carry a matching pair.
TEST(DevicePosiTest, LanesKeepTheRecordConsistent) {
  utils::ManualClock clock;
  CapturePublisher pub;
  GnssDevice d("u1", clock);
  // The starting pair already follows the "MP" + id pattern, so a frame published before the first
  // reload passes the check too.
  d.id = "start";
  d.mountpoint = "MPstart";
  constexpr int kReports = 2000;

  std::thread status([&] {
    for (int i = 0; i < kReports; i++) {
      // Report 0 carries "chargeno" and the odd reports carry no charge text, so the stored text
      // holds and all 2000 reports count as battery.
      auto m = Msg(i % 2 ? R"({"lastInputvoltage":"12.5","lastBatteryvoltage":"12.1","lastTemperature":40})"
                         : R"({"lastInputvoltage":"12.3","lastBatteryvoltage":"12.1","lastCharge":"chargeno"})");
      d.UpdateVoltageStatus(m);
      d.realtimedata(m);
    }
  });
  std::thread followup([&] {
    auto m = Msg(kPos);
    for (int i = 0; i < kReports; i++) {
      // 61 s exceeds the period, so each UpdatePosi call publishes and the frame count must equal
      // kReports.
      clock.Advance(61s);
      d.UpdatePosi(m, pub);
      (void)d.IsBattery();
    }
  });
  std::thread reload([&] {
    for (int i = 0; i < kReports; i++) {
      // The fields are written directly, so the lock has to span the whole group; releasing it
      // between id and mountpoint would let a frame mix two reloads.
      auto lk = d.Lock();
      d.id = std::to_string(i);
      d.mountpoint = "MP" + std::to_string(i);
      d.loadflag = 1;
      d.reloadT = utils::Now(clock);
    }
  });
  status.join();
  followup.join();
  reload.join();

  // A lost update between threads would leave these counters below 2000.
  EXPECT_EQ(d.status_cnt, kReports);
  EXPECT_EQ(d.batteryflag, 1);
  EXPECT_EQ(d.batteryflag_Cnt, kReports);
  auto frames = pub.Frames();
  EXPECT_EQ(frames.size(), size_t(kReports));
  for (const auto& f : frames) {
    // The topic contains no space, so the first space separates it from the JSON.
    auto v = Msg(f.substr(f.find(' ') + 1));
    // The defaults differ on purpose: a frame lacking either member compares unequal instead of
    // passing.
    EXPECT_EQ("MP" + v.StringByName("id", "?"), v.StringByName("mp", "")) << f;
  }
}

}  // namespace
}  // namespace tollgate
