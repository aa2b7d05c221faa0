// The alarms unit: alarm subscriptions, scheduled reports, instant alarms and
// their SMS requests. It uses jobs, telemetry and core.
//
// Alarm subscriptions: the rows of gnss_sub_management (instant alarms) and
// gnss_sub_management_from (scheduled reports) as WarningRec records in two
// registries, each record subscribed on its alarm centre under the channel
// of its message category.
//
// Thread rule: each registry's reload runs one at a time (one lock per
// registry, held from the mark to the sweep); loadflag, msgtype and the
// schedule fields belong to that lock. Readers on other threads (report
// jobs, centre callbacks) take Fields(): the loaded fields as one immutable
// value, swapped whole by a reload, so they see a reload's fields entirely
// or not at all. The hooks are set during start-up or by tests before use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cron.h"
#include "error.h"
#include "key.h"
#include "syncmap_group.h"

namespace tollgate {

// The fields a reload fills, read together.
struct WarningFields {
  std::string project;
  std::string devices;
  int warningtype = 0;
  std::string receiver;
  std::string msgtype;
  std::string name;
  std::string time;  // report subscriptions: dealtime of ftime
  int64_t key = 0;   // report subscriptions: fid as a number
};

class WarningRec {
 public:
  explicit WarningRec(std::string id) : id(std::move(id)) {}
  WarningRec(const WarningRec&) = delete;
  WarningRec& operator=(const WarningRec&) = delete;

  const std::string id;

  std::shared_ptr<const WarningFields> Fields() const {
    std::lock_guard lk(mu_);
    return fields_;
  }
  void SetFields(std::shared_ptr<const WarningFields> f) {
    std::lock_guard lk(mu_);
    fields_ = std::move(f);
  }
  // The subscriber id of the record on its centre.
  utils::Key SubscriberId() const { return utils::Key::Object(this, "WarningRec"); }

  // Under the registry's reload lock only.
  int loadflag = 0;
  std::string msgtype;  // the channel subscribed under; empty before
  std::string newtime;  // report: time of the current schedule
  std::string str;      // report: schedule text of time
  std::shared_ptr<utils::Cron> cron;         // report: runs sch
  std::shared_ptr<utils::CronSchedule> sch;  // report: the schedule of newtime

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const WarningFields> fields_ = std::make_shared<const WarningFields>();
};

using WarningRecPtr = std::shared_ptr<WarningRec>;

extern utils::GSyncMapGroup<WarningRecPtr, std::string> warningSubMap;
extern utils::GSyncMapGroup<WarningRecPtr, std::string> reportSubMap;

WarningRecPtr NewWarningRec(const std::string& id);
WarningRecPtr CheckGetWarningRec(const std::string& id);
WarningRecPtr CheckGetWarningReportRec(const std::string& id);

// "8,12" -> "08:00:00,12:00:00"; an item that is no decimal integer (or has
// more than 18 digits) is 0; other hours are written whole, out of range
// ones too, which the schedule refuses.
std::string dealtime(std::string_view s);
// "msgtype%d".
std::string MsgTypeStr(int t);

// Both return the failure (no connection, failed query) that left the
// registry unchanged; the ErrTypef line is written for a missing connection.
utils::Error ReloadWarningSubscrible();
utils::Error ReloadWarningReportSubscrible();

// Hooks of the alarm parts built on this one; empty until set.
using WarningRecvHook = std::function<bool(const WarningRecPtr& rec, const std::string& channel,
                                           const utils::Any& data)>;
void SetInstantRecvHook(WarningRecvHook h);  // OnRecv
void SetReportRecvHook(WarningRecvHook h);   // OnReportRecvRecv
// crontask (after each load of a report record) and the stop of a swept one.
void SetReportCronHooks(std::function<void(const WarningRecPtr&)> crontask,
                        std::function<void(const WarningRecPtr&)> stop);
// The data source the reloads open ("main" unless set).
void SetWarningDataSource(const std::string& id);

}  // namespace tollgate
