// Login and token routes: "/api/web/sys/login" (user id and password to a
// token valid 720 h) and "/api/web/sys/token/valid" (the token's user).
//
// Thread rule: register during start-up; exchanges run in parallel.
#pragma once

#include <utility>

#include "error.h"
#include "httprec.h"
#include "httptypes.h"
#include "users.h"

namespace tollgate {

void OnHttpSysUserLogin(PrjHttpUtils::ResponseWriter& w, PrjHttpUtils::HttpRequest& r);
std::pair<int, utils::Error> OnHttpSysTokenValid(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);

// Takes the token signing key from the application configuration (a warning
// when there is none) and registers both routes.
void RegisterHttpWebApiSysFuncs();

}  // namespace tollgate
