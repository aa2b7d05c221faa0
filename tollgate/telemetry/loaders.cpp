/*
 * Fills the in-memory registries in bulk. Each reload function hands a fixed query and a row
 * callback to Load, which opens a helper on one data source, pings it, walks the rows and closes
 * the helper again. A callback reads the key column, gets the record from the registry and only
 * then takes that record's lock to copy the columns in. Columns are read by position, so the
 * SELECT lists in the header and the indexes here must change together. The last two functions
 * work out month table names from a record's key instead.
 */
#include "loaders.h"

#include <mutex>
#include <utility>

#include "daohelper.h"
#include "dbrows.h"
#include "logger.h"
#include "row_read.h"
#include "table_names.h"
#include "time_routines.h"

namespace tollgate {
namespace {

using dbutils::SqlRow;
using dbutils::SqlValue;

// The source ids shared by the loaders. mu guards both strings, because they may be set while a
// load starts on another thread.
struct Sources {
  std::mutex mu;
  std::string main = "main";
  std::string logs = "logs";
};

Sources& TheSources() {
  static auto* s = new Sources;  // read by loaders on any thread until exit
  return *s;
}

// Returns a copy made under the lock, so a run keeps the id it started with even if the ids are
// changed meanwhile.
std::string SourceId(bool logs) {
  std::lock_guard lk(TheSources().mu);
  return logs ? TheSources().logs : TheSources().main;
}

using namespace rowread;

// Runs sql on the data source and calls each(row) for every row, in order.
template <class Each>
void Load(bool logs, std::string_view sqlText, Each each) {
  const std::string sql(sqlText);
  auto dao = PrjDBUtils::NewDAOHelper(SourceId(logs));
  // Connections open lazily: a ping finds a server that cannot be reached.
  utils::Error err = dao->PrepareDBConn();
  if (!err) err = dao->DBConn->Ping();
  if (err) {
    utils::GlobalLogger()->ErrTypef("DB", "重载数据库配置时出现了异常：%s", err.Text());
    // This early return skips the Close at the end, so the helper is closed here as well.
    dao->Close();
    return;
  }
  auto [n, qerr] = dao->RangeRowsEx(sql, [&](int64_t, const SqlRow& row, const dbutils::ColumnNames&,
                                            const utils::Error& rowErr) {
    // A row that comes with an error is not handed on; rows already passed to each stay applied.
    if (rowErr) return false;
    each(row);
    return true;
  });
  (void)n;
  if (qerr)
    utils::GlobalLogger()->WarnTypef("SQL", "SQL(%s)执行异常:%s", dbutils::MaskSqlForDiagnostics(sql),
                                     dbutils::MaskSqlErrorForDiagnostics(qerr.Text()));
  dao->Close();
}

}  // namespace

void SetLoaderDataSources(const std::string& mainId, const std::string& logsId) {
  std::lock_guard lk(TheSources().mu);
  TheSources().main = mainId;
  TheSources().logs = logsId;
}

// Columns 2 (fmap) and 5 (fwarnstatus) are selected but not copied, hence the jump from index 1 to
// 3.
void Reloaddevice(Registries& r) {
  Load(false, kReloaddeviceSql, [&](const SqlRow& row) {
    std::string ftid = Text(row, 1);
    auto rec = r.CheckdeviceRec(ftid);
    // Hashed before ftid is moved into the record below, and before the lock, which then covers
    // only the copying.
    std::string table = DevicemsgHash(ftid);
    auto lk = rec->Lock();
    rec->table = std::move(table);
    rec->fcode = Text(row, 0);
    rec->ftid = std::move(ftid);
    rec->fnetprovider = Text(row, 3);
    rec->fname = Text(row, 4);
    rec->loadflag = 1;
  });
}

void ReloadMp(Registries& r) {
  Load(false, kReloadMpSql, [&](const SqlRow& row) {
    std::string fname = Text(row, 0);
    auto rec = r.CheckmpRec(fname);
    std::string table2 = MpHash(fname, kMpOfflineBase);
    auto lk = rec->Lock();
    rec->table2 = std::move(table2);
    rec->region = Text(row, 1);
    rec->loadflag = 1;
  });
}

void Reloadcaster(Registries& r) {
  Load(false, kReloadcasterSql, [&](const SqlRow& row) {
    std::string ftid = Text(row, 0);
    auto rec = r.CheckCaster(ftid);
    auto lk = rec->Lock();
    rec->id = std::move(ftid);
    rec->loadflag = 1;
  });
}

void Reloaddevicesite(Registries& r) {
  Load(false, kReloaddevicesiteSql, [&](const SqlRow& row) {
    std::string ftid = Text(row, 1);
    auto rec = r.CheckdevicesiteRec(ftid);
    auto lk = rec->Lock();
    rec->fcode = Text(row, 0);
    rec->ftid = std::move(ftid);
    rec->fnetprovider = Text(row, 2);
    rec->fname = Text(row, 3);
    rec->loadflag = 1;
  });
}

void Reloaddevicever(Registries& r) {
  Load(false, kReloaddeviceverSql, [&](const SqlRow& row) {
    const std::string fid = Text(row, 0);
    const int status = Int(row, 1);
    const auto delay = static_cast<float>(Float(row, 3));
    auto strategy = r.CheckdevicestrategyRec(fid);
    auto ver = r.CheckdeviceverRec(fid);
    // One reading serves both records. checkReload counts a record's age from reloadT, so a load
    // 30 s ago keeps a lookup from posting a reload, while one 61 s ago does not.
    const utils::Time now = utils::Now(r.Clock());
    {
      // The inner scope frees the strategy lock before the version lock is taken, so no two record
      // locks are held together.
      auto lk = strategy->Lock();
      strategy->status = status;
      strategy->rawwritedelay = delay;
      strategy->reloadT = now;
      strategy->loadflag = 1;
    }
    auto lk = ver->Lock();
    ver->status = status;
    ver->rawwritedelay = delay;
    ver->tempver = Text(row, 2);
    ver->reloadT = now;
    ver->loadflag = 1;
  });
}

void ReloadOnlineDevice(Registries& r) {
  Load(false, kReloadOnlineDeviceSql, [&](const SqlRow& row) {
    auto rec = r.CheckGetDevice(Text(row, 0));
    auto lk = rec->Lock();
    rec->code = Text(row, 1);
    rec->batteryV = Float(row, 2);
    rec->belong = Text(row, 3);
    rec->netprovider = Text(row, 4);
    rec->batteryflag = Int(row, 5);
    rec->gnsssat = Int(row, 6);
    rec->mountpoint = Text(row, 7);
    rec->loadflag = 1;
  });
}

void ReloadMpsession(Registries& r) {
  Load(true, kReloadMpsessionSql, [&](const SqlRow& row) {
    std::string id = Text(row, 0);
    auto rec = r.CheckMpseeion(id);
    auto lk = rec->Lock();
    rec->id = std::move(id);
    rec->loadflag = 1;
  });
}

void ReloadJodevice(Registries& r) {
  Load(false, kReloadJodeviceSql, [&](const SqlRow& row) {
    auto rec = r.CheckJodevicestatus(Text(row, 1));
    auto lk = rec->Lock();
    rec->Status = Int(row, 0);
    // The query returns the sky time in column 2 and the snr time in column 3.
    rec->snrtime = TimeOf(row, 3);
    rec->skytime = TimeOf(row, 2);
    rec->loadflag = 1;
  });
}

void Reloadloadtraffic(Registries& r) {
  Load(false, kReloadloadtrafficSql, [&](const SqlRow& row) {
    std::string fid = Text(row, 0);
    auto rec = r.CheckdevicestatusRec(fid);
    std::string table = DevicemsgHash(fid);
    auto lk = rec->Lock();
    rec->table = std::move(table);
    rec->id = std::move(fid);
    rec->loadflag = 1;
  });
}

// Copies the key under the lock and hashes it after release. The stored table field is neither
// read nor updated.
std::string DevicemsgTableNow(const devicemsg& rec) {
  std::string id;
  {
    auto lk = rec.Lock();
    id = rec.ftid;
  }
  return DevicemsgHash(id);
}

std::string MpmsgTable2Now(const mpmsg& rec) {
  std::string id;
  {
    auto lk = rec.Lock();
    id = rec.mpid;
  }
  return MpHash(id, kMpOfflineBase);
}

}  // namespace tollgate
