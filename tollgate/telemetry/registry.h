// The twelve registries of stations, mount points and casters, and their
// lookup rule.
//
// A registry maps an id text (exact comparison; "" is a key like any other)
// to one record, made by the record's factory the first time the id is
// looked up and then kept and changed in place for the whole run.
//
// Eight registries reload: a lookup creates a missing record, returns it at
// once and, when its loadflag is 0, or -1 with its reloadT at least 5 s
// before now, or its reloadT lies more than 60 s before now, posts a reload
// of that one record to its task group. At most one reload of a record is in
// flight: lookups while it is posted or running post none. A refused post is
// not retried (the next lookup may post again). A reload
// reads one row from the database: loadflag 1 with a row, -1 without, and
// reloadT now; a failed query is logged ("dberr") and changes nothing, and
// without a connection nothing happens at all.
// The four create-only registries are filled in bulk by the loaders.
//
// Reloads of one group run one at a time (the pool's rule for a group);
// "reload-device-db" serves both device registries. Each group is a lane
// that keeps its database connection while further reloads of the lane
// wait, and closes it when none does.
//
// Thread rule: lookups and the maps may be used from any thread at once.
// Record fields are read and written under the record's Lock()
// (proj.pojos.device.h). A Registries object, its clock and its poster must
// outlive every reload it posted; the process-wide set is never destroyed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "clock.h"
#include "error.h"
#include "key.h"
#include "multigrouptask.h"
#include "device.h"
#include "syncmap_group.h"

namespace PrjDBUtils {
class DAOHelper;
}

namespace tollgate {

template <class R>
using Registry = utils::GSyncMapGroup<std::shared_ptr<R>, std::string>;

// Task groups of the reloads.
inline constexpr std::string_view kReloadDeviceGroup = "reload-device-db";
inline constexpr std::string_view kReloadDeviceStatusGroup = "reload-devicestatus-db";
inline constexpr std::string_view kReloadDeviceVerGroup = "reload-devidever-db";
inline constexpr std::string_view kReloadDeviceStrategyGroup = "reload-devidestrategy-db";
inline constexpr std::string_view kReloadMpSessionGroup = "reload-mpsession-db";
inline constexpr std::string_view kReloadJoGroup = "reload-jo-db";
inline constexpr std::string_view kReloadCasterGroup = "reload-caster-db";

// Where the lookups post their reloads.
class ReloadPoster {
 public:
  virtual ~ReloadPoster() = default;
  // Queues task in group; an error when refused (the task is dropped).
  virtual utils::Error PostTask(const utils::Key& group, std::function<void()> task) = 0;
};

// Posts to a group task pool, by default DefaultWorkers. When the pool
// cannot be provided, PostTask throws Panic("DefaultWorkers创建失败!!!").
class PoolReloadPoster final : public ReloadPoster {
 public:
  using PoolFn = std::function<utils::MultiGroupTask*()>;
  explicit PoolReloadPoster(PoolFn pool = utils::DefaultWorkers) : pool_(std::move(pool)) {}
  utils::Error PostTask(const utils::Key& group, std::function<void()> task) override;

 private:
  PoolFn pool_;
};

class Registries {
 public:
  // Records read "now" from clock; reloads go to poster (DefaultWorkers
  // when null).
  explicit Registries(const utils::Clock& clock = utils::SystemClock::Instance(), ReloadPoster* poster = nullptr);
  ~Registries();
  Registries(const Registries&) = delete;
  Registries& operator=(const Registries&) = delete;

  // Reload registries.
  Registry<GnssDevice> gnssDeviceMap;
  Registry<GnssDeviceWarning> warningDeviceMap;
  Registry<devicestatus> deviceStatusMap;
  Registry<devicever> deviceVerMap;
  Registry<devidestrategy> deviceStrategyMap;
  Registry<Mpsession> mpSessionMap;
  Registry<Jodevice> joDeviceMap;
  Registry<CasterID> casterStatusMap;
  // Create-only registries.
  Registry<devicemsg> deviceMsgMap;
  Registry<devicesite> deviceSiteMap;
  Registry<mpmsg> mpMsgMap;
  Registry<casterid> casterMap;

  // Lookups with reload: never null.
  std::shared_ptr<GnssDevice> CheckGetDevice(const std::string& id);
  std::shared_ptr<GnssDeviceWarning> CheckWarningDevice(const std::string& id);
  std::shared_ptr<devicestatus> CheckdevicestatusRec(const std::string& id);
  std::shared_ptr<devicever> CheckdeviceverRec(const std::string& id);
  std::shared_ptr<devidestrategy> CheckdevicestrategyRec(const std::string& id);
  std::shared_ptr<Mpsession> CheckMpseeion(const std::string& mountPoint);
  std::shared_ptr<Jodevice> CheckJodevicestatus(const std::string& mountPoint);
  std::shared_ptr<CasterID> CheckCasterRec(const std::string& casterId);
  // Create-only lookups: never null.
  std::shared_ptr<devicemsg> CheckdeviceRec(const std::string& id);
  std::shared_ptr<devicesite> CheckdevicesiteRec(const std::string& id);
  std::shared_ptr<mpmsg> CheckmpRec(const std::string& mountPoint);
  std::shared_ptr<casterid> CheckCaster(const std::string& casterId);

  const utils::Clock& Clock() const { return clock_; }

  // Station records whose row was missing (loadflag -1) are due at their
  // next lookup, whatever the 5 s rule says: rows were just added.
  void ForgetMissingRows();

 private:
  struct Lane;
  template <class R, class Make, class Load>
  std::shared_ptr<R> checkReload(Registry<R>& m, const std::string& id, Lane& lane, Make make, Load load);
  // False when the poster refused the task.
  bool post(Lane& lane, std::function<void(PrjDBUtils::DAOHelper&)> body);
  void runOnLane(Lane& lane, const std::function<void(PrjDBUtils::DAOHelper&)>& body);

  const utils::Clock& clock_;
  std::unique_ptr<PoolReloadPoster> ownPoster_;
  ReloadPoster* poster_;
  std::unique_ptr<Lane> deviceLane_;
  std::unique_ptr<Lane> statusLane_;
  std::unique_ptr<Lane> verLane_;
  std::unique_ptr<Lane> strategyLane_;
  std::unique_ptr<Lane> sessionLane_;
  std::unique_ptr<Lane> joLane_;
  std::unique_ptr<Lane> casterLane_;
};

// The process-wide registries (system clock, DefaultWorkers), made on first
// use and never destroyed.
Registries& DefaultRegistries();

// The lookups and maps of the process-wide registries.
std::shared_ptr<GnssDevice> CheckGetDevice(const std::string& id);
std::shared_ptr<GnssDeviceWarning> CheckWarningDevice(const std::string& id);
std::shared_ptr<devicestatus> CheckdevicestatusRec(const std::string& id);
std::shared_ptr<devicever> CheckdeviceverRec(const std::string& id);
std::shared_ptr<devidestrategy> CheckdevicestrategyRec(const std::string& id);
std::shared_ptr<Mpsession> CheckMpseeion(const std::string& mountPoint);
std::shared_ptr<Jodevice> CheckJodevicestatus(const std::string& mountPoint);
std::shared_ptr<CasterID> CheckCasterRec(const std::string& casterId);
std::shared_ptr<devicemsg> CheckdeviceRec(const std::string& id);
std::shared_ptr<devicesite> CheckdevicesiteRec(const std::string& id);
std::shared_ptr<mpmsg> CheckmpRec(const std::string& mountPoint);
std::shared_ptr<casterid> CheckCaster(const std::string& casterId);

inline Registry<GnssDevice>& gnssDeviceMap() { return DefaultRegistries().gnssDeviceMap; }
inline Registry<GnssDeviceWarning>& warningDeviceMap() { return DefaultRegistries().warningDeviceMap; }
inline Registry<devicestatus>& deviceStatusMap() { return DefaultRegistries().deviceStatusMap; }
inline Registry<devicever>& deviceVerMap() { return DefaultRegistries().deviceVerMap; }
inline Registry<devidestrategy>& deviceStrategyMap() { return DefaultRegistries().deviceStrategyMap; }
inline Registry<Mpsession>& mpSessionMap() { return DefaultRegistries().mpSessionMap; }
inline Registry<Jodevice>& joDeviceMap() { return DefaultRegistries().joDeviceMap; }
inline Registry<CasterID>& casterStatusMap() { return DefaultRegistries().casterStatusMap; }
inline Registry<devicemsg>& deviceMsgMap() { return DefaultRegistries().deviceMsgMap; }
inline Registry<devicesite>& deviceSiteMap() { return DefaultRegistries().deviceSiteMap; }
inline Registry<mpmsg>& mpMsgMap() { return DefaultRegistries().mpMsgMap; }
inline Registry<casterid>& casterMap() { return DefaultRegistries().casterMap; }

}  // namespace tollgate
