// The casters unit: the NTRIP casters' configuration, checks, delay and logs.
// It uses devices, web and core.
//
// Caster management: the configuration a caster runs (a module list built
// from the caster record and the mount points of mp_info), and the checks a
// caster asks for: NTRIP clients against sys_users (through sysUserCache,
// 60 s reload) and NTRIP servers against mp_info (mountPointCache, 60 s
// reload). An unknown mount point is registered with the initial password
// through mainDbExecQueue and refused until its entry is reloaded. An empty
// stored password (as registered while the initial password setting is
// empty) authenticates nobody until an operator sets one.
//
// Every text that fills a placeholder standing inside a JSON string is
// written JSON-escaped; "$heartinterval$" and "$interval$" stand outside
// quotes and take only a decimal number. A configuration that does not
// parse is refused.
//
// A source list (fmplist) is split at "," and its items compared exactly;
// "*" allows every mount point. Digests and mount-point passwords are
// compared in constant time and never logged.
//
// Thread rule: the builders and checks are pure functions (CasterLogIntake
// reads publicBaseURL, which is guarded by its own mutex). The mount-point
// cache may be used from any thread: each entry guards its fields with a
// mutex of its own and callers get copies; a name without a row gets no
// entry but a place in a small bounded set (proj.sys.unknownids.h). The clock and the initial
// password are set during start-up or by tests before requests run; they
// are guarded all the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock.h"
#include "error.h"
#include "generic_api_ex.h"
#include "httprec.h"
#include "users.h"
#include "timeutil.h"

namespace tollgate {

// The caster record of the request member "data"; a missing member is empty.
struct CasterRecord {
  std::string ftid;
  std::string faddr;
  std::string fnumber;
  std::string fmpaddr;
  std::string fheartbeat;
  std::string fstatusfrequency;
  std::string frawdatapath;
  std::string fobspath;
  std::string fephpath;
};

// One mp_info row; a select of 1 chooses the module.
struct CasterMpRow {
  std::string fname;
  int64_t frawselect = 0;
  int64_t fobsselect = 0;
  int64_t fephselect = 0;
};

// The address of the caster log intake for the network logger:
// publicBaseURL without "http://", then "/sys/log/ntripcaster?id=$topic$&type=GNSS".
std::string CasterLogIntake();

// {"list":[gateway, mount-point modules..., net-logger]}; an error when a
// number is not decimal or the text does not parse.
std::pair<std::string, utils::Error> BuildCasterConf(const CasterRecord& caster, const std::vector<CasterMpRow>& mps,
                                                     std::string_view logIntake);

// A mount point of mountPointCache.
struct SysmpRec {
  std::string UserID;    // fname; empty while the mount point has no row
  std::string Pass;      // fconf, plain
  std::string UserName;  // fbelongid
  std::string OrgID;
  std::string RoleID;    // ftype as a decimal number; "2": fed by an NTRIP server
  int Status = 0;
  std::string RecID;
  std::string project;
  std::string Userdesc;
  utils::Time lastReloadT;
};

inline constexpr const char* kDefaultMpInitialPass = "7351";
// Password of a mount point registered on first contact.
std::string mpInitialPass();
void SetMpInitialPass(const std::string& pass);

// New mount points "/ntripcaster/conf/mpinfo" registers in a minute (the
// minute starts with its first registration), "mpinfo-register-per-minute"
// of the application configuration; 0: none. A name beyond the bound is
// refused as an unknown one and not registered; the refusals are logged once
// a minute with their count. A name asked for again within its minute is
// not queued twice. The setting is read as numeric_setting.h reads (whole,
// 0 to kMpRegisterPerMinuteCeiling).
inline constexpr int64_t kDefaultMpRegisterPerMinute = 60;
inline constexpr int64_t kMpRegisterPerMinuteCeiling = 60000;
void SetMpRegisterPerMinute(int64_t n);
// Names refused by the bound since start.
int64_t RefusedMpRegistrations();

// Clock of the mount-point reload ages and of the registration bound
// (default: the system clock).
void ConfigMountPointCacheClock(utils::Clock& clock);

// The lower-case hex MD5 digest of the password text.
std::string MixPass2(std::string_view pass);

// The cached user, loaded by qryUserByID2, reloaded when older than 60 s;
// a first load that fails gives an empty record and its error in loadErr.
SysUserRec CheckGetUser2(const std::string& id, utils::Error* loadErr = nullptr);
// qryUserByID, and a found row's "UserID UserName" as a line on standard
// output (never the password).
utils::Error qryUserByID2(const std::string& id, SysUserRec& rec);
// How many names without a row the mount-point cache remembers at most.
inline constexpr size_t kUnknownMpNamesKept = 256;
// The cached mount point, loaded or reloaded when older than 60 s; never
// none (an empty record for a name without a row, which gets no entry).
// A name whose first load fails is not remembered as without a row: the
// empty record comes with the load's error in loadErr (when given).
SysmpRec CheckGetUser3(const std::string& name, utils::Error* loadErr = nullptr);
// Entries the mount-point cache holds now (with the remembered unknown names).
size_t CachedMountPointEntries();
// Loads the mount point from the database.
utils::Error qryUserByID3(const std::string& name, SysmpRec& rec);

// The refusal text of a client check, empty when allowed.
std::string AccountRefusal(const SysUserRec& user, const std::string& userId, const std::string& pass,
                           const std::string& reqservice);
// The refusal text of a source check of a known mount point, empty when allowed.
std::string MpinfoRefusal(const SysmpRec& mp, const std::string& pass);

struct CasterConfResult {
  int64_t upcnt = 0;  // mp_info rows read
  utils::Error err;   // set: nothing stored or published
  // err came from the database (logged with the statement masked); its
  // text is not for replies.
  bool databaseFailed = false;
};
// Generates from the request member "data", stores fmsg/ftime in the
// caster's row and publishes on "/cmd/<ftid>" with WsHttp2, the store
// committed only once the command was sent (a refused command: err, nothing
// stored). Writes no reply.
CasterConfResult GenerateCasterConf(PrjHttpUtils::HttpRec& rec);
// The generic API's hook: GenerateCasterConf, failures logged and returned.
CasterApplied CasterApplication(PrjHttpUtils::HttpRec& rec);

// "/ntripcaster/conf/application": {"code":0,"upcnt":n}; a refused caster
// record or command {"code":-1,"msg":why}; a database failure
// {"code":-1,"errcode":503,"msg":..}; OPTIONS: empty.
std::pair<int, utils::Error> OnHttpApplication(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);
// "/ntripcaster/conf/get": the stored text; nothing without a row;
// {"code":-1,"errcode":503,"msg":..} when it cannot be read.
std::pair<int, utils::Error> OnHttpNtripcasterget(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);
// "/vey-dc/conf/get": the stored text, else {"code":-1,"msg":"无此分流服务器配置信息"}.
std::pair<int, utils::Error> OnHttpVeydc(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);
// "/ntripcaster/conf/account": the NTRIP client check.
std::pair<int, utils::Error> OnHttpAccount(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);
// "/ntripcaster/conf/mpinfo": the NTRIP server check.
std::pair<int, utils::Error> OnHttpMpinfo(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);

// The caster routes (with the delay query and the log intake of
// proj.casterlog.h) and the generic API's caster hook.
void RegisterNtripcasterManageFunc();

}  // namespace tollgate
