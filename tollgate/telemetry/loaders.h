// The bulk loaders of the registries: each runs one fixed query on its data
// source, walks every row in the order the server returns them, looks the
// row's record up through the registry's Check function (creating it, and
// for the reload registries posting its single-record reload) and copies
// the row into it under the record's lock, with loadflag 1. They never
// remove records. Failures are only logged: no connection, "DB" error
// "重载数据库配置时出现了异常：%s"; a failed query, "SQL" warning
// "SQL(%s)执行异常:%s"; the registry then keeps what it had.
//
// Thread rule: a loader keeps no state between runs; loaders may run at once
// on any threads (start-up, request tasks), alongside the topic handlers.
#pragma once

#include <string>
#include <string_view>

#include "registry.h"

namespace tollgate {

// The query texts, run as they are.
inline constexpr std::string_view kReloaddeviceSql =
    "SELECT fcode,ftid,fmap,fnetprovider,sys_projects.fname,fwarnstatus from sys_projects LEFT JOIN gnss_device on "
    "gnss_device.fproject=sys_projects.fid";
inline constexpr std::string_view kReloadMpSql =
    "select a.fname,fbelong from mp_info a LEFT JOIN gnss_device b on a.fname=b.fmap";
inline constexpr std::string_view kReloadcasterSql = "SELECT ftid from gnss_stream_server";
inline constexpr std::string_view kReloaddevicesiteSql =
    "SELECT fcode,ftid,fnetprovider,sys_projects.fname from sys_projects LEFT JOIN gnss_device on "
    "gnss_device.fproject=sys_projects.fid";
inline constexpr std::string_view kReloaddeviceverSql =
    "select st.fid,de.fwarnstatus,st.fver,st.frawwritedelay from gnss_status st LEFT JOIN gnss_device  de on "
    "de.ftid=st.fid";
inline constexpr std::string_view kReloadOnlineDeviceSql =
    "SELECT ftid,fcode,fbatteryvoltage,fbelong,fnetprovider,ifnull(st.fbatteryflag,0) fbatteryflag,fgnsssat,fmap "
    "from gnss_device as de LEFT JOIN gnss_status as st on st.fid=de.ftid ";
inline constexpr std::string_view kReloadMpsessionSql = "SELECT fmpid from gnss_mp_sessions_test_log";
inline constexpr std::string_view kReloadJodeviceSql =
    "SELECT fwarnstatus,fmap,sky.ftime as skytime,snr.ftime as  snrtime   from gnss_device de LEFT JOIN "
    "gnss_rtcm_sky_analyzer sky on de.fmap=sky.id LEFT JOIN gnss_rtcm_snr_analyzer snr on de.fmap=snr.id WHERE  "
    "de.ftype  LIKE  '%JO%'";
inline constexpr std::string_view kReloadloadtrafficSql = "SELECT fid from gnss_status";

// Data sources, "main" and "logs" unless set (tests); set before loading.
void SetLoaderDataSources(const std::string& mainId, const std::string& logsId);

// "main": deviceMsgMap (fcode, ftid, fnetprovider, fname = project name,
// table = DevicemsgHash(ftid) of this month).
void Reloaddevice(Registries& r = DefaultRegistries());
// "main": mpMsgMap (table2 = MpHash(fname, offline base) of this month,
// region = the joined station's fbelong; the last row of a mount point wins).
void ReloadMp(Registries& r = DefaultRegistries());
// "main": casterMap (id).
void Reloadcaster(Registries& r = DefaultRegistries());
// "main": deviceSiteMap (fcode, ftid, fnetprovider, fname = project name).
void Reloaddevicesite(Registries& r = DefaultRegistries());
// "main": deviceStrategyMap and deviceVerMap (status, rawwritedelay; tempver
// on the version record), reloadT = now on both.
void Reloaddevicever(Registries& r = DefaultRegistries());
// "main": gnssDeviceMap (code, batteryV, belong, netprovider, batteryflag,
// gnsssat, mountpoint).
void ReloadOnlineDevice(Registries& r = DefaultRegistries());
// "logs": mpSessionMap (id).
void ReloadMpsession(Registries& r = DefaultRegistries());
// "main": joDeviceMap of the stations whose ftype holds "JO" (Status,
// snrtime, skytime; the last row of a mount point wins).
void ReloadJodevice(Registries& r = DefaultRegistries());
// "main": deviceStatusMap (table = DevicemsgHash(fid) of this month, id).
void Reloadloadtraffic(Registries& r = DefaultRegistries());

// The month's table names of the records whose stored names keep the month
// of their last bulk load: computed now from the record's key. Readers that
// must follow a change of month take these.
std::string DevicemsgTableNow(const devicemsg& rec);
std::string MpmsgTable2Now(const mpmsg& rec);

}  // namespace tollgate
