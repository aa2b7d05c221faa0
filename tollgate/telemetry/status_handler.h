// The handler of the stations' periodic status reports ("/vey-gnss/status"):
// it updates the station's records, judges the report, queues the status
// history rows, the current-state row, the alarm columns and the alarm
// history as SQL texts (never waiting for the database), and schedules the
// follow-up that publishes the position one second later.
//
// Thread rule: veycollector runs on the topic's lane, one report at a time;
// the follow-ups run on the wheel's lane with the empty id, one at a time,
// in parallel with it. Both touch the station's records only under their
// locks. A StatusHandlerEnv is read-only once made; what it points at must
// outlive every report and follow-up handled with it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "clock.h"
#include "device.h"
#include "sqlval.h"
#include "supervalue.h"
#include "timeutil.h"

namespace tollgate {

class Registries;

// Where the handler's work goes.
struct StatusHandlerEnv {
  // Record lookups.
  Registries* registries = nullptr;
  // SQL texts for "logs" / "main"; a refused text is lost.
  std::function<void(std::string)> pushLog;
  std::function<void(std::string)> pushMain;
  // Runs fn once, delay from now, on the follow-up lane.
  std::function<void(utils::Duration delay, std::function<void()> fn)> after;
  // Position frames of the follow-up.
  TopicPublisher* publisher = nullptr;
  // Receive time.
  const utils::Clock* clock = nullptr;
};

// The process-wide registries, logDbQueue, mainDbQueue, AfterExecute with
// the empty id, DefaultTopicPublisher and the system clock.
const StatusHandlerEnv& DefaultStatusHandlerEnv();

// One status report, with the process-wide environment.
void veycollector(const wrapper::SuperValue& msg);
void veycollector(const StatusHandlerEnv& env, const wrapper::SuperValue& msg);

// The follow-up of one report: UpdatePosi, then, for a station with a
// registry row that is not inactive, the instant-alarm checks.
void StatusFollowUp(const std::shared_ptr<GnssDevice>& dev, const wrapper::SuperValue& msg, TopicPublisher& pub);

// The instant-alarm checks of a station (warnings, then faults) in the
// follow-up.
void StationInstantAlarmsHook(const std::shared_ptr<GnssDevice>& dev);

// The current-state write of a station: the builder's columns (fid among
// them) inserted into gnss_status, or, when the row with that fid exists,
// written over it ("INSERT ... ON DUPLICATE KEY UPDATE c=VALUES(c),...").
// The builder's values become escaped literals; "" when it holds no fid.
std::string BuildGnssStatusUpsert(dbutils::RecUpdateUpbuilder& row);

}  // namespace tollgate
