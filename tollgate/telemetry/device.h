// The in-memory records of one station: GnssDevice (identity, latest
// telemetry, the power-source model and the position) and GnssDeviceWarning
// (the signs of the alarm history), plus the hand-shake records devicever and
// devidestrategy, whose per-report copy (realtimedata) lives here too; and
// the other registry records (registry.h): traffic, session, analyser
// and caster records and the working records of the statistics.
//
// Power-source model of GnssDevice: accepted input voltages (7 < v < 13) go
// through a median of the last 5, the medians are averaged in blocks of 10,
// and the change between the two newest block means drives the trend verdict
// (a fall of more than 0.04 V within a falling run: battery; a rise of more
// than 0.1 V within a rising run: external). checkIsBattery turns the trend,
// or the latest charge text, into batteryflag.
//
// Thread rule: each record has one mutex. The methods take it themselves
// for their whole step and are safe from any thread. Code that reads or
// writes several fields as one step (handlers, loads, jobs) holds Lock()
// and uses the ...Locked forms meanwhile; the fields are public for that
// purpose only. UpdatePosi never holds the lock while it publishes. The
// filters inside GnssDevice are unlocked and only touched under the lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "clock.h"
#include "error.h"
#include "table_names.h"
#include "queuemax.h"
#include "signal_filter.h"
#include "supervalue.h"
#include "timeutil.h"

namespace PrjHttpWs {
class WsHttpClt;
}

namespace tollgate {

// Result codes of UpdateVoltageStatus.
inline constexpr int VoltageUnchanged = 0;
inline constexpr int VoltageOutOfRange = 1;
inline constexpr int PowerSourceChanged = 2;

// Where positions are published. Production publishes through
// wsPublishClient(); tests capture.
class TopicPublisher {
 public:
  virtual ~TopicPublisher() = default;
  virtual utils::Error PublishMessage(std::string_view topic, const wrapper::SuperValue& v) = 0;
};

// Publishes through one WsHttpClt (not owned; it must outlive this).
class WsTopicPublisher final : public TopicPublisher {
 public:
  explicit WsTopicPublisher(PrjHttpWs::WsHttpClt& clt) : clt_(clt) {}
  utils::Error PublishMessage(std::string_view topic, const wrapper::SuperValue& v) override;

 private:
  PrjHttpWs::WsHttpClt& clt_;
};

// The publisher over wsPublishClient().
TopicPublisher& DefaultTopicPublisher();

class GnssDevice {
 public:
  // Creation values: uuid = key, firstload 1, batteryflag -1, a median of 5,
  // blocks of 10, a judge queue of 6. clock gives "now"; it must outlive
  // the record.
  explicit GnssDevice(std::string key, const utils::Clock& clock = utils::SystemClock::Instance());
  GnssDevice(const GnssDevice&) = delete;
  GnssDevice& operator=(const GnssDevice&) = delete;

  [[nodiscard]] std::unique_lock<std::mutex> Lock() const { return std::unique_lock<std::mutex>(mu_); }

  // One status report's voltages and charge text; a result code.
  int UpdateVoltageStatus(const wrapper::SuperValue& msg);
  // Whether the station runs on battery.
  bool IsBattery() const;
  bool IsBatteryLocked() const;
  bool IsTestDevice() const;
  bool IsTestDeviceLocked() const { return devicetype == DeviceTest; }
  // Takes the reported position and publishes it at most once per 60 s
  // (only with a mount point); always 0.
  int UpdatePosi(const wrapper::SuperValue& msg);
  int UpdatePosi(const wrapper::SuperValue& msg, TopicPublisher& pub);
  // Per-report copy of temperature, receive time, satellites and write delay.
  void realtimedata(const wrapper::SuperValue& msg);
  // The clock the record was made with.
  const utils::Clock& Clock() const { return clock_; }

  std::string uuid;
  std::string id;
  std::string code;
  std::string mountpoint;
  std::string project;
  std::string netprovider;
  std::string belong;
  int devicetype = 0;
  int status = 0;
  std::string deviceVer;
  std::string ccid;
  std::string cops;
  int loadflag = 0;
  utils::Time reloadT;
  // A single-record reload of this record is posted and has not ended.
  std::atomic<bool> reloadInFlight{false};
  int firstload = 1;
  utils::Time time;
  double temperV = 0;
  int gnsssat = 0;
  float rawwritedelay = 0;
  int status_cnt = 0;
  double inputRawV = 0;
  double batteryRawV = 0;
  double inputV = 0;
  double batteryV = 0;
  double inputFilterV = 0;
  std::string chargeRaw;
  utils::Time charge_t;
  int batteryflag = -1;
  int batteryflag_Cnt = 0;
  utils::FilterMiddle input_v_filter_m{5};
  utils::ListAvg input_v_avg_lst{10};
  utils::QueueMax<double> input_v_judge;
  uint8_t input_v_isbattery = 0;
  int input_v_down_cnt = 0;
  int input_v_flat_cnt = 0;
  int input_v_raise_cnt = 0;
  double input_v_down_start = 0;
  double input_v_up_start = 0;
  double posi_lng = 0;
  double posi_lat = 0;
  double posi_h = 0;
  utils::Time posi_report_t;
  bool lastTemperaturesign = false;
  bool rawsign = false;
  bool gnsssatsign = false;
  bool voltagesign = false;
  std::string temptrue_starttime;
  std::string sdunusual_starttime;
  std::string gnssatunusual_starttime;
  std::string battery_starttime;

 private:
  void inputStep(std::string_view text, int& result);
  void batteryStep(std::string_view text, int& result);
  void checkIsBattery();

  mutable std::mutex mu_;
  const utils::Clock& clock_;
};

class GnssDeviceWarning {
 public:
  explicit GnssDeviceWarning(std::string key, const utils::Clock& clock = utils::SystemClock::Instance());
  GnssDeviceWarning(const GnssDeviceWarning&) = delete;
  GnssDeviceWarning& operator=(const GnssDeviceWarning&) = delete;

  [[nodiscard]] std::unique_lock<std::mutex> Lock() const { return std::unique_lock<std::mutex>(mu_); }
  void realtimedata(const wrapper::SuperValue& msg);

  std::string uuid;
  std::string id;
  std::string code;
  std::string mountpoint;
  std::string project;
  int devicetype = 0;
  int status = 0;
  int loadflag = 0;
  utils::Time reloadT;
  // A single-record reload of this record is posted and has not ended.
  std::atomic<bool> reloadInFlight{false};
  int firstload = 1;
  int batteryflag = -1;
  double temperV = 0;
  utils::Time time;
  int gnsssat = 0;
  float rawwritedelay = 0;
  bool voltagesign = false;
  bool lastTemperaturesign = false;
  bool gnsssatsign = false;
  bool memsign = false;
  bool monitorallsign = false;
  bool rawsign = false;
  bool monitorfreesign = false;

 private:
  mutable std::mutex mu_;
  const utils::Clock& clock_;
};

// The version hand-shake record of one station.
class devicever {
 public:
  explicit devicever(std::string key) : id(std::move(key)) {}
  devicever(const devicever&) = delete;
  devicever& operator=(const devicever&) = delete;

  [[nodiscard]] std::unique_lock<std::mutex> Lock() const { return std::unique_lock<std::mutex>(mu_); }
  // rawwritedelay and tempver ("build-time") of one status report.
  void realtimedata(const wrapper::SuperValue& msg);

  std::string id;
  int loadflag = 0;
  utils::Time reloadT;
  // A single-record reload of this record is posted and has not ended.
  std::atomic<bool> reloadInFlight{false};
  std::string beforever;
  utils::Time signtime;
  int aftersign = 0;
  utils::Time aftertime;
  std::string randnum;
  int status = 0;
  int num = 0;
  std::string tempver;
  float rawwritedelay = 0;

 private:
  mutable std::mutex mu_;
};

// The strategy hand-shake record of one station.
class devidestrategy {
 public:
  explicit devidestrategy(std::string key) : id(std::move(key)) {}
  devidestrategy(const devidestrategy&) = delete;
  devidestrategy& operator=(const devidestrategy&) = delete;

  [[nodiscard]] std::unique_lock<std::mutex> Lock() const { return std::unique_lock<std::mutex>(mu_); }
  // rawwritedelay of one status report.
  void realtimedata(const wrapper::SuperValue& msg);

  std::string id;
  int loadflag = 0;
  utils::Time reloadT;
  // A single-record reload of this record is posted and has not ended.
  std::atomic<bool> reloadInFlight{false};
  int sign = 0;
  utils::Time signtime;
  std::string randnum;
  int status = 0;
  int num = 0;
  float rawwritedelay = 0;

 private:
  mutable std::mutex mu_;
};

// The traffic record of one station. The traffic statistics read only its
// status table; their sums and reset lists live in the run
// (TrafficCounterSum), one station at a time, not in every record.
class devicestatus {
 public:
  explicit devicestatus(std::string key) : id(std::move(key)) {}
  devicestatus(const devicestatus&) = delete;
  devicestatus& operator=(const devicestatus&) = delete;

  [[nodiscard]] std::unique_lock<std::mutex> Lock() const { return std::unique_lock<std::mutex>(mu_); }

  std::string id;
  // The station's status table of the month.
  std::string table;
  int loadflag = 0;
  utils::Time reloadT;
  // A single-record reload of this record is posted and has not ended.
  std::atomic<bool> reloadInFlight{false};

 private:
  mutable std::mutex mu_;
};

// Whether a mount point has its row among the current sessions.
class Mpsession {
 public:
  explicit Mpsession(std::string key) : id(std::move(key)) {}
  Mpsession(const Mpsession&) = delete;
  Mpsession& operator=(const Mpsession&) = delete;

  [[nodiscard]] std::unique_lock<std::mutex> Lock() const { return std::unique_lock<std::mutex>(mu_); }

  std::string id;
  int loadflag = 0;
  utils::Time reloadT;
  // A single-record reload of this record is posted and has not ended.
  std::atomic<bool> reloadInFlight{false};

 private:
  mutable std::mutex mu_;
};

// The analyser record of one mount point of "JO" stations.
class Jodevice {
 public:
  explicit Jodevice(std::string key) : Map(std::move(key)) {}
  Jodevice(const Jodevice&) = delete;
  Jodevice& operator=(const Jodevice&) = delete;

  [[nodiscard]] std::unique_lock<std::mutex> Lock() const { return std::unique_lock<std::mutex>(mu_); }

  std::string Map;
  int Status = 0;
  utils::Time skytime;
  utils::Time snrtime;
  int loadflag = 0;
  utils::Time reloadT;
  // A single-record reload of this record is posted and has not ended.
  std::atomic<bool> reloadInFlight{false};

 private:
  mutable std::mutex mu_;
};

// The status record of one caster.
class CasterID {
 public:
  explicit CasterID(std::string key) : id(std::move(key)) {}
  CasterID(const CasterID&) = delete;
  CasterID& operator=(const CasterID&) = delete;

  [[nodiscard]] std::unique_lock<std::mutex> Lock() const { return std::unique_lock<std::mutex>(mu_); }

  std::string id;
  // The stored status time as "YYYY-MM-DD hh:mm:ss +0800 CST"; "" before a
  // load found one.
  std::string time;
  int loadflag = 0;
  utils::Time reloadT;
  // A single-record reload of this record is posted and has not ended.
  std::atomic<bool> reloadInFlight{false};

 private:
  mutable std::mutex mu_;
};

// The site-failure working record of one station (filled in bulk).
class devicemsg {
 public:
  explicit devicemsg(std::string key) : ftid(std::move(key)) {}
  devicemsg(const devicemsg&) = delete;
  devicemsg& operator=(const devicemsg&) = delete;

  [[nodiscard]] std::unique_lock<std::mutex> Lock() const { return std::unique_lock<std::mutex>(mu_); }

  std::string fcode;
  std::string ftid;
  std::string fnetprovider;
  std::string fname;
  std::string table;
  int loadflag = 0;
  int offlinenum = 0;
  int offlineduration = 0;
  int batterynum = 0;
  int batteryduration = 0;
  int gnsssatnum = 0;
  int gnsssatduration = 0;
  int maxtime = 0;
  utils::Time batterytimefrist;
  utils::Time batterytimelast;
  utils::Time gnsssattimefrist;
  utils::Time gnsssattimelast;
  utils::Time fronttime;
  utils::Time nexttime;

 private:
  mutable std::mutex mu_;
};

// A site record of one station (filled in bulk).
class devicesite {
 public:
  explicit devicesite(std::string key) : ftid(std::move(key)) {}
  devicesite(const devicesite&) = delete;
  devicesite& operator=(const devicesite&) = delete;

  [[nodiscard]] std::unique_lock<std::mutex> Lock() const { return std::unique_lock<std::mutex>(mu_); }

  std::string fcode;
  std::string ftid;
  std::string fnetprovider;
  std::string fname;
  int loadflag = 0;

 private:
  mutable std::mutex mu_;
};

// The offline working record of one mount point (filled in bulk).
class mpmsg {
 public:
  explicit mpmsg(std::string key) : mpid(std::move(key)) {}
  mpmsg(const mpmsg&) = delete;
  mpmsg& operator=(const mpmsg&) = delete;

  [[nodiscard]] std::unique_lock<std::mutex> Lock() const { return std::unique_lock<std::mutex>(mu_); }

  std::string mpid;
  std::string region;
  int loadflag = 0;
  std::string table2;

 private:
  mutable std::mutex mu_;
};

// The table record of one caster (filled in bulk).
class casterid {
 public:
  explicit casterid(std::string key) : id(std::move(key)) {}
  casterid(const casterid&) = delete;
  casterid& operator=(const casterid&) = delete;

  [[nodiscard]] std::unique_lock<std::mutex> Lock() const { return std::unique_lock<std::mutex>(mu_); }

  std::string id;
  int loadflag = 0;

 private:
  mutable std::mutex mu_;
};

// The record factories handed to the registries: the key in the key field,
// everything else empty, zero or the zero time.
std::shared_ptr<GnssDevice> NewGnssDevice(const std::string& key);
std::shared_ptr<GnssDeviceWarning> NewGnssDeviceWarning(const std::string& key);
std::shared_ptr<devicestatus> Newdevicestatus(const std::string& key);
std::shared_ptr<devicever> Newdevicever(const std::string& key);
std::shared_ptr<devidestrategy> Newdevidestrategy(const std::string& key);
std::shared_ptr<Mpsession> NewMpsession(const std::string& key);
std::shared_ptr<Jodevice> NewJodevice(const std::string& key);
std::shared_ptr<CasterID> NewCasterID(const std::string& key);
std::shared_ptr<devicemsg> Newdevicemsg(const std::string& key);
std::shared_ptr<devicesite> Newdevicesite(const std::string& key);
std::shared_ptr<mpmsg> Newmpmsg(const std::string& key);
std::shared_ptr<casterid> Newcasterid(const std::string& key);

}  // namespace tollgate
