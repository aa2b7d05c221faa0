// Subscription management of the web client: the projects the logged-in
// user may subscribe to ("/submanage/project") and the reload of the
// scheduled report subscriptions after an edit ("/submanage/reload").
//
// "/submanage/project" checks the login token (query parameter "token")
// itself and refuses with {"code":-1,"errcode":10002,"msg":<token error>}.
// The rows of sys_projects ("main") are limited to the caller's
// projects unless the list is empty or "*": "list" of "fid" and "fname" and
// "code" 0, or "code" -1 alone without a row. A failed connection or
// statement is logged and gets the failure reply (route_wrappers.h).
//
// "/submanage/reload" is behind the login-token gate; it waits for the
// reload and answers {"code":0}, or {"code":-1,"msg":<error>} when the
// reload failed (the registry is then left as it was).
//
// Thread rule: register during start-up; exchanges run in parallel, each
// with its own connection; concurrent reloads are serialised by the
// subscription registry.
#pragma once

#include <utility>

#include "error.h"
#include "httprec.h"
#include "users.h"

namespace tollgate {

std::pair<int, utils::Error> OnHttpProject(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);
std::pair<int, utils::Error> OnHttpReloadUserSub(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);

void Registersubmanage();

}  // namespace tollgate
