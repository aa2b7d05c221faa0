#include "generic_api_ex.h"

#include <any>
#include <utility>
#include <vector>

#include "dbcomm_types.h"
#include "loaders.h"

namespace tollgate {
namespace {

using PrjHttpUtils::HttpRec;

struct Hooks {
  std::function<void()> subscriptionReload;
  std::function<CasterApplied(HttpRec&)> casterApplication;
};

Hooks& hooks() {
  static Hooks h;
  return h;
}

std::pair<bool, std::any> NotHandled() { return {false, std::any()}; }

// The errcode of a caster whose configuration was not stored.
constexpr int kCasterConfFailed = 503;

// Answers a caster configuration that failed; false when it did not.
bool RepliedCasterFailure(HttpRec& rec) {
  if (!hooks().casterApplication) return false;
  const CasterApplied applied = hooks().casterApplication(rec);
  if (!applied.err) return false;
  const std::string msg = applied.database ? std::string("分流服务器配置保存失败") : applied.err.Text();
  rec.ResponseJSONValues("code", -1, "errcode", kCasterConfFailed, "msg", msg);
  return true;
}

PrjDBUtils::DAOHelper* DaoArg(const std::vector<std::any>& args) {
  if (args.empty()) return nullptr;
  if (const auto* p = std::any_cast<PrjDBUtils::DAOHelper*>(&args[0])) return *p;
  return nullptr;
}

}  // namespace

void SetSubscriptionReloadHook(std::function<void()> reload) { hooks().subscriptionReload = std::move(reload); }
void SetCasterApplicationHook(std::function<CasterApplied(HttpRec&)> apply) {
  hooks().casterApplication = std::move(apply);
}

HttpRec::ActionExFunc MakeDBCommHostHook(std::string userId, HttpRec& rec) {
  HttpRec* r = &rec;
  return [userId = std::move(userId), r](int code, const std::vector<std::any>& args) -> std::pair<bool, std::any> {
    switch (code) {
      case PrjHttpServ::ActDAOReady: {
        auto* dao = DaoArg(args);
        if (!dao) return NotHandled();
        auto prev = dao->OnConvertSQLValueFunc;
        dao->OnConvertSQLValueFunc = [prev, userId](std::string& field, std::any& value) {
          if (auto* s = std::any_cast<std::string>(&value); s && *s == "$userid$") *s = userId;
          return prev ? prev(field, value) : false;
        };
        // 1: the hook replied (a failure), the API writes nothing.
        const bool replied = OnBeforeDBComm(*dao, *r);
        return {true, std::any(replied ? 1 : 0)};
      }
      case PrjHttpServ::ActAfterUpdate: {
        auto* dao = DaoArg(args);
        int kind = 0;
        if (args.size() > 2) {
          if (const auto* k = std::any_cast<int>(&args[2])) kind = *k;
        }
        // 1: the hook replied (a failure), the API writes nothing more.
        const bool replied = dao && OnAfterUpdate(*dao, *r, kind);
        return {true, std::any(replied ? 1 : 0)};
      }
      case PrjHttpServ::ActCheckVar: {
        const auto* name = args.empty() ? nullptr : std::any_cast<std::string>(&args[0]);
        if (name && *name == "userid") return {true, std::any(userId)};
        return NotHandled();
      }
      default:  // ActGetResConf, ActBeforeInsert, ActBeforeDelete: the API's own way
        return NotHandled();
    }
  };
}

bool OnBeforeDBComm(PrjDBUtils::DAOHelper&, HttpRec& rec) {
  // An added caster is configured after the insert, when its row exists.
  // An updated one before its write, which a failure here forgoes.
  if (rec.ReqR->Path != "/api/web/caster/update") return false;
  return RepliedCasterFailure(rec);
}

bool OnAfterUpdate(PrjDBUtils::DAOHelper&, HttpRec& rec, int) {
  const std::string& path = rec.ReqR->Path;
  if (path == "/api/web/submanage/update" || path == "/api/web/submanage/add" || path == "/api/web/submanage/del") {
    if (hooks().subscriptionReload) hooks().subscriptionReload();
  } else if (path == "/api/web/caster/add") {
    return RepliedCasterFailure(rec);
  } else if (path == "/api/web/mplist/update" || path == "/api/web/mplist/add" || path == "/api/web/mplist/del") {
    ReloadMp();
  }
  return false;
}

}  // namespace tollgate
