// Developer access: a logged-in user registers a developer key
// ("/api/dev/key/encode", login token as the query parameter "token"); an
// outside application then reads the stations of the key owner's projects
// with that key ("/api/dev/site/list", "/api/dev/site/status"). All three
// work on the data source "main".
//
// Keys are 16 random bytes (RAND_bytes) as 32 lower-case hex digits; the
// reply of a registration never carries the key. A key is refused when no
// row holds it, when its row's fstatus is exactly "0", or when its owner has
// no sys_users row.
//
// Every handler is a ProjHandler that writes its reply itself and returns
// errcode 0, except a registration without a valid token (10002). A failed
// connection or statement is logged and gets the failure reply (route_wrappers.h).
//
// Thread rule: register during start-up; exchanges run in parallel, each
// with its own connection.
#pragma once

#include <string>
#include <utility>

#include "error.h"
#include "httprec.h"
#include "users.h"

namespace tollgate {

std::pair<int, utils::Error> OnHttpEncode(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);
std::pair<int, utils::Error> OnHttpDevelopersitelist(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);
std::pair<int, utils::Error> OnHttpDevelopersitestatus(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);

// A new developer key: 32 lower-case hex digits from 16 random bytes; empty
// when the random source fails.
std::string NewDeveloperKey();

void RegisterDeveloper();

}  // namespace tollgate
