// The online sweeps: the stations' online flag (gnss_device.fwarnstatus) by
// station id and by analyser mount point, and the casters' online flag
// (gnss_caster_status.ftype), kept current from the registries' report
// times. A report counts as fresh while its age (now minus the time, with
// the fraction; now read afresh for each comparison) lies from 0 to 300 s:
// a time in the future is stale both ways, so it does not flip the flag at
// every sweep. A never-set time is stale.
//
// The station sweeps push an UPDATE only when the state changes, and change
// the record's flag only when the queue accepted the push, so a refused push
// is tried again at the next sweep. The caster sweep pushes one UPDATE per
// caster every run and changes no record.
//
// Thread rule: runs may overlap each other and the handlers and reloads
// that write the same records; a record's flag and times are read and
// written under the record's Lock(), held across the push of its change.
#pragma once

#include <string>

#include "clock.h"
#include "process.h"
#include "registry.h"

namespace tollgate {

// The statements, the key as an escaped literal.
std::string DeviceWarnStatusSql(const std::string& tid, int flag);
std::string MapWarnStatusSql(const std::string& fmap, int flag);
std::string CasterTypeSql(const std::string& uuid, int flag);

// Caster status time "YYYY-MM-DD hh:mm:ss +0800 CST" read as local time; any
// other text gives the zero time.
utils::Time CasterStatusTime(std::string_view text);

// On the given registry and queue.
void ReceiverstatusWork(const Registry<GnssDevice>& devices, SqlTextQueue& queue, const utils::Clock& clock);
void JodevicestatusWork(const Registry<Jodevice>& jodevices, SqlTextQueue& queue, const utils::Clock& clock);
void CasterstatusWork(const Registry<CasterID>& casters, SqlTextQueue& queue, const utils::Clock& clock);

// On the process registries and mainDbQueue().
void ReceiverstatusWork(const utils::Clock& clock);
void JodevicestatusWork(const utils::Clock& clock);
void CasterstatusWork(const utils::Clock& clock);

}  // namespace tollgate
