// "/api/web/dbcomm/qry" and "/api/web/dbcomm/update": query and write a table
// by name, driven by the definitions of qryResMap (proj.dbcomm.service.h).
// Both routes are behind the login-token gate.
//
// A table named by the request is written as a quoted identifier and never
// reaches the credential tables (sys_users, gnss_developer, any letter case):
// errcode 503, no statement run. Condition values reach SQL escaped inside a
// template or as literals; argument and ordering names as quoted
// identifiers.
//
// Both are ProjHandlers: errcode 503 with the error for a missing resource
// or a failed query, 20000 for a missing key or condition; a failed write is
// logged and gets the failure reply (route_wrappers.h).
//
// Thread rule: register during start-up; exchanges run in parallel, each
// with its own DAOHelper and connection.
#pragma once

#include <string>
#include <utility>

#include "error.h"
#include "httprec.h"
#include "users.h"

namespace tollgate {

std::pair<int, utils::Error> OnHttpDBCommQry(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);
std::pair<int, utils::Error> OnHttpDBCommUpdate(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);

// Whether a request may name this table (not a credential table).
bool DBCommTableAllowed(const std::string& table);

// Registers "basic.goods" and the two routes.
void RegisterDBCommFunc2();

}  // namespace tollgate
