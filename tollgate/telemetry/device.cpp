/*
 * Turns station report messages into the fields of in-memory records and decides from voltages and
 * charge text whether a station runs on battery. A voltage report passes through inputStep,
 * batteryStep and checkIsBattery in that order, under one hold of the record's mutex, and
 * IsBattery reads the outcome. Positions take a separate path, which stores them and then
 * publishes outside the lock. Message members are read before the mutex is taken, so the lock
 * covers only the update of the record.
 */
#include "device.h"

#include <optional>
#include <utility>

#include "process.h"
#include "valconv.h"

namespace tollgate {
namespace {

// Inputs and batteries are accepted strictly inside (7, 13).
bool InAcceptedRange(double v) { return v > 7 && v < 13; }
// The power decision trusts raw values within [7, 14] only.
bool Plausible(double v) { return v >= 7 && v <= 14; }

// Case-sensitive, and a match anywhere in the text counts.
bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// The member's text when it is not empty.
std::optional<std::string> NonEmptyText(const wrapper::SuperValue& msg, std::string_view name) {
  // The callback writes to this local, so an absent or empty member leaves it without a value.
  std::optional<std::string> out;
  msg.CheckStrFunc(name, [&](const std::string& s) { out = s; });
  return out;
}

const utils::Duration kPosiPeriod = 60 * utils::Second;

}  // namespace

utils::Error WsTopicPublisher::PublishMessage(std::string_view topic, const wrapper::SuperValue& v) {
  return clt_.PublishMessage(topic, v);
}

TopicPublisher& DefaultTopicPublisher() {
  // Built on the first call and shared afterwards; C++ makes this initialisation safe when several
  // threads arrive together.
  static WsTopicPublisher pub(wsPublishClient());
  return pub;
}

GnssDevice::GnssDevice(std::string key, const utils::Clock& clock) : uuid(std::move(key)), clock_(clock) {
  // The other two filters get their sizes in the class; this queue gets its bound here.
  input_v_judge.ConfigMaxQueueSize(6);
}

int GnssDevice::UpdateVoltageStatus(const wrapper::SuperValue& msg) {
  std::optional<std::string> charge = NonEmptyText(msg, "lastCharge");
  std::optional<std::string> input = NonEmptyText(msg, "lastInputvoltage");
  std::optional<std::string> battery = NonEmptyText(msg, "lastBatteryvoltage");
  utils::Time now = charge ? utils::Now(clock_) : utils::Time();

  std::lock_guard lk(mu_);
  status_cnt++;
  int result = VoltageUnchanged;
  // Zero fails Plausible, so a report lacking either voltage leaves batteryflag and its count as
  // they were.
  inputRawV = 0;
  batteryRawV = 0;
  if (charge) {
    chargeRaw = std::move(*charge);
    charge_t = now;
  }
  if (input) inputStep(*input, result);
  // After the input step, so its out-of-range replaces a switch of the trend.
  if (battery) batteryStep(*battery, result);
  checkIsBattery();
  return result;
}

void GnssDevice::inputStep(std::string_view text, int& result) {
  // Text that is not a number becomes -1, which is out of range, and so never reaches the filters.
  double v = utils::StrToFloat64Def(text, -1);
  inputRawV = v;
  if (!InAcceptedRange(v)) {
    result = VoltageOutOfRange;
    return;
  }
  inputV = v;
  input_v_filter_m.Push(v);
  if (input_v_filter_m.Count() < 4) return;
  inputFilterV = input_v_filter_m.CurrentValue();
  // Only a push that returns 1 has completed a block; the other medians end here without a trend
  // step.
  if (input_v_avg_lst.Push(inputFilterV) != 1) return;
  input_v_judge.Push(input_v_avg_lst.CurrentVal());
  // A change needs two block means, and the dereferences below rely on this check.
  if (input_v_judge.Count() < 2) return;

  double b = *input_v_judge.FetchLast();
  double c = *input_v_judge.FetchPre();
  double d = b - c;
  if (d < 0) {
    // The run is measured from the mean before its first fall, so slow drops add up. With means
    // 12.00, 11.97 and 11.95, the first step gives -0.03 and changes nothing; the second gives
    // -0.05 against 12.00 and switches to battery.
    if (input_v_down_cnt == 0) input_v_down_start = c;
    input_v_down_cnt++;
    input_v_flat_cnt = 0;
    input_v_raise_cnt = 0;
    if (b - input_v_down_start < -0.04 && input_v_isbattery == 0) {
      input_v_isbattery = 1;
      result = PowerSourceChanged;
    }
  } else if (d == 0) {
    // The third flat step in a row ends a falling run; a rising run goes on.
    if (input_v_flat_cnt == 2) input_v_down_cnt = 0;
    input_v_flat_cnt++;
  } else {
    input_v_down_cnt = 0;
    input_v_flat_cnt = 0;
    if (input_v_raise_cnt == 0) input_v_up_start = c;
    input_v_raise_cnt++;
    // A rise has to be larger than the fall that switched to battery. From 11.90, a mean of 11.96
    // is not enough, while a following 12.03 is 0.13 up and switches back to external.
    if (b - input_v_up_start > 0.1 && input_v_isbattery == 1) {
      input_v_isbattery = 0;
      result = PowerSourceChanged;
    }
  }
}

void GnssDevice::batteryStep(std::string_view text, int& result) {
  double v = utils::StrToFloat64Def(text, 0);
  batteryRawV = v;
  if (InAcceptedRange(v)) {
    batteryV = v;
  } else {
    result = VoltageOutOfRange;
  }
}

void GnssDevice::checkIsBattery() {
  // Tests the raw values of this report, not the last accepted ones in inputV and batteryV.
  if (!Plausible(inputRawV) || !Plausible(batteryRawV)) return;
  // chargeRaw survives reports without a charge text, so an earlier "chargeyes" or "chargeno"
  // keeps overruling the voltage trend until another text replaces it.
  if (!chargeRaw.empty() && Contains(chargeRaw, "chargeyes")) {
    batteryflag = PowerExternal;
    batteryflag_Cnt = 0;
  } else if (!chargeRaw.empty() && Contains(chargeRaw, "chargeno")) {
    batteryflag = PowerBattery;
    // Counts judged reports in a row on battery; skipped reports neither add to it nor reset it.
    batteryflag_Cnt++;
  } else if (input_v_isbattery == 1) {
    batteryflag = PowerBattery;
    batteryflag_Cnt++;
  } else {
    batteryflag = PowerExternal;
    batteryflag_Cnt = 0;
  }
}

bool GnssDevice::IsBattery() const {
  std::lock_guard lk(mu_);
  return IsBatteryLocked();
}

bool GnssDevice::IsBatteryLocked() const {
  // The charge text is asked again ahead of batteryflag, because checkIsBattery may have skipped
  // the report that brought it.
  if (Contains(chargeRaw, "chargeyes")) return false;
  if (Contains(chargeRaw, "chargeno")) return true;
  return batteryflag == PowerBattery;
}

bool GnssDevice::IsTestDevice() const {
  std::lock_guard lk(mu_);
  return IsTestDeviceLocked();
}

int GnssDevice::UpdatePosi(const wrapper::SuperValue& msg) { return UpdatePosi(msg, DefaultTopicPublisher()); }

int GnssDevice::UpdatePosi(const wrapper::SuperValue& msg, TopicPublisher& pub) {
  // Without a longitude the stored position stays untouched; a missing latitude or height is
  // stored as 0.
  if (!NonEmptyText(msg, "lng")) return 0;
  double lng = msg.Float64ByName("lng", 0);
  double lat = msg.Float64ByName("lat", 0);
  double h = msg.Float64ByName("h", 0);
  utils::Time now = utils::Now(clock_);

  wrapper::SuperValue frame = wrapper::NewSVObject();
  {
    std::lock_guard lk(mu_);
    posi_lng = lng;
    posi_lat = lat;
    posi_h = h;
    if (mountpoint.empty()) return 0;
    // The first frame goes out at once, and one exactly 60 s after the last is still held back.
    // The stored position is updated either way.
    if (!posi_report_t.IsZero() && now.Sub(posi_report_t) <= kPosiPeriod) return 0;
    // The period restarts whether or not the frame gets out.
    posi_report_t = now;
    // Filled under the lock so that identity and position belong together; the publish then works
    // on this local frame.
    frame.SetKeyValues(std::string("uuid"), uuid, std::string("id"), id, std::string("mp"), mountpoint,
                       std::string("posi_lvl"), int64_t(1), std::string("lng"), posi_lng, std::string("lat"),
                       posi_lat, std::string("height"), posi_h);
  }
  pub.PublishMessage("/status/device/update", frame);
  return 0;
}

void GnssDevice::realtimedata(const wrapper::SuperValue& msg) {
  // An absent temperature is stored as MissingReading, whereas an absent satellite count becomes
  // 0, the same as a reported 0.
  double temp = msg.Float64ByName("lastTemperature", MissingReading);
  int sat = static_cast<int>(msg.IntByName("gnss-satn", 0));
  float delay = msg.Float32ByName("raw-write-delay", 0);
  utils::Time now = utils::Now(clock_);
  std::lock_guard lk(mu_);
  temperV = temp;
  time = now;
  gnsssat = sat;
  rawwritedelay = delay;
}

GnssDeviceWarning::GnssDeviceWarning(std::string key, const utils::Clock& clock)
    : uuid(std::move(key)), clock_(clock) {}

void GnssDeviceWarning::realtimedata(const wrapper::SuperValue& msg) {
  double temp = msg.Float64ByName("lastTemperature", MissingReading);
  int sat = static_cast<int>(msg.IntByName("gnss-satn", 0));
  float delay = msg.Float32ByName("raw-write-delay", 0);
  utils::Time now = utils::Now(clock_);
  std::lock_guard lk(mu_);
  temperV = temp;
  time = now;
  gnsssat = sat;
  rawwritedelay = delay;
}

void devicever::realtimedata(const wrapper::SuperValue& msg) {
  float delay = msg.Float32ByName("raw-write-delay", 0);
  // A report without a build time clears the stored tempver.
  std::string ver = msg.StringByName("build-time", "");
  std::lock_guard lk(mu_);
  rawwritedelay = delay;
  tempver = std::move(ver);
}

void devidestrategy::realtimedata(const wrapper::SuperValue& msg) {
  float delay = msg.Float32ByName("raw-write-delay", 0);
  std::lock_guard lk(mu_);
  rawwritedelay = delay;
}

std::shared_ptr<GnssDevice> NewGnssDevice(const std::string& key) { return std::make_shared<GnssDevice>(key); }

// Like GnssDevice, this record starts with firstload 1 and batteryflag -1 rather than zeros.
std::shared_ptr<GnssDeviceWarning> NewGnssDeviceWarning(const std::string& key) {
  return std::make_shared<GnssDeviceWarning>(key);
}

std::shared_ptr<devicestatus> Newdevicestatus(const std::string& key) { return std::make_shared<devicestatus>(key); }
std::shared_ptr<devicever> Newdevicever(const std::string& key) { return std::make_shared<devicever>(key); }
std::shared_ptr<devidestrategy> Newdevidestrategy(const std::string& key) {
  return std::make_shared<devidestrategy>(key);
}
std::shared_ptr<Mpsession> NewMpsession(const std::string& key) { return std::make_shared<Mpsession>(key); }
std::shared_ptr<Jodevice> NewJodevice(const std::string& key) { return std::make_shared<Jodevice>(key); }
std::shared_ptr<CasterID> NewCasterID(const std::string& key) { return std::make_shared<CasterID>(key); }
std::shared_ptr<devicemsg> Newdevicemsg(const std::string& key) { return std::make_shared<devicemsg>(key); }
std::shared_ptr<devicesite> Newdevicesite(const std::string& key) { return std::make_shared<devicesite>(key); }
std::shared_ptr<mpmsg> Newmpmsg(const std::string& key) { return std::make_shared<mpmsg>(key); }
// Distinct from CasterID above, which differs only in case and also holds a status time.
std::shared_ptr<casterid> Newcasterid(const std::string& key) { return std::make_shared<casterid>(key); }

}  // namespace tollgate
