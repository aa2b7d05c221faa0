// The web unit: the web client's API (login and tokens, these wrappers and the
// route access rule, the generic database API host, the dbcomm routes,
// dashboards, delay, receiver logs, project list, developer access). It uses
// alarms, telemetry and core.
//
// Handler wrappers of the web API and the access rule of its route table.
//
// A ProjHandler gets the token user (or none) and the exchange and returns
// (errcode, error): errcode 0 means it replied itself or leaves the reply
// empty; any other errcode makes the wrapper reply {"code":-1,"errcode":..,
// "msg":..} (at most one reply per exchange).
//
// Access: every route is behind the login-token gate (errcode 10002 without
// a valid token) unless RouteAccessOf lists it as called by stations or
// casters, as guarded by a developer key, or as checking the login token in
// its own handler. ProjHandleFunc and ProjHandlePlainFunc apply that rule, so
// a route added later is gated unless it is entered in that one list.
//
// A handler that meets a failure (a statement or its connection fails, a
// queue refuses a push: utils::FailureScope) and does not answer it with a
// failure reply (a status other than 200, or a JSON object whose "code" is
// not 0) gets the failure reply {"code":-1,"errcode":503,"msg":..} (a
// refusal's own text, a statement's error masked) from its wrapper in
// place of whatever it replied: never an empty success, nor the success it
// wrote. A failure the handler answers on purpose with a success (a cached
// record used in place of one that could not be read) is met inside a
// FailureScope of its own, which keeps it from the wrapper's. The plain
// handlers get the same, and so does a handler registered with
// AnswerUnansweredFailures.
//
// Both wrappers set the cross-origin headers, read the whole body as JSON
// into Req (an empty object when it is not JSON) and run the exchange under
// the failure guard: a failure writes a dump (debug text the wrapper's name,
// never the URL, which may carry a token) and the exchange ends with
// whatever was replied before, else empty.
//
// Thread rule: register during start-up only (the route table is read
// without a lock while serving); exchanges run in parallel and share
// nothing here.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "error.h"
#include "httprec.h"
#include "httptypes.h"
#include "users.h"

namespace tollgate {

using ProjHandler = std::function<std::pair<int, utils::Error>(const SysUserRec* user, PrjHttpUtils::HttpRec& rec)>;

enum class RouteAccess {
  Token,      // behind the login-token gate
  Device,     // called by stations and casters
  Developer,  // checked by a developer key
  Self,       // the handler checks the login token itself
};

// The access of a route path (Token for every path not listed).
RouteAccess RouteAccessOf(const std::string& path);

// Registers the handler; gated unless RouteAccessOf says otherwise. An open
// route's handler gets no user.
void ProjHandleFunc(const std::string& path, ProjHandler handler);
// Always gated; the handler gets the token's user.
void ProjHandleTokenFunc(const std::string& path, ProjHandler handler);
// A plain handler of the route table under the same access rule (the gate
// writes its refusal before the handler would run). No wrapper otherwise.
void ProjHandlePlainFunc(const std::string& path, PrjHttpUtils::HandlerFunc handler);

// The errcode of a failure a handler met and left unanswered.
inline constexpr int kUnansweredFailure = 503;

// A plain handler that gets the failure reply for a failure it met and
// did not answer with a failure reply.
PrjHttpUtils::HandlerFunc AnswerUnansweredFailures(PrjHttpUtils::HandlerFunc handler);

// The wrapped handlers themselves, for registration elsewhere and tests.
PrjHttpUtils::HandlerFunc WrapProjHandler(ProjHandler handler);
PrjHttpUtils::HandlerFunc WrapProjTokenHandler(ProjHandler handler);

}  // namespace tollgate
