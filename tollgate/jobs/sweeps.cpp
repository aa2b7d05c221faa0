/*
 * Turns the age of the last report into an online flag and queues it as UPDATE text. The forms
 * that take only a clock pass the process registries and mainDbQueue() to the forms that do the
 * work. Those walk a registry, judge each record's time and push one statement at a time; nothing
 * here runs SQL, so a database row changes only after the queue has been worked off.
 */
#include "sweeps.h"

#include <any>
#include <cstdint>
#include <string_view>

#include "sqlval.h"
#include "time_routines.h"

namespace tollgate {
namespace {

const utils::Duration kOnlineAge = 300 * utils::Second;

std::string Literal(const std::string& key) { return dbutils::ToSQLVal(std::any(key)); }

// 0 <= now - t <= 300 s, now read here.
bool Fresh(const utils::Time& t, const utils::Clock& clock) {
  if (t.IsZero()) return false;
  utils::Duration age = utils::Now(clock).Sub(t);
  return age >= utils::Duration() && age <= kOnlineAge;
}

// Push gives an error that tests true on refusal, hence the negation: true here means the text was
// queued, not that it has run.
bool Pushed(SqlTextQueue& queue, std::string sql) { return !queue.Push(SqlTexts{std::move(sql)}); }

}  // namespace

std::string DeviceWarnStatusSql(const std::string& tid, int flag) {
  return "UPDATE gnss_device SET fwarnstatus=" + std::to_string(flag) + " WHERE ftid=" + Literal(tid);
}

std::string MapWarnStatusSql(const std::string& fmap, int flag) {
  return "UPDATE gnss_device SET fwarnstatus=" + std::to_string(flag) + " WHERE fmap=" + Literal(fmap);
}

std::string CasterTypeSql(const std::string& uuid, int flag) {
  return "UPDATE gnss_caster_status SET ftype=" + std::to_string(flag) + " WHERE fuuid=" + Literal(uuid);
}

// The text must be exactly 19 + 10 = 29 characters. The zone is only matched, then cut off, so
// "2024-05-01 08:00:00 +0800 CST" becomes 08:00:00 in the process's local zone.
utils::Time CasterStatusTime(std::string_view text) {
  constexpr std::string_view kZone = " +0800 CST";
  constexpr size_t kDate = 19;
  if (text.size() != kDate + kZone.size() || !text.ends_with(kZone)) return utils::ZeroTime;
  return utils::StrToTimeDef(text.substr(0, kDate), utils::kDateTimeLayout, utils::Location::Local(),
                             utils::ZeroTime);
}

void ReceiverstatusWork(const Registry<GnssDevice>& devices, SqlTextQueue& queue, const utils::Clock& clock) {
  devices.Range([&](const std::string& key, const std::shared_ptr<GnssDevice>& d) {
    if (!d) return true;
    auto lk = d->Lock();
    const bool fresh = Fresh(d->time, clock);
    // Any status but DeviceOffline counts as online here. At an age of 301 s the first sweep
    // pushes the offline flag; later sweeps push nothing until a fresh report arrives.
    if (d->status != DeviceOffline && !fresh) {
      if (Pushed(queue, DeviceWarnStatusSql(key, DeviceOffline))) d->status = DeviceOffline;
    } else if (d->status == DeviceOffline && fresh) {
      if (Pushed(queue, DeviceWarnStatusSql(key, DeviceOnline))) d->status = DeviceOnline;
    }
    return true;
  });
}

void JodevicestatusWork(const Registry<Jodevice>& jodevices, SqlTextQueue& queue, const utils::Clock& clock) {
  jodevices.Range([&](const std::string& key, const std::shared_ptr<Jodevice>& j) {
    if (!j) return true;
    // One fresh time is enough: skytime 400 s old with snrtime 10 s old keeps the record online.
    auto lk = j->Lock();
    // snrtime is looked at only when skytime is stale.
    const bool fresh = Fresh(j->skytime, clock) || Fresh(j->snrtime, clock);
    if (j->Status != DeviceOffline && !fresh) {
      if (Pushed(queue, MapWarnStatusSql(key, DeviceOffline))) j->Status = DeviceOffline;
    } else if (j->Status == DeviceOffline && fresh) {
      if (Pushed(queue, MapWarnStatusSql(key, DeviceOnline))) j->Status = DeviceOnline;
    }
    return true;
  });
}

void CasterstatusWork(const Registry<CasterID>& casters, SqlTextQueue& queue, const utils::Clock& clock) {
  casters.Range([&](const std::string& key, const std::shared_ptr<CasterID>& c) {
    if (!c) return true;
    std::string text;
    {
      // Only the copy needs the lock, as no field is written back after the push.
      auto lk = c->Lock();
      text = c->time;
    }
    const utils::Time t = CasterStatusTime(text);
    // Stays 0 when the text gives no time, so such a caster is still written as offline.
    int online = 0;
    if (!t.IsZero()) {
      // Whole seconds, the fraction cut towards zero.
      const int64_t secs = utils::Now(clock).Sub(t).Nanoseconds() / 1000000000;
      // Because of the cut, ages of 300.9 s and -0.5 s count as 300 and 0 and give 1, where Fresh
      // would refuse both.
      online = secs >= 0 && secs <= 300 ? 1 : 0;
    }
    (void)Pushed(queue, CasterTypeSql(key, online));
    return true;
  });
}

void ReceiverstatusWork(const utils::Clock& clock) { ReceiverstatusWork(gnssDeviceMap(), mainDbQueue(), clock); }
void JodevicestatusWork(const utils::Clock& clock) { JodevicestatusWork(joDeviceMap(), mainDbQueue(), clock); }
void CasterstatusWork(const utils::Clock& clock) { CasterstatusWork(casterStatusMap(), mainDbQueue(), clock); }

}  // namespace tollgate
