/*
 * Builds a stream caster's JSON configuration, stores and sends it, and answers HTTP requests that
 * fetch a stored configuration or check the login of a user or a mount point. A configuration
 * request goes from the request body through templates filled per mount point to one transaction,
 * which commits only after the command was sent. Login checks read records through caches with a
 * 60 s reload age, and pure functions turn a record into a refusal text, empty when accepted. A
 * mount point without a row is queued for registration, within a bound per minute. The caches and
 * the registration counters live for the whole process and have their own locks, as requests run
 * in parallel.
 */
#include "caster_routes.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "datasource.h"
#include "dbconn.h"
#include "dbrows.h"
#include "failure_note.h"
#include "logger.h"
#include "numeric_setting.h"
#include "pkginit.h"
#include "prjconf.h"
#include "process.h"
#include "caster_log.h"
#include "requestframe.h"
#include "route_wrappers.h"
#include "config_builder.h"
#include "generic_api_ex.h"
#include "command_publish.h"
#include "unknown_ids.h"
#include "strutil.h"
#include "supervalue.h"
#include "syncmap_group.h"
#include "consoletrace.h"
#include "request_dblog.h"

namespace tollgate {
namespace {

// The value is JSON-escaped because these placeholders stand inside quoted strings of the
// templates. Placeholders that stand for bare numbers go through ReplaceAll instead.
void Fill(std::string& tpl, std::string_view placeholder, std::string_view value) {
  ReplaceAll(tpl, placeholder, utils::EscapeJsonStrSimple(value));
}

// $heartinterval$ and $interval$ stand without quotes and so become JSON numbers; whatever
// replaces them must be numeric or the whole configuration stops parsing.
constexpr const char* kGateway =
    R"({"id":"vey-dc-caster","type":"ntrip.caster.gw","conf":{"addr":"$ip$","sourcetable":{"default-mp-plugin":"default-mp"},)"
    R"("ntripclt-auth-urlX":"$ntripclt$","ntripsvr-auth-urlX":"$ntripsvr$","ntripsvr_def_heartinterval":$heartinterval$,)"
    R"("ntripsvr_status_interval":$interval$,"ntripsvr_status_o":{"id":"core-wsclt","topic":"/vey-gnss/ntripsvr/status"},)"
    R"("status_o":{"id":"core-wsclt","topic":"/vey-gnss/caster/status","interval":60}}})";
constexpr const char* kRtcm =
    R"({"id":"$mp$-RTCM","type":"gnss.rtcm.filter","conf":{"input":{"id":"vey-dc-caster","topic":"$mp$"},"cache-size":1024,)"
    R"("cache-rtcm-sync":1,"filter-rawfile":"$path$","status_o":{"id":"core-wsclt","topic":"$mp$","interval":60}}})";
constexpr const char* kRinexObs =
    R"({"id":"$mp$-RINEXOBS","type":"gnss.rtcm.rinex.v3.obs.file","conf":{"input":{"id":"vey-dc-caster","topic":"$mp$"},"filename":"$path$"}})";
constexpr const char* kRinexEph =
    R"({"id":"$mp$-RINEXEPH","type":"gnss.rtcm.rinex.v3.eph.file","conf":{"input":{"id":"vey-dc-caster","topic":"$mp$"},"filename":"$path$"}})";
// The scheme is part of the template, so the value for $ip$ has to come without it (see
// CasterLogIntake).
constexpr const char* kNetLogger =
    R"({"id":"net-logger","type":"core.sflogger.netlogger","conf":{"url":"http://$ip$","post_type":"json","loglvl":"INFO","loglvlop":">="}})";

// Makes one module from a per-mount-point template. The name serves both as the prefix of the
// module's id and as the topic it reads, so the modules of one mount point differ by the suffix of
// their ids.
std::string MpModule(const char* tpl, const std::string& mp, const std::string& path) {
  std::string s = tpl;
  Fill(s, "$mp$", mp);
  Fill(s, "$path$", path);
  Fill(s, "#id#", mp);
  return s;
}

}  // namespace

std::string CasterLogIntake() {
  std::string base = publicBaseURL();
  constexpr std::string_view kScheme = "http://";
  // kNetLogger puts the scheme in front again; left in here, it would stand twice in the logger's
  // url.
  if (base.compare(0, kScheme.size(), kScheme) == 0) base.erase(0, kScheme.size());
  // $topic$ is not filled by this program: it stays in the finished configuration as it is, since
  // the logger template has only its $ip$ replaced.
  return base + "/sys/log/ntripcaster?id=$topic$&type=GNSS";
}

// Returns the configuration text, or an empty text and the reason. It touches neither the database
// nor the network, so GenerateCasterConf can refuse bad input before it opens a transaction.
std::pair<std::string, utils::Error> BuildCasterConf(const CasterRecord& caster, const std::vector<CasterMpRow>& mps,
                                                     std::string_view logIntake) {
  // These two values enter the template unquoted and unescaped, so they are checked first; a text
  // such as "5,x" would otherwise change the structure of the JSON.
  if (!IsDecimalNumber(caster.fheartbeat)) return {"", utils::NewError("fheartbeat不是数字")};
  if (!IsDecimalNumber(caster.fstatusfrequency)) return {"", utils::NewError("fstatusfrequency不是数字")};
  std::string gw = kGateway;
  Fill(gw, "$ip$", caster.faddr);
  Fill(gw, "$ntripclt$", caster.fnumber);
  Fill(gw, "$ntripsvr$", caster.fmpaddr);
  ReplaceAll(gw, "$heartinterval$", caster.fheartbeat);
  ReplaceAll(gw, "$interval$", caster.fstatusfrequency);

  std::string mods;
  // A module needs both the mount point's flag at 1 and a path set for the caster. With all three
  // paths set, a mount point with flags 1, 0, 1 adds two modules, RTCM and RINEXEPH; with no paths
  // set it adds none.
  for (const auto& mp : mps) {
    if (mp.frawselect == 1 && !caster.frawdatapath.empty()) mods += MpModule(kRtcm, mp.fname, caster.frawdatapath) + ",";
    if (mp.fobsselect == 1 && !caster.fobspath.empty()) mods += MpModule(kRinexObs, mp.fname, caster.fobspath) + ",";
    if (mp.fephselect == 1 && !caster.fephpath.empty()) mods += MpModule(kRinexEph, mp.fname, caster.fephpath) + ",";
  }
  // The logger is always there and comes last: every mount-point module ends with a comma, and the
  // logger is what follows the last of them. With no modules the list is just gateway and logger.
  std::string logger = kNetLogger;
  Fill(logger, "$ip$", logIntake);

  std::string conf = R"({"list":[)" + gw + "," + mods + logger + "]}";
  // The parse is only a check of the assembled text. The parsed value is dropped and the text
  // itself is returned, so what is stored and sent is exactly what was checked.
  auto [v, err] = wrapper::NewSVFromBuf(conf);
  if (err || !v) return {"", err ? err : utils::NewError("配置不是JSON")};
  return {std::move(conf), utils::Error()};
}

}  // namespace tollgate

namespace tollgate {
namespace {

// The sizes must be compared first, as CRYPTO_memcmp reads a.size() bytes from both sides. Its
// running time does not depend on where the contents differ.
bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// reqservice is empty or an item of the comma list.
bool SourceListed(const std::string& list, const std::string& reqservice) {
  // No source named means nothing to check, so the list is not looked at, even when it is empty.
  if (reqservice.empty()) return true;
  size_t start = 0;
  while (true) {
    size_t end = list.find(',', start);
    // Items are compared whole and with their blanks: "a,b" yields "a" (start 0, end 1) and then
    // "b" (start 2, no further comma), while "a, b" yields " b", which does not match "b". After a
    // trailing comma the last item is empty and matches nothing.
    std::string_view item(list.data() + start, (end == std::string::npos ? list.size() : end) - start);
    if (item == reqservice) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

// One cached mount point. mu guards rec, which callers get only as a copy; it is not held during a
// database read, so a slow reload does not block others asking for the same name.
struct MpEntry {
  std::mutex mu;
  SysmpRec rec;
};
using MpEntryPtr = std::shared_ptr<MpEntry>;

// Mount points with a row, and the names that had none (a refused name is
// queued for registration and loaded again after the reload age).
struct MpCache {
  utils::GSyncMapGroup<MpEntryPtr, std::string> mps;
  UnknownIds unknown{kUnknownMpNamesKept};
  std::atomic<utils::Clock*> clock{&utils::SystemClock::Instance()};
  // Guards initialPass, which is set at registration of the routes and read by request threads.
  std::mutex passMu;
  std::string initialPass = kDefaultMpInitialPass;
};

MpCache& Mps() {
  static auto* c = new MpCache;  // read by request threads until exit
  return *c;
}

utils::Time MpNow() { return utils::Now(*Mps().clock.load()); }

// The registrations of the minute from start.
struct MpRegistrations {
  std::mutex mu;
  // 0 refuses every new name, since the count of names is never below it.
  int64_t perMinute = kDefaultMpRegisterPerMinute;
  utils::Time start;
  // The distinct names admitted in this minute; their number is what is held against perMinute, so
  // repeated requests for one name use up one place.
  std::unordered_set<std::string> names;
  int64_t refused = 0;       // in this minute
  int64_t refusedAll = 0;    // since start
};

MpRegistrations& Registrations() {
  static auto* r = new MpRegistrations;
  return *r;
}

// Called after the lock of the counters was released, so that writing the log does not hold up
// other registrations.
void LogRefusedRegistrations(int64_t n, int64_t perMinute) {
  if (n > 0)
    utils::GlobalLogger()->WarnTypef("caster", "mount-point registrations over the bound of %d a minute: %d refused",
                                     perMinute, n);
}

// True when name may be registered now (and is counted), false when it is
// refused; queued: it was counted in this minute already.
bool AdmitRegistration(const std::string& name, bool& queued) {
  // Example with a bound of 2 and the names a, b, a, c within one minute: a and b are admitted,
  // the second a is admitted with queued set and takes no place, c is refused and counted.
  MpRegistrations& r = Registrations();
  const utils::Time now = MpNow();
  int64_t report = 0, perMinute = 0;
  bool admit = false;
  {
    std::lock_guard lk(r.mu);
    perMinute = r.perMinute;
    // The minute starts with the first call rather than on the clock's full minute. A clock set
    // back also starts a new one; otherwise the old window would last until the clock had caught
    // up.
    if (r.start.IsZero() || now.Sub(r.start) >= utils::Minute || now.Before(r.start)) {
      // Taken before the reset and logged below. No timer is involved: the refusals of a minute
      // are reported by the first call after it ended.
      report = r.refused;
      r.start = now;
      r.names.clear();
      r.refused = 0;
    }
    queued = r.names.contains(name);
    if (queued) {
      admit = true;
    } else if (static_cast<int64_t>(r.names.size()) < r.perMinute) {
      r.names.insert(name);
      admit = true;
    } else {
      // Two counts: this one goes back to 0 with each new minute, refusedAll keeps growing for
      // RefusedMpRegistrations.
      r.refused++;
      r.refusedAll++;
    }
  }
  LogRefusedRegistrations(report, perMinute);
  return admit;
}

}  // namespace

void SetMpRegisterPerMinute(int64_t n) {
  std::lock_guard lk(Registrations().mu);
  // A negative number selects the default; 0 is kept and stops new registrations.
  Registrations().perMinute = n < 0 ? kDefaultMpRegisterPerMinute : n;
}

int64_t RefusedMpRegistrations() {
  std::lock_guard lk(Registrations().mu);
  return Registrations().refusedAll;
}

std::string mpInitialPass() {
  std::lock_guard lk(Mps().passMu);
  return Mps().initialPass;
}

void SetMpInitialPass(const std::string& pass) {
  std::lock_guard lk(Mps().passMu);
  Mps().initialPass = pass;
}

// Only the address is kept, so the clock must outlive every later request. It drives both the
// reload age of the mount points and the minute of the registrations.
void ConfigMountPointCacheClock(utils::Clock& clock) { Mps().clock.store(&clock); }

// The form in which a user's stored password is compared: AccountRefusal passes the given password
// through this first. Mount-point passwords do not go through it.
std::string MixPass2(std::string_view pass) { return utils::MD5(pass); }

// Loads as qryUserByID does and writes a console trace when a user was found; an empty UserID
// without an error means there was none.
utils::Error qryUserByID2(const std::string& id, SysUserRec& rec) {
  utils::Error err = qryUserByID(id, rec);
  if (!err && !rec.UserID.empty()) {
    utils::ConsoleTrace(rec.UserID + " " + rec.UserName, true, utils::kLogTextMax);
  }
  return err;
}

SysUserRec CheckGetUser2(const std::string& id, utils::Error* loadErr) {
  return CheckGetUserEx(id, 60 * utils::Second, qryUserByID2, loadErr);
}

// Reads a mount point into the fields of a user record: fname becomes UserID, fbelongid UserName,
// fconf Pass and ftype RoleID. No row is not an error: it leaves UserID empty, which is what
// callers test. On an error rec is left as it was.
utils::Error qryUserByID3(const std::string& name, SysmpRec& rec) {
  auto [conn, err] = PrjConf::GetDBConn("main");
  if (err) return err;
  auto [row, qerr] =
      dbutils::GetFirstRow(*conn, "select fname, fbelongid, fconf, ftype from mp_info where fname = ?", {name});
  // Closed before the outcome is looked at, so that both ways out are covered.
  conn->Close();
  if (qerr) return qerr;
  if (row && row->size() >= 4) {
    rec.UserID = (*row)[0].AsString("");
    rec.UserName = (*row)[1].AsString("");
    rec.Pass = (*row)[2].AsString("");
    // A NULL type stays empty instead of becoming "0"; a type of 2 becomes "2", the text
    // MpinfoRefusal compares with.
    rec.RoleID = (*row)[3].IsNull() ? "" : std::to_string((*row)[3].AsInt64(0));
    utils::ConsoleTrace(rec.UserID + " " + rec.UserName, true, utils::kLogTextMax);
  } else {
    // On a reload rec comes in with the cached values. Without clearing them, a mount point whose
    // row was deleted would go on with its old password.
    rec.UserID.clear();
    rec.UserName.clear();
    rec.Pass.clear();
    rec.RoleID.clear();
  }
  return utils::Error();
}

// Returns a copy of the mount point's record, with an empty UserID when it has no row. loadErr is
// set only when there is no cached record to fall back on; a failed reload of a cached one is
// logged and answered with the old values.
SysmpRec CheckGetUser3(const std::string& name, utils::Error* loadErr) {
  if (loadErr) *loadErr = utils::Error();
  const utils::Duration kMaxAge = 60 * utils::Second;
  MpCache& cache = Mps();
  if (MpEntryPtr entry = cache.mps.Get(name, nullptr)) {
    const utils::Time now = MpNow();
    bool stale = false;
    SysmpRec fresh;
    {
      std::lock_guard lk(entry->mu);
      const utils::Time& t = entry->rec.lastReloadT;
      if (t.IsZero() || now.Sub(t) > kMaxAge) {
        // Stamped before the read and under the lock, so only this caller reloads; others arriving
        // meanwhile find a recent stamp and use the cached values. A failed read is therefore
        // tried again only after another 60 s.
        entry->rec.lastReloadT = now;
        stale = true;
        fresh = entry->rec;
      }
    }
    if (stale) {
      // Answered here: the cached values stand for the record not read.
      utils::FailureScope answered;
      if (auto err = qryUserByID3(name, fresh)) {
        if (auto t = RequestDbFailureText(dbutils::MaskSqlErrorForDiagnostics(err.Text()))) {
          utils::GlobalLogger()->WarnTypef("DB", "更新用户信息出现异常, 使用缓存用户信息:%s", *t);
        }
      } else {
        std::lock_guard lk(entry->mu);
        // The stamp in the entry is kept, as a later reload may have moved it on while this read
        // ran; the copy's older one would bring the next reload forward.
        fresh.lastReloadT = entry->rec.lastReloadT;
        entry->rec = std::move(fresh);
      }
    }
    std::lock_guard lk(entry->mu);
    return entry->rec;
  }

  const utils::Time now = MpNow();
  // A name found without a row is not queried again for 60 s, so a caster that keeps asking for an
  // unknown mount point costs one query in that time.
  if (auto at = cache.unknown.LoadedAt(name); at && !at->IsZero() && now.Sub(*at) <= kMaxAge) {
    SysmpRec none;
    none.lastReloadT = *at;
    return none;
  }
  // Not yet visible to other threads, so it is filled without taking its lock.
  auto e = std::make_shared<MpEntry>();
  e->rec.lastReloadT = now;
  if (auto err = qryUserByID3(name, e->rec)) {
    if (auto t = RequestDbFailureText(dbutils::MaskSqlErrorForDiagnostics(err.Text()))) {
      utils::GlobalLogger()->WarnTypef("DB", "加载用户信息出现异常:%s", *t);
    }
    // Not known to have no row: loaded again at the next call.
    if (loadErr) *loadErr = err;
    SysmpRec none;
    none.lastReloadT = now;
    return none;
  }
  if (e->rec.UserID.empty()) {
    // Kept apart from mps, so that names without a row never become full entries there.
    cache.unknown.Remember(name, now);
    return e->rec;
  }
  // When two callers load a new mount point together, the first one stored is kept.
  MpEntryPtr entry = cache.mps.LoadOrStore(name, e).first;
  cache.unknown.Forget(name);
  std::lock_guard lk(entry->mu);
  return entry->rec;
}

size_t CachedMountPointEntries() { return static_cast<size_t>(Mps().mps.Count()) + Mps().unknown.Size(); }

// Returns the text of the refusal, empty when accepted. RoleID holds the user's source nodes as a
// comma list, or "*" for all. With the list "a,b", the right password and the source c, the answer
// is that the node is not assigned. An empty stored password matches nothing.
std::string AccountRefusal(const SysUserRec& user, const std::string& userId, const std::string& pass,
                           const std::string& reqservice) {
  if (user.UserID.empty()) return userId + "用户未注册";
  const bool passOk = !user.Pass.empty() && SameSecret(MixPass2(pass), user.Pass);
  const bool listed = SourceListed(user.RoleID, reqservice);
  // "*" is tested on its own because SourceListed compares items literally and would not take it
  // for every source.
  if (passOk && (user.RoleID == "*" || listed)) return "";
  if (!passOk && listed) return "密码错误";
  if (passOk) return "用户未分配此源节点";
  return "密码错误,用户未分配此源节点";
}

// The password is compared as stored, without MixPass2. Type "2" is the one kRegisterMp writes, so
// a mount point registered here fails only on its password.
std::string MpinfoRefusal(const SysmpRec& mp, const std::string& pass) {
  // An empty stored password is none set yet: it never matches.
  const bool passOk = !mp.Pass.empty() && SameSecret(pass, mp.Pass);
  const bool typeOk = mp.RoleID == "2";
  if (passOk && typeOk) return "";
  if (typeOk) return "密码错误";
  if (passOk) return "不是ntripsvr";
  return "密码错误,不是ntripsvr";
}

}  // namespace tollgate

namespace tollgate {
namespace {

using PrjHttpUtils::HttpRec;

// GenerateCasterConf reads these columns by position; their order must stay that of the
// CasterMpRow it fills.
constexpr const char* kSelectMp = "select fname, frawselect, fobsselect, fephselect from mp_info";
constexpr const char* kStoreConf = "update gnss_stream_server set fmsg = ?, ftime = ? where ftid = ?";
constexpr const char* kSelectConf = "select fmsg from gnss_stream_server where ftid = ?";
// An existing row is left as it is (0 rows affected). No "where not exists"
// read: its shared gap lock deadlocks two workers registering different names.
constexpr const char* kRegisterMp =
    "insert into mp_info (fname, fconf, ftype) values (?, ?, 2) on duplicate key update fname = fname";

std::string NowText() { return utils::Now().Local().Format("2006-01-02 15:04:05"); }

// None when the request has no body or its data is not an object. Missing fields become empty
// texts; for the three paths this switches the matching modules off.
std::optional<CasterRecord> CasterOf(HttpRec& rec) {
  if (!rec.Req) return std::nullopt;
  auto data = rec.Req->ValueByName("data");
  if (!data || !data->IsObject()) return std::nullopt;
  CasterRecord c;
  c.ftid = data->StringByName("ftid", "");
  c.faddr = data->StringByName("faddr", "");
  c.fnumber = data->StringByName("fnumber", "");
  c.fmpaddr = data->StringByName("fmpaddr", "");
  c.fheartbeat = data->StringByName("fheartbeat", "");
  c.fstatusfrequency = data->StringByName("fstatusfrequency", "");
  c.frawdatapath = data->StringByName("frawdatapath", "");
  c.fobspath = data->StringByName("fobspath", "");
  c.fephpath = data->StringByName("fephpath", "");
  return c;
}

// The stored configuration of the caster; none when it has no row or on failure (logged).
std::pair<std::optional<std::string>, bool> FetchConf(HttpRec& rec) {
  // Three outcomes: a text and true for a row, none and true when there is no row, none and false
  // when the read failed. The flag lets the routes tell a caster that is not there from a database
  // that did not answer.
  const std::string id = rec.QryAsStringEx("appuuid", "", false);
  const std::string ds = rec.QryAsStringEx("datasourceid", "main", false);
  auto [conn, err] = PrjConf::GetDBConn(ds.empty() ? "main" : ds);
  if (err) {
    if (auto t = RequestDbFailureText(err.Text())) utils::GlobalLogger()->ErrTypef("DB", "重载数据库配置时出现了异常：%s", *t);
    return {std::nullopt, false};
  }
  auto [row, qerr] = dbutils::GetFirstRow(*conn, kSelectConf, {id});
  conn->Close();
  if (qerr) {
    if (auto t = RequestDbFailureText(dbutils::MaskSqlErrorForDiagnostics(qerr.Text()))) {
      utils::GlobalLogger()->WarnTypef("SQL", "SQL(%s)执行异常:%s", dbutils::MaskSqlForDiagnostics(kSelectConf), *t);
    }
    return {std::nullopt, false};
  }
  if (!row || row->empty()) return {std::nullopt, true};
  // A row whose configuration is NULL counts as found, with an empty text.
  return {(*row)[0].IsNull() ? std::string() : (*row)[0].AsString(""), true};
}

}  // namespace

// Checks the input, reads the mount points, builds the text, then stores and sends it. The last
// field of the result tells a database failure, whose text must not reach the client, from faults
// the client may be told.
CasterConfResult GenerateCasterConf(HttpRec& rec) {
  auto caster = CasterOf(rec);
  if (!caster) return {0, utils::NewError("缺少data"), false};
  auto [conn, err] = PrjConf::GetDBConn("main");
  if (err) {
    if (auto t = RequestDbFailureText(err.Text())) utils::GlobalLogger()->ErrTypef("DB", "重载数据库配置时出现了异常：%s", *t);
    return {0, err, true};
  }
  auto [rows, qerr] = dbutils::GetRowList(*conn, kSelectMp);
  if (qerr) {
    conn->Close();
    if (auto t = RequestDbFailureText(dbutils::MaskSqlErrorForDiagnostics(qerr.Text()))) {
      utils::GlobalLogger()->WarnTypef("SQL", "SQL(%s)执行异常:%s", dbutils::MaskSqlForDiagnostics(kSelectMp), *t);
    }
    return {0, qerr, true};
  }
  std::vector<CasterMpRow> mps;
  mps.reserve(rows.size());
  for (const auto& r : rows) {
    if (r.size() < 4) continue;
    mps.push_back({r[0].AsString(""), r[1].AsInt64(0), r[2].AsInt64(0), r[3].AsInt64(0)});
  }
  auto [conf, berr] = BuildCasterConf(*caster, mps, CasterLogIntake());
  if (berr) {
    conn->Close();
    utils::GlobalLogger()->WarnTypef("caster", "分流服务器配置生成失败:%s", utils::LogText(berr.Text()));
    return {0, berr, false};
  }
  // The stored configuration and its command go together: committed only
  // once the command was sent, rolled back when it was not.
  dbutils::WriteTxn tx = PrjHttpServ::RequestFrame(rec).Txn(*conn);
  auto logStore = [](const std::string& stmt, const utils::Error& e) {
    if (auto t = RequestDbFailureText(dbutils::MaskSqlErrorForDiagnostics(e.Text()))) {
      utils::GlobalLogger()->WarnTypef("SQL", "SQL(%s)执行异常:%s", dbutils::MaskSqlForDiagnostics(stmt), *t);
    }
  };
  // Each step runs only when the one before it went well, so eerr holds the first error. All three
  // are checked before the command is sent.
  utils::Error eerr = tx.BeginError();
  if (!eerr) eerr = tx.Write().Exec(kStoreConf, {conf, NowText(), caster->ftid}).second;
  if (!eerr) eerr = tx.Fault();
  if (eerr) {
    logStore(kStoreConf, eerr);
    return {0, eerr, true};
  }
  // Sent while the update is still uncommitted: when sending fails, the rollback leaves the former
  // configuration in the table, matching what the caster still runs on.
  if (auto perr = WsHttp2(conf, caster->ftid, rec)) {
    (void)tx.RollBack();
    return {0, utils::Errorf("分流服务器配置发送失败:%s", perr.Text()), false};
  }
  if (auto cerr = tx.Commit()) {
    logStore("COMMIT", cerr);
    return {0, cerr, true};
  }
  conn->Close();
  // The count reported as upcnt is that of the mount-point rows read, not of the modules built or
  // the rows updated.
  return {static_cast<int64_t>(rows.size()), utils::Error(), false};
}

// The form the application hook takes: the same work as the route, without the count and without
// writing a reply.
CasterApplied CasterApplication(HttpRec& rec) {
  CasterConfResult r = GenerateCasterConf(rec);
  return {std::move(r.err), r.databaseFailed};
}

std::pair<int, utils::Error> OnHttpApplication(const SysUserRec*, HttpRec& rec) {
  if (rec.ReqR->Method == "OPTIONS") return {0, utils::Error()};
  // A post without data gets an empty reply; data that is there but not an object goes on and is
  // answered with code -1.
  if (!rec.Req || !rec.Req->ValueByName("data")) return {0, utils::Error()};
  const CasterConfResult r = GenerateCasterConf(rec);
  // A database failure is logged and answered as a failure; its text is
  // not for the client.
  if (r.databaseFailed) return {503, utils::Error("分流服务器配置保存失败")};
  if (r.err) {
    rec.ResponseJSONValues("code", -1, "msg", r.err.Text());
  } else {
    rec.ResponseJSONValues("code", 0, "upcnt", r.upcnt);
  }
  return {0, utils::Error()};
}

std::pair<int, utils::Error> OnHttpNtripcasterget(const SysUserRec*, HttpRec& rec) {
  auto [text, ok] = FetchConf(rec);
  // Not the empty reply of a caster without a row.
  if (!ok) return {503, utils::Error("分流服务器配置读取失败")};
  // The stored text is the reply itself, without an added code. A caster without a row leaves the
  // reply empty.
  if (text) rec.ResponseJSONValues(*text);
  return {0, utils::Error()};
}

std::pair<int, utils::Error> OnHttpVeydc(const SysUserRec*, HttpRec& rec) {
  auto [text, ok] = FetchConf(rec);
  if (text) {
    rec.ResponseJSONValues(*text);
  } else if (ok) {
    // Unlike OnHttpNtripcasterget, this route names a missing row in its reply.
    rec.ResponseJSONValues("code", -1, "msg", std::string("无此分流服务器配置信息"));
  }
  return {0, utils::Error()};
}

std::pair<int, utils::Error> OnHttpAccount(const SysUserRec*, HttpRec& rec) {
  std::string id = rec.QryAsStringEx("clientid", "", false);
  // The user's id may come under either name; clientid wins when both are given.
  if (id.empty()) id = rec.QryAsStringEx("id", "", false);
  const std::string pass = rec.QryAsStringEx("pass", "", false);
  const std::string reqservice = rec.QryAsStringEx("reqservice", "", false);
  utils::Error loadErr;
  const SysUserRec user = CheckGetUser2(id, &loadErr);
  if (loadErr) {
    // Not "unregistered": the user's row could not be read.
    rec.ResponseJSONValues("code", -1, "msg", std::string("用户信息读取失败"));
    return {0, utils::Error()};
  }
  const std::string refusal = AccountRefusal(user, id, pass, reqservice);
  if (refusal.empty()) {
    rec.ResponseJSONValues("code", 0);
  } else {
    rec.ResponseJSONValues("code", -1, "msg", refusal);
  }
  return {0, utils::Error()};
}

std::pair<int, utils::Error> OnHttpMpinfo(const SysUserRec*, HttpRec& rec) {
  const std::string pass = rec.QryAsStringEx("pass", "", false);
  // On this route reqservice carries the mount point's name, while OnHttpAccount takes it for the
  // source a user asks for.
  const std::string name = rec.QryAsStringEx("reqservice", "", false);
  utils::Error loadErr;
  const SysmpRec mp = CheckGetUser3(name, &loadErr);
  if (loadErr) {
    // Not "unregistered": nothing is registered for a row that could not be read.
    rec.ResponseJSONValues("code", -1, "msg", std::string("源节点信息读取失败"));
    return {0, utils::Error()};
  }
  if (mp.UserID.empty()) {
    bool queued = false;
    // AdmitRegistration must run first, as it sets queued. Only the first request for a name in a
    // minute goes on to queue the insert; later ones and refused ones get the same reply without
    // it.
    if (!AdmitRegistration(name, queued) || queued) {
      rec.ResponseJSONValues("code", -1, "msg", name + "源节点未注册");
      return {0, utils::Error()};
    }
    // Read now and captured by value with the name, because the insert runs later on the queue,
    // after this request has ended.
    const std::string initial = mpInitialPass();
    // A registration sets the row once: a newer one of the name replaces the one waiting.
    (void)mainDbExecQueue().PushLatestDBExecQueue([name, initial](dbutils::DBConn&, dbutils::Writer& w, PrjDBUtils::Db_exec_rec&) -> utils::Error {
      // A row that already exists yields 0 affected rows, so repeating the insert changes nothing
      // and logs nothing. The error is returned in every case, and a transient one is left to the
      // queue without a log line.
      auto [res, err] = w.Exec(kRegisterMp, {name, initial});
      if (err && dbutils::IsTransient(err)) {
        // The queue runs it again.
      } else if (err) {
        if (auto t = RequestDbFailureText(dbutils::MaskSqlErrorForDiagnostics(err.Text()))) {
          utils::GlobalLogger()->WarnTypef("sql", "sql(%s)异常:%s", dbutils::MaskSqlForDiagnostics(kRegisterMp), *t);
        }
      } else if (res.rowsAffected > 0 && initial.empty()) {
        utils::GlobalLogger()->WarnTypef("caster", "源节点%s已注册,尚无密码,设置密码前不能接入",
                                         utils::LogText(name));
      } else if (res.rowsAffected > 0) {
        utils::GlobalLogger()->WarnTypef("caster", "源节点%s已注册", utils::LogText(name));
      }
      return err;
    }, "mp_info|" + name, PrjDBUtils::DBExecRerun::kWhenCut, PrjDBUtils::DBExecTx::kOneWrite);
    // The caster has to ask again. The name was remembered as unknown by CheckGetUser3, so with a
    // row inserted a second later, a request after 30 s still gets this reply and one after 61 s
    // reads the new row.
    rec.ResponseJSONValues("code", -1, "msg", name + "源节点未注册");
    return {0, utils::Error()};
  }
  const std::string refusal = MpinfoRefusal(mp, pass);
  if (refusal.empty()) {
    rec.ResponseJSONValues("code", 0);
  } else {
    rec.ResponseJSONValues("code", -1, "msg", refusal);
  }
  return {0, utils::Error()};
}

void RegisterNtripcasterManageFunc() {
  // The settings are applied before the routes are registered, so no request meets the defaults by
  // accident. Without an application configuration the defaults stay in force.
  if (auto conf = PrjConf::AppConfig()) {
    SetMpInitialPass(conf->StringByName("mp-initial-pass", kDefaultMpInitialPass));
    SetMpRegisterPerMinute(PrjConf::WholeSetting(
        *conf, {"mpinfo-register-per-minute", kDefaultMpRegisterPerMinute, 0, 0, kMpRegisterPerMinuteCeiling}));
  }
  // MpinfoRefusal never accepts an empty stored password, so the warning tells the operator at
  // start that new mount points will wait for one.
  if (mpInitialPass().empty())
    utils::GlobalLogger()->WarnTypef("caster", "mp-initial-pass为空: 新注册的源节点在设置密码前不能接入");
  ProjHandleFunc("/ntripcaster/conf/application", OnHttpApplication);
  ProjHandleFunc("/ntripcaster/conf/get", OnHttpNtripcasterget);
  ProjHandleFunc("/vey-dc/conf/get", OnHttpVeydc);
  ProjHandleFunc("/ntripcaster/conf/account", OnHttpAccount);
  ProjHandleFunc("/ntripcaster/conf/mpinfo", OnHttpMpinfo);
  ProjHandleFunc("/ntripcaster/conf/delaysec", OnHttpDelaysectest);
  ProjHandleFunc("/sys/log/ntripcaster", OnHttpNtripcasterlog);
  SetCasterApplicationHook(CasterApplication);
}

}  // namespace tollgate
