#include "users.h"

#include <openssl/crypto.h>

#include <mutex>

#include "datasource.h"
#include "dbrows.h"
#include "failure_note.h"
#include "logger.h"
#include "token.h"
#include "unknown_ids.h"
#include "syncmap_group.h"
#include "request_dblog.h"

namespace tollgate {
namespace {

struct UserEntry {
  std::mutex mu;
  SysUserRec rec;
};
using UserEntryPtr = std::shared_ptr<UserEntry>;

// Users with a row (an entry stays, emptied, when its row goes away later)
// and the ids that had none.
struct Cache {
  utils::GSyncMapGroup<UserEntryPtr, std::string> users;
  UnknownIds unknown{kUnknownUserIdsKept};
  std::atomic<utils::Clock*> clock{&utils::SystemClock::Instance()};
};

Cache& Users() {
  static auto* c = new Cache;  // read by request threads until exit
  return *c;
}

utils::Time CacheNow() { return utils::Now(*Users().clock.load()); }

SysUserRec Snapshot(UserEntry& e) {
  std::lock_guard lk(e.mu);
  return e.rec;
}

// Loads into a copy and publishes it; on failure the entry keeps its values.
utils::Error Reload(UserEntry& e, const std::string& id, const UserLoader& load) {
  SysUserRec fresh;
  {
    std::lock_guard lk(e.mu);
    fresh = e.rec;
  }
  utils::Error err = load(id, fresh);
  if (err) return err;
  std::lock_guard lk(e.mu);
  fresh.lastReloadT = e.rec.lastReloadT;
  e.rec = std::move(fresh);
  return err;
}

std::string QueryParam(const PrjHttpUtils::HttpRequest& r, const std::string& name) {
  for (const auto& [k, v] : PrjHttpUtils::ParseQuery(r.RawQuery)) {
    if (k == name) return v;
  }
  return "";
}

}  // namespace

void ConfigUserCacheClock(utils::Clock& clock) { Users().clock.store(&clock); }

utils::Error qryUserByID(const std::string& id, SysUserRec& rec) {
  auto [conn, err] = PrjConf::GetDBConn("main");
  if (err) return err;
  auto [row, qerr] = dbutils::GetFirstRow(
      *conn, "select fid, fname, fpassword, fmplist, fproject from sys_users where fid = ?", {id});
  if (qerr) {
    conn->Close();
    return qerr;
  }
  if (row && row->size() >= 5) {
    rec.UserID = (*row)[0].AsString("");
    rec.UserName = (*row)[1].AsString("");
    rec.Pass = (*row)[2].AsString("");
    rec.RoleID = (*row)[3].AsString("");
    rec.project = (*row)[4].AsString("");
  } else {
    rec.UserID.clear();
    rec.UserName.clear();
    rec.Pass.clear();
    rec.RoleID.clear();
    rec.project.clear();
  }
  conn->Close();
  return utils::Error();
}

SysUserRec CheckGetUserEx(const std::string& id, utils::Duration maxAge, const UserLoader& load,
                          utils::Error* loadErr) {
  if (loadErr) *loadErr = utils::Error();
  Cache& cache = Users();
  if (UserEntryPtr entry = cache.users.Get(id, nullptr)) {
    const utils::Time now = CacheNow();
    bool stale = false;
    {
      std::lock_guard lk(entry->mu);
      const utils::Time& t = entry->rec.lastReloadT;
      if (t.IsZero() || now.Sub(t) > maxAge) {
        entry->rec.lastReloadT = now;
        stale = true;
      }
    }
    if (stale) {
      // Answered here: the cached values stand for the record not read.
      utils::FailureScope answered;
      if (auto err = Reload(*entry, id, load)) {
        if (auto t = RequestDbFailureText(dbutils::MaskSqlErrorForDiagnostics(err.Text()))) {
          utils::GlobalLogger()->WarnTypef("DB", "更新用户信息出现异常, 使用缓存用户信息:%s", *t);
        }
      }
    }
    return Snapshot(*entry);
  }

  const utils::Time now = CacheNow();
  if (auto at = cache.unknown.LoadedAt(id); at && !at->IsZero() && now.Sub(*at) <= maxAge) {
    SysUserRec none;
    none.lastReloadT = *at;
    return none;
  }
  auto e = std::make_shared<UserEntry>();
  e->rec.lastReloadT = now;
  if (auto err = load(id, e->rec)) {
    if (auto t = RequestDbFailureText(dbutils::MaskSqlErrorForDiagnostics(err.Text()))) {
      utils::GlobalLogger()->WarnTypef("DB", "加载用户信息出现异常:%s", *t);
    }
    // Not known to have no row: loaded again at the next call.
    if (loadErr) *loadErr = err;
    SysUserRec none;
    none.lastReloadT = now;
    return none;
  }
  if (e->rec.UserID.empty()) {
    cache.unknown.Remember(id, now);
    return e->rec;
  }
  // When two callers load a new user together, the first one stored is kept.
  UserEntryPtr entry = cache.users.LoadOrStore(id, e).first;
  cache.unknown.Forget(id);
  return Snapshot(*entry);
}

size_t CachedUserEntries() { return static_cast<size_t>(Users().users.Count()) + Users().unknown.Size(); }

SysUserRec CheckGetUser(const std::string& id, utils::Error* loadErr) {
  return CheckGetUserEx(id, 10 * utils::Second, qryUserByID, loadErr);
}

utils::Error CheckUserPass(const std::string& id, const std::string& pass) {
  utils::Error loadErr;
  SysUserRec u = CheckGetUser(id, &loadErr);
  if (loadErr) return utils::Error(kUserLoadFailed);
  if (u.UserID.empty()) return utils::Errorf("用户[%s]不存在", id);
  if (u.Status != 0) return utils::Errorf("用户[%s]状态异常", id);
  // An empty stored password is no password: it never matches.
  if (u.Pass.empty() || pass.size() != u.Pass.size() || CRYPTO_memcmp(pass.data(), u.Pass.data(), pass.size()) != 0)
    return utils::Errorf("用户[%s]密码不匹配", id);
  return utils::Error();
}

std::optional<SysUserRec> CheckGetUserFromRequest(PrjHttpUtils::HttpRec& rec) {
  if (const auto* held = std::any_cast<SysUserRec>(&rec.TagData)) return *held;
  const std::string token = rec.QryAsString("token", "");
  if (token.empty()) {
    rec.ResponseJSONValues("code", -1, "msg", std::string("认证失败: 缺少token参数"), "errcode", 10002);
    return std::nullopt;
  }
  auto [err, id] = GetIDFromToken(token);
  if (err) {
    rec.ResponseJSONValues("code", -1, "msg", err.Text(), "errcode", 10002);
    return std::nullopt;
  }
  SysUserRec u = CheckGetUser(id);
  rec.TagData = u;
  return u;
}

std::pair<std::optional<SysUserRec>, utils::Error> CheckGetUserFromR(const PrjHttpUtils::HttpRequest& r) {
  const std::string token = QueryParam(r, "token");
  if (token.empty()) return {std::nullopt, utils::Error("缺少TOKEN参数")};
  auto [err, id] = GetIDFromToken(token);
  if (err) return {std::nullopt, err};
  SysUserRec u = CheckGetUser(id);
  if (u.UserID.empty()) return {std::nullopt, utils::Error("TOKEN无效!!!")};
  return {std::move(u), utils::Error()};
}

}  // namespace tollgate
