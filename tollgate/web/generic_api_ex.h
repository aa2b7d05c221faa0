// The host hook of the generic database API (HttpRec::OnActionEx of each
// "/api/web/" exchange) and what runs behind it: the "$userid$" value, the
// "userid" variable, the caster configuration before a caster write and the
// reloads after a write that changed rows.
//
// Thread rule: the Set...Hook functions run during start-up, before any
// exchange; the hook made by MakeDBCommHostHook belongs to its exchange's
// thread and ends with the exchange.
#pragma once

#include <functional>
#include <string>

#include "daohelper.h"
#include "error.h"
#include "httprec.h"

namespace tollgate {

// The subscription reloads run after a change of "submanage" (no-op until set).
void SetSubscriptionReloadHook(std::function<void()> reload);
// The caster configuration of "caster" add and update (no-op until set):
// none, or why nothing was stored; database = the text is not for replies.
struct CasterApplied {
  utils::Error err;
  bool database = false;
};
void SetCasterApplicationHook(std::function<CasterApplied(PrjHttpUtils::HttpRec&)> apply);

// The hook of one exchange for the caller userId.
PrjHttpUtils::HttpRec::ActionExFunc MakeDBCommHostHook(std::string userId, PrjHttpUtils::HttpRec& rec);

// By exact request path: the caster configuration for "/api/web/caster/update",
// before the write. True when it replied itself: a caster configuration that
// failed answers {"code":-1,"errcode":503,"msg":..} and the row is not written.
bool OnBeforeDBComm(PrjDBUtils::DAOHelper& dao, PrjHttpUtils::HttpRec& rec);
// By exact request path: the subscription reloads (submanage), ReloadMp
// (mplist) or the caster configuration of "/api/web/caster/add" (after the
// insert), on the caller's thread before the reply. True when it replied
// itself: a caster configuration that failed answers
// {"code":-1,"errcode":503,"msg":..} in place of the insert's success.
bool OnAfterUpdate(PrjDBUtils::DAOHelper& dao, PrjHttpUtils::HttpRec& rec, int kind);

}  // namespace tollgate
