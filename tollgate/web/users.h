// The user cache: one SysUserRec per user id that has a row in sys_users of
// "main", made at the first request that names the id, reloaded at most
// once per 10 s by CheckGetUser (once per 60 s by the NTRIP client check
// through CheckGetUserEx), never removed (a row deleted later leaves an
// empty record). An id without a row gets no entry: it is remembered, with
// the time of its load, in a set of at most kUnknownUserIdsKept ids (an id
// whose load failed is not), so that
// it is read again only after the same age and a flood of made-up ids (at
// login or from a caster) cannot grow memory. Plus the ways handlers get the
// token's user: CheckGetUserFromRequest (token from the body member or the
// query, writes the refusal itself) and CheckGetUserFromR (query only,
// writes nothing).
//
// Thread rule: any thread. Each cached entry guards its fields with a mutex
// of its own; the set of unknown ids has its own mutex; callers get copies.
// Two callers that find one entry stale (or one id new) may both load it.
// The clock is set before the cache is used (tests).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "clock.h"
#include "error.h"
#include "httprec.h"
#include "timeutil.h"

namespace tollgate {

struct SysUserRec {
  std::string UserID;    // fid; empty while the user has no row
  std::string Pass;      // fpassword as stored
  std::string UserName;  // fname
  std::string RoleID;    // fmplist
  std::string project;   // fproject: comma list, empty or "*" for all
  utils::Time lastReloadT;
  int Status = 0;  // no column carries it: every user is usable
};

// Clock of the reload ages (default: the system clock).
void ConfigUserCacheClock(utils::Clock& clock);

// Loads a user's record from the database (the row's fields, or empty
// fields when there is none); an error leaves the record as it was.
using UserLoader = std::function<utils::Error(const std::string& id, SysUserRec& rec)>;

// The cached user, loaded with load, or reloaded when older than maxAge;
// never none (an empty record for an id without a row). An id whose first
// load fails gets an empty record too, but is not remembered as one without
// a row: the next call loads it again. loadErr, when given, receives that
// failure (none otherwise; a failed reload of a cached user is no failure
// here: its cached values are used).
SysUserRec CheckGetUserEx(const std::string& id, utils::Duration maxAge, const UserLoader& load,
                          utils::Error* loadErr = nullptr);
SysUserRec CheckGetUser(const std::string& id, utils::Error* loadErr = nullptr);
// How many ids without a row the cache remembers at most.
inline constexpr size_t kUnknownUserIdsKept = 1024;
// Entries the cache holds now (users with a row and remembered unknown ids).
size_t CachedUserEntries();
// Loads the record from the database.
utils::Error qryUserByID(const std::string& id, SysUserRec& rec);
// The login check: "用户[%s]不存在", "用户[%s]密码不匹配" (also for every
// password when the stored one is empty); kUserLoadFailed when the user is
// not cached and cannot be loaded (the database cannot be reached).
inline constexpr const char* kUserLoadFailed = "加载用户信息出现异常";
utils::Error CheckUserPass(const std::string& id, const std::string& pass);

// The token user of the exchange, kept in TagData; none after writing the
// refusal (errcode 10002).
std::optional<SysUserRec> CheckGetUserFromRequest(PrjHttpUtils::HttpRec& rec);
// The user of the query parameter "token"; none and the error otherwise.
std::pair<std::optional<SysUserRec>, utils::Error> CheckGetUserFromR(const PrjHttpUtils::HttpRequest& r);

}  // namespace tollgate
