// Names of the monthly tables on the "logs" data source, and the codes stored
// in the shared tables.
//
// A monthly table name is a base name, the local month of the moment of the
// call as YYYY_MM, and a shard: the first two bytes (big-endian) of the
// SHA-256 digest of the id's leading hex pairs, modulo 15 (modulo 2 for
// casters). Decoding stops at the first pair that is not two hex digits; an
// odd last character is ignored. No call fails, none touches the database.
//
// Thread rule: the name functions may be called from any thread. The clock
// and the main schema name are set at start-up (or by a test) before any
// other thread calls them; SetTableNameClock's clock must outlive its use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "clock.h"

namespace tollgate {

// Shards of the station and mount-point families, and of the caster family.
inline constexpr int kDeviceShards = 15;
inline constexpr int kCasterShards = 2;

// The base names given to MpHash.
inline constexpr std::string_view kMpDelayBase = "gnss_delay";
inline constexpr std::string_view kMpSessionsBase = "gnss_mp_sessions";
inline constexpr std::string_view kMpOfflineBase = "gnss_mp_offline_statistic";

// The clock the name functions read (the system clock unless set);
// nullptr sets the system clock back.
void SetTableNameClock(const utils::Clock* clock);
const utils::Clock& TableNameClock();

// "gnss_receiver_<YYYY_MM>_<shard>_log"
std::string Hash(std::string_view deviceId);
// "gnss_real_<YYYY_MM>_<shard>_status"
std::string DevicemsgHash(std::string_view deviceId);
// "gnss_speed_<YYYY_MM>_<shard>_history"
std::string DeviceHash(std::string_view deviceId);
// "<base>_<YYYY_MM>_<shard>_log"; the mount point is hashed.
std::string MpHash(std::string_view mountPoint, std::string_view base);
// "gnss_stream_server_<YYYY_MM>_<shard>_log", shard 0 or 1.
std::string CasterHash(std::string_view casterId);

// The pieces the names are made of.
// The 16-bit number of an id (first two digest bytes, big-endian).
uint16_t IdHashNumber(std::string_view id);
// YYYY_MM of the local time of t.
std::string MonthText(utils::Clock::WallTime t);

// The schema name of the "main" database, as the "logs" statements put it
// before a main table (default "Quarn"); must pass dbutils::IsValidDBName.
void SetMainSchemaName(std::string_view name);
const std::string& MainSchemaName();
// "`<main>`.<table>", e.g. "`Quarn`.gnss_device".
std::string MainTable(std::string_view table);

// Codes stored in the shared tables.
// gnss_device.fstatus
inline constexpr int DeviceInactive = 0;
inline constexpr int DeviceMaintenance = 2;
inline constexpr int DeviceTest = 4;
// gnss_device.fwarnstatus
inline constexpr int DeviceOnline = 1;
inline constexpr int DeviceOffline = 0;
// gnss_device.falarm
inline constexpr int AlarmFault = 3;
inline constexpr int AlarmNone = 0;
// fbatteryflag of gnss_status and the status histories (NULL reads as 0)
inline constexpr int PowerBattery = 1;
inline constexpr int PowerExternal = 0;
// A reading the report lacked.
inline constexpr int MissingReading = 999;

// Further fixed values.
// gnss_device.ftype containing this marks a station whose online flag
// follows the analyser records of its mount point.
inline constexpr std::string_view DeviceTypeJO = "JO";
// ftype of the status histories.
inline constexpr int StatusReportNormal = 1;
inline constexpr int StatusReportAbnormal = 0;
// gnss_delay.ftype as written.
inline constexpr int DelayType = 1;
// gnss_caster_status.ftype.
inline constexpr int CasterAlive = 1;
inline constexpr int CasterDead = 0;
// Seconds within which a caster's last status counts as alive.
inline constexpr int CasterAliveSecs = 300;
// mp_info.ftype of a mount point fed by an NTRIP server.
inline constexpr int MpTypeNtripServer = 2;
// sys_conf rows of the stored commands.
inline constexpr int ConfTypeUpgrade = 0;
inline constexpr std::string_view ConfCaptionUpgrade = "vey-versionupdata";
inline constexpr int ConfTypeFirmware = 5;

}  // namespace tollgate
