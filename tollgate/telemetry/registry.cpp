/*
 * Keeps one shared record per id in each map and refreshes many of them from the database. A
 * lookup finds or creates the record, and checkReload decides from loadflag and reloadT whether to
 * post a reload on the record's lane. The task runs under the lane's mutex, prepares its
 * connection, and a Load function reads one row and fills the record under the record's own lock.
 * A caller can therefore receive a record that is not filled yet: loadflag is 0 before a load, 1
 * with a row and -1 without. The lane's pending count tells when its connection may close.
 */
#include "registry.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "daohelper.h"
#include "logger.h"
#include "logthrottle.h"
#include "row_read.h"
#include "table_names.h"
#include "sqlbuilder.h"
#include "time_routines.h"

namespace tollgate {
namespace {

using PrjDBUtils::DAOHelper;
using dbutils::SqlRow;
using dbutils::SqlValue;

// Checked only when a record is looked up: no timer here refreshes a record that nobody asks for.
const utils::Duration kReloadAge = 60 * utils::Second;
// A record whose row was missing is read again at most this often.
const utils::Duration kMissingReloadAge = 5 * utils::Second;
// A stored voltage counts only when its report is younger than this.
const utils::Duration kFreshReport = 300 * utils::Second;

using namespace rowread;

// "YYYY-MM-DD hh:mm:ss +0800 CST" in local time; "" for NULL.
std::string StoredTimeText(const utils::Time& t) {
  // The zero time stands for a missing value and must not be printed as a real date.
  if (t.IsZero()) return "";
  return t.Local().Format(utils::kStoredTimeLayout);
}
// The reverse for this one zone only: any other text gives the zero time.
utils::Time FromStoredTimeText(std::string_view text) {
  // The suffix has 10 characters, so only texts of 19 + 10 = 29 characters that end in it are
  // parsed.
  constexpr std::string_view kZone = " +0800 CST";
  constexpr size_t kDate = 19;
  if (text.size() != kDate + kZone.size() || !text.ends_with(kZone)) return utils::ZeroTime;
  // The zone suffix is cut off and the rest read as local time, which mirrors the Local() call in
  // StoredTimeText. A text that does not parse gives the zero time.
  return utils::StrToTimeDef(text.substr(0, kDate), utils::kDateTimeLayout, utils::Location::Local(),
                             utils::ZeroTime);
}

// "<select> WHERE <keyColumn>='<key>'", the key escaped by the builder.
std::string SelectByKey(std::string_view select, std::string_view keyColumn, const std::string& key) {
  dbutils::SQLBuilder sb;
  sb.AddAny(select).Where().Equal(keyColumn, key);
  return sb.String();
}

// The first row; false after a failed query, which is logged. A lasting
// fault (the database down) fails every reload the same way: such lines are
// let through once per 10 s with the number held back.
bool FirstRow(DAOHelper& dao, const std::string& sql, std::optional<SqlRow>& row) {
  // No error with an empty row means that the query worked and found nothing. The caller must tell
  // this from a failure, so it still returns true.
  auto [r, err] = dao.GetFirstRow(sql);
  if (err) {
    // One throttle for all lanes, keyed by the error text, so a new kind of error is not hidden by
    // a repeated one.
    static utils::LogThrottle throttle(10 * utils::Second);
    if (auto held = throttle.Allow(err.Text()))
      utils::GlobalLogger()->WarnTypef("dberr", "sql:%s, err:%s%s", dbutils::MaskSqlForDiagnostics(sql),
                                       dbutils::MaskSqlErrorForDiagnostics(err.Text()), utils::HeldBackSuffix(*held));
    return false;
  }
  row = std::move(r);
  return true;
}

// Runs sql for rec (keyed by key) and, when the query worked, fills it under
// its lock: fill(row) and loadflag 1 with a row, loadflag -1 without; then
// reloadT = now.
template <class R, class Fill>
void LoadOne(DAOHelper& dao, const utils::Clock& clock, R& rec, const std::string& sql, Fill fill) {
  // The query runs before the record's lock is taken, so readers of the record are not held up by
  // the database.
  std::optional<SqlRow> row;
  // A failed query leaves loadflag and reloadT as they were. The record stays due, and the next
  // lookup can post another reload.
  if (!FirstRow(dao, sql, row)) return;
  utils::Time now = utils::Now(clock);
  auto lk = rec.Lock();
  if (row) {
    fill(*row, now);
    rec.loadflag = 1;
  } else {
    // Only the flag changes: the other fields keep their last values when the row has gone.
    rec.loadflag = -1;
  }
  rec.reloadT = now;
}

// Copies one key field, chosen by member pointer, under the lock. Reloads also write these fields,
// so they must not be read without it.
template <class R>
std::string KeyOf(const R& rec, std::string R::*field) {
  auto lk = rec.Lock();
  return rec.*field;
}

// LoadGnssDevice reads these columns by position, 0 to 18. The filter on de.ftid drops rows
// without a joined device, so a device is found only when it has a row in both tables.
constexpr std::string_view kDeviceSelect =
    "SELECT st.ftime2, st.finputvoltage, st.fbatteryvoltage, st.fbatteryflag, de.fstatus, de.fmap, "
    "de.fproject, de.fwarnstatus, st.ftemp, st.fgnsssat, st.frawwritedelay, de.fver, st.fccid, st.fcops, "
    "de.fid, de.fnetprovider, de.fbelong, de.ftid, de.fcode "
    "FROM gnss_status st LEFT JOIN gnss_device de ON de.ftid = st.fid";

void LoadGnssDevice(DAOHelper& dao, const utils::Clock& clock, GnssDevice& d) {
  std::string sql = SelectByKey(kDeviceSelect, "de.ftid", KeyOf(d, &GnssDevice::uuid));
  LoadOne(dao, clock, d, sql, [&](const SqlRow& r, const utils::Time& now) {
    utils::Time reported = TimeOf(r, 0);
    // A report 299 s old counts, one 300 s old does not. The report's time decides here, not the
    // time of the reload.
    if (!reported.IsZero() && now.Sub(reported) < kFreshReport) {
      // 0 V and a negative flag mean that no value is held yet. Only such gaps are filled, so a
      // value already in the record is not replaced by the stored one. A batteryflag of 0 is a
      // value and stays.
      if (d.inputV == 0) d.inputV = Float(r, 1);
      if (d.batteryV == 0) d.batteryV = Float(r, 2);
      if (d.batteryflag < 0) d.batteryflag = Int(r, 3);
    }
    d.devicetype = Int(r, 4);
    d.mountpoint = Text(r, 5);
    d.project = Text(r, 6);
    d.status = Int(r, 7);
    // These fields are taken from the database only once. Later reloads leave what the record
    // holds by then, while the fields outside this block follow the row each time.
    if (d.firstload == 1) {
      d.temperV = Float(r, 8);
      d.time = reported;
      d.gnsssat = Int(r, 9);
      d.rawwritedelay = static_cast<float>(Float(r, 10));
      d.deviceVer = Text(r, 11);
      d.ccid = Text(r, 12);
      d.cops = Text(r, 13);
      d.firstload = 0;
    }
    d.id = Text(r, 14);
    d.netprovider = Text(r, 15);
    d.belong = Text(r, 16);
    // uuid is also the key of the next reload's query, so it must go on holding the device's ftid.
    d.uuid = Text(r, 17);
    d.code = Text(r, 18);
  });
}

// Starts from gnss_device, unlike kDeviceSelect, so a device without a status row is still found,
// with NULL in the st columns.
constexpr std::string_view kWarningSelect =
    "SELECT de.fid, de.fstatus, de.fmap, de.fproject, st.ftemp, st.ftime2, st.frawwritedelay, st.fgnsssat, "
    "de.fwarnstatus, de.ftid, de.fcode "
    "FROM gnss_device de LEFT JOIN gnss_status st ON de.ftid = st.fid";

void LoadGnssDeviceWarning(DAOHelper& dao, const utils::Clock& clock, GnssDeviceWarning& w) {
  std::string sql = SelectByKey(kWarningSelect, "de.ftid", KeyOf(w, &GnssDeviceWarning::uuid));
  LoadOne(dao, clock, w, sql, [&](const SqlRow& r, const utils::Time&) {
    w.id = Text(r, 0);
    w.devicetype = Int(r, 1);
    w.mountpoint = Text(r, 2);
    w.project = Text(r, 3);
    if (w.firstload == 1) {
      w.temperV = Float(r, 4);
      // Going through text cuts the time to whole seconds. It also gives the zero time where the
      // local zone does not print as +0800 CST.
      w.time = FromStoredTimeText(StoredTimeText(TimeOf(r, 5)));
      w.rawwritedelay = static_cast<float>(Float(r, 6));
      w.gnsssat = Int(r, 7);
      w.firstload = 0;
    }
    w.status = Int(r, 8);
    w.uuid = Text(r, 9);
    w.code = Text(r, 10);
  });
}

void LoadDeviceStatus(DAOHelper& dao, const utils::Clock& clock, devicestatus& s) {
  std::string sql = SelectByKey("SELECT fid FROM gnss_status", "fid", KeyOf(s, &devicestatus::id));
  LoadOne(dao, clock, s, sql, [&](const SqlRow& r, const utils::Time&) {
    s.id = Text(r, 0);
    // Derived again at each reload, after id is set, so the table name moves on with the month as
    // long as the record is being looked up.
    s.table = DevicemsgHash(s.id);
  });
}

// Shared by the version and strategy loads. The delay is column 2 and the version column 3 here,
// the reverse of the bulk query kReloaddeviceverSql, so indexes cannot be copied between the two.
constexpr std::string_view kVerSelect =
    "SELECT st.fid, de.fwarnstatus, st.frawwritedelay, st.fver "
    "FROM gnss_status st LEFT JOIN gnss_device de ON de.ftid = st.fid";

void LoadDeviceVer(DAOHelper& dao, const utils::Clock& clock, devicever& v) {
  std::string sql = SelectByKey(kVerSelect, "de.ftid", KeyOf(v, &devicever::id));
  LoadOne(dao, clock, v, sql, [&](const SqlRow& r, const utils::Time&) {
    v.id = Text(r, 0);
    v.status = Int(r, 1);
    v.rawwritedelay = static_cast<float>(Float(r, 2));
    v.tempver = Text(r, 3);
  });
}

void LoadDeviceStrategy(DAOHelper& dao, const utils::Clock& clock, devidestrategy& s) {
  std::string sql = SelectByKey(kVerSelect, "de.ftid", KeyOf(s, &devidestrategy::id));
  LoadOne(dao, clock, s, sql, [&](const SqlRow& r, const utils::Time&) {
    s.id = Text(r, 0);
    s.status = Int(r, 1);
    s.rawwritedelay = static_cast<float>(Float(r, 2));
  });
}

void LoadMpsession(DAOHelper& dao, const utils::Clock& clock, Mpsession& m) {
  std::string sql =
      SelectByKey("SELECT fmpid FROM gnss_mp_sessions_test_log", "fmpid", KeyOf(m, &Mpsession::id));
  LoadOne(dao, clock, m, sql, [&](const SqlRow& r, const utils::Time&) { m.id = Text(r, 0); });
}

constexpr std::string_view kJoSelect =
    "SELECT de.fwarnstatus, de.fmap, sky.ftime, snr.ftime FROM gnss_device de "
    "LEFT JOIN gnss_rtcm_sky_analyzer sky ON de.fmap = sky.id "
    "LEFT JOIN gnss_rtcm_snr_analyzer snr ON de.fmap = snr.id";

void LoadJodevice(DAOHelper& dao, const utils::Clock& clock, Jodevice& j) {
  // The type condition is appended behind the finished WHERE. A mount point with no JO device
  // gives no row, so its record goes to loadflag -1 and is read again after 5 s at the earliest.
  std::string sql = SelectByKey(kJoSelect, "de.fmap", KeyOf(j, &Jodevice::Map)) + " AND de.ftype LIKE '%JO%'";
  LoadOne(dao, clock, j, sql, [&](const SqlRow& r, const utils::Time&) {
    j.Status = Int(r, 0);
    j.Map = Text(r, 1);
    j.skytime = TimeOf(r, 2);
    j.snrtime = TimeOf(r, 3);
  });
}

void LoadCasterID(DAOHelper& dao, const utils::Clock& clock, CasterID& c) {
  std::string sql = SelectByKey("SELECT fuuid, ftime FROM gnss_caster_status", "fuuid", KeyOf(c, &CasterID::id));
  LoadOne(dao, clock, c, sql, [&](const SqlRow& r, const utils::Time&) {
    c.id = Text(r, 0);
    // Kept as text, "" when the row has no time.
    c.time = StoredTimeText(TimeOf(r, 1));
  });
}

}  // namespace

// Throws when there is no pool, where a refused task only returns an error. post takes its count
// back in both cases.
utils::Error PoolReloadPoster::PostTask(const utils::Key& group, std::function<void()> task) {
  utils::MultiGroupTask* pool = pool_ ? pool_() : nullptr;
  if (!pool) throw utils::Panic("DefaultWorkers创建失败!!!");
  return pool->PostTaskFunc(group, std::move(task));
}

// One reload group: its data source, the reloads posted and not yet ended,
// and the connection kept while some wait. Its tasks hold mu while they run.
struct Registries::Lane {
  Lane(std::string_view g, std::string ds) : group(std::string(g)), datasource(std::move(ds)) {}
  const utils::Key group;
  const std::string datasource;
  // Raised before a task is posted and lowered when it ends or is refused. The step down to 0
  // marks the lane as idle.
  std::atomic<int> pending{0};
  // Held for a whole reload, so the tasks of one lane take turns on its connection even if the
  // pool runs them in parallel.
  std::mutex mu;
  // Made by the lane's first task. Close ends the connection but keeps the helper for the next
  // burst of reloads.
  std::unique_ptr<DAOHelper> dao;
};

// A poster passed in is used but not owned, so it must outlive this object. poster_ is set from
// ownPoster_ and so has to be declared after it in the class. Sessions alone read from "logs"; the
// other lanes use "main".
Registries::Registries(const utils::Clock& clock, ReloadPoster* poster)
    : clock_(clock),
      ownPoster_(poster ? nullptr : std::make_unique<PoolReloadPoster>()),
      poster_(poster ? poster : ownPoster_.get()),
      deviceLane_(std::make_unique<Lane>(kReloadDeviceGroup, "main")),
      statusLane_(std::make_unique<Lane>(kReloadDeviceStatusGroup, "main")),
      verLane_(std::make_unique<Lane>(kReloadDeviceVerGroup, "main")),
      strategyLane_(std::make_unique<Lane>(kReloadDeviceStrategyGroup, "main")),
      sessionLane_(std::make_unique<Lane>(kReloadMpSessionGroup, "logs")),
      joLane_(std::make_unique<Lane>(kReloadJoGroup, "main")),
      casterLane_(std::make_unique<Lane>(kReloadCasterGroup, "main")) {}

// Defined here because Lane is complete only in this file, and destroying a unique_ptr to it needs
// the complete type.
Registries::~Registries() = default;

bool Registries::post(Lane& lane, std::function<void(DAOHelper&)> body) {
  // Counted before posting: otherwise a quick task could end first and take the count below zero,
  // and the lane would miss its last-task close.
  lane.pending.fetch_add(1);
  utils::Error err;
  try {
    // The task holds this and the lane by reference, so the Registries object must outlive the
    // tasks it has posted.
    err = poster_->PostTask(lane.group, [this, &lane, body = std::move(body)] { runOnLane(lane, body); });
  } catch (...) {
    // Takes the count back before passing the exception on, or the lane would never look idle
    // again.
    lane.pending.fetch_sub(1);
    throw;
  }
  if (!err) return true;
  // Refused: the lane may have kept its connection for this task. A lookup
  // never waits for a running reload: when one holds the lane, the
  // connection stays, at worst until the lane's next reload ends.
  if (lane.pending.fetch_sub(1) == 1) {
    std::unique_lock lk(lane.mu, std::try_to_lock);
    // pending is read again under the lock, since another lookup may have posted in between and
    // its task would want the connection.
    if (lk && lane.pending.load() == 0 && lane.dao) lane.dao->Close();
  }
  return false;
}

void Registries::runOnLane(Lane& lane, const std::function<void(DAOHelper&)>& body) {
  std::lock_guard lk(lane.mu);
  // Its destructor runs on each way out, exceptions included. As done is declared after lk, it is
  // destroyed first, so Close still happens under the lane's mutex. With three tasks pending the
  // count goes 3, 2, 1, 0 and only the last one closes.
  struct Done {
    Lane& l;
    ~Done() {
      if (l.pending.fetch_sub(1) == 1 && l.dao) l.dao->Close();
    }
  } done{lane};
  if (!lane.dao) lane.dao = PrjDBUtils::NewDAOHelper(lane.datasource);
  // A true result is an error. The body is skipped, so the record is unchanged and still due at
  // its next lookup.
  if (lane.dao->PrepareDBConn()) {
    lane.dao->Close();
    return;
  }
  body(*lane.dao);
}

// Common path of the reloading lookups: make supplies a new record, load fills it later on the
// lane. The record is returned whether or not a reload was posted, refused or finished.
template <class R, class Make, class Load>
std::shared_ptr<R> Registries::checkReload(Registry<R>& m, const std::string& id, Lane& lane, Make make,
                                           Load load) {
  std::shared_ptr<R> rec = m.LoadOrStoreFunc(id, [&] { return make(id); });
  utils::Time now = utils::Now(clock_);
  bool due;
  {
    auto lk = rec->Lock();
    const utils::Duration age = now.Sub(rec->reloadT);
    // A record not yet loaded is due at once. A missing one is due from an age of 5 s, and also at
    // a negative age, so a clock set back does not block it. A loaded one is due past 60 s: at
    // exactly 60 s it is not.
    due = rec->loadflag == 0 || (rec->loadflag == -1 && (age >= kMissingReloadAge || age < utils::Duration())) ||
          age > kReloadAge;
  }
  // One reload in flight per record: the lookups meanwhile post none.
  if (due && !rec->reloadInFlight.exchange(true)) {
    // Lowers the flag when the last holder lets go, so the record becomes free after the task has
    // run, but also when it failed, threw or was dropped without running.
    struct Clear {
      std::shared_ptr<R> r;
      ~Clear() { r->reloadInFlight.store(false); }
    };
    // Shared because std::function may copy its target: the copies then hold one Clear, and the
    // flag is not lowered while any of them is alive.
    auto clear = std::make_shared<Clear>();
    clear->r = rec;
    // rec is captured by value, which keeps the record alive until the task is gone. After a
    // refusal the local share is given up too, so the next lookup can try again.
    if (!post(lane, [this, rec, load, clear](DAOHelper& dao) { load(dao, clock_, *rec); })) clear.reset();
  }
  return rec;
}

std::shared_ptr<GnssDevice> Registries::CheckGetDevice(const std::string& id) {
  return checkReload(
      gnssDeviceMap, id, *deviceLane_, [this](const std::string& k) { return std::make_shared<GnssDevice>(k, clock_); },
      LoadGnssDevice);
}

// Uses the same lane as CheckGetDevice, so both kinds of device reload take turns on one
// connection.
std::shared_ptr<GnssDeviceWarning> Registries::CheckWarningDevice(const std::string& id) {
  return checkReload(
      warningDeviceMap, id, *deviceLane_,
      [this](const std::string& k) { return std::make_shared<GnssDeviceWarning>(k, clock_); }, LoadGnssDeviceWarning);
}

std::shared_ptr<devicestatus> Registries::CheckdevicestatusRec(const std::string& id) {
  return checkReload(deviceStatusMap, id, *statusLane_, Newdevicestatus, LoadDeviceStatus);
}

std::shared_ptr<devicever> Registries::CheckdeviceverRec(const std::string& id) {
  return checkReload(deviceVerMap, id, *verLane_, Newdevicever, LoadDeviceVer);
}

std::shared_ptr<devidestrategy> Registries::CheckdevicestrategyRec(const std::string& id) {
  return checkReload(deviceStrategyMap, id, *strategyLane_, Newdevidestrategy, LoadDeviceStrategy);
}

// Must stay on sessionLane_: the table that LoadMpsession reads is on the "logs" source.
std::shared_ptr<Mpsession> Registries::CheckMpseeion(const std::string& mountPoint) {
  return checkReload(mpSessionMap, mountPoint, *sessionLane_, NewMpsession, LoadMpsession);
}

std::shared_ptr<Jodevice> Registries::CheckJodevicestatus(const std::string& mountPoint) {
  return checkReload(joDeviceMap, mountPoint, *joLane_, NewJodevice, LoadJodevice);
}

std::shared_ptr<CasterID> Registries::CheckCasterRec(const std::string& casterId) {
  return checkReload(casterStatusMap, casterId, *casterLane_, NewCasterID, LoadCasterID);
}

// This lookup and the three after it only find or create the record and post no reload. The bulk
// loaders in loaders.cpp fill these records.
std::shared_ptr<devicemsg> Registries::CheckdeviceRec(const std::string& id) {
  return deviceMsgMap.LoadOrStoreFunc(id, [&] { return Newdevicemsg(id); });
}

std::shared_ptr<devicesite> Registries::CheckdevicesiteRec(const std::string& id) {
  return deviceSiteMap.LoadOrStoreFunc(id, [&] { return Newdevicesite(id); });
}

std::shared_ptr<mpmsg> Registries::CheckmpRec(const std::string& mountPoint) {
  return mpMsgMap.LoadOrStoreFunc(mountPoint, [&] { return Newmpmsg(mountPoint); });
}

std::shared_ptr<casterid> Registries::CheckCaster(const std::string& casterId) {
  return casterMap.LoadOrStoreFunc(casterId, [&] { return Newcasterid(casterId); });
}

// Lets records whose row was missing be read again without the 5 s wait, for use after rows have
// been added. It posts nothing itself: the reload comes with the next lookup. Session, JO and
// caster status records are not covered and keep their wait.
void Registries::ForgetMissingRows() {
  auto expire = [](auto& m) {
    m.Range([](const std::string&, const auto& rec) {
      auto lk = rec->Lock();
      // A zero reloadT makes the age at the next lookup far greater than 5 s, while loadflag stays
      // -1 until that reload ends.
      if (rec->loadflag == -1) rec->reloadT = utils::Time();
      return true;
    });
  };
  expire(gnssDeviceMap);
  expire(warningDeviceMap);
  expire(deviceStatusMap);
  expire(deviceVerMap);
  expire(deviceStrategyMap);
}

// The first call makes the object, and other threads calling at that moment wait until it is
// ready.
Registries& DefaultRegistries() {
  // Never destroyed: reloads on DefaultWorkers may outlive every static.
  static Registries* r = std::make_unique<Registries>().release();
  return *r;
}

// These free functions work on the process-wide registries only. Code that was handed its own
// Registries must call the members, or it would fill a second set of records.
std::shared_ptr<GnssDevice> CheckGetDevice(const std::string& id) { return DefaultRegistries().CheckGetDevice(id); }
std::shared_ptr<GnssDeviceWarning> CheckWarningDevice(const std::string& id) {
  return DefaultRegistries().CheckWarningDevice(id);
}
std::shared_ptr<devicestatus> CheckdevicestatusRec(const std::string& id) {
  return DefaultRegistries().CheckdevicestatusRec(id);
}
std::shared_ptr<devicever> CheckdeviceverRec(const std::string& id) {
  return DefaultRegistries().CheckdeviceverRec(id);
}
std::shared_ptr<devidestrategy> CheckdevicestrategyRec(const std::string& id) {
  return DefaultRegistries().CheckdevicestrategyRec(id);
}
std::shared_ptr<Mpsession> CheckMpseeion(const std::string& mountPoint) {
  return DefaultRegistries().CheckMpseeion(mountPoint);
}
std::shared_ptr<Jodevice> CheckJodevicestatus(const std::string& mountPoint) {
  return DefaultRegistries().CheckJodevicestatus(mountPoint);
}
// Not to be mixed up with CheckCaster below: this one reads casterStatusMap and may post a reload,
// the other reads casterMap and does not.
std::shared_ptr<CasterID> CheckCasterRec(const std::string& casterId) {
  return DefaultRegistries().CheckCasterRec(casterId);
}
std::shared_ptr<devicemsg> CheckdeviceRec(const std::string& id) { return DefaultRegistries().CheckdeviceRec(id); }
std::shared_ptr<devicesite> CheckdevicesiteRec(const std::string& id) {
  return DefaultRegistries().CheckdevicesiteRec(id);
}
std::shared_ptr<mpmsg> CheckmpRec(const std::string& mountPoint) { return DefaultRegistries().CheckmpRec(mountPoint); }
std::shared_ptr<casterid> CheckCaster(const std::string& casterId) {
  return DefaultRegistries().CheckCaster(casterId);
}

}  // namespace tollgate
