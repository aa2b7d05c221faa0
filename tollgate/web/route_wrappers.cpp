#include "route_wrappers.h"

#include <map>

#include "panic_guard.h"
#include "prjhttputils.h"

namespace tollgate {
namespace {

using PrjHttpUtils::HttpRec;
using PrjHttpUtils::HttpRequest;
using PrjHttpUtils::ResponseWriter;

// Every route that is not behind the login-token gate, with the reason.
const std::map<std::string, RouteAccess, std::less<>>& OpenRoutes() {
  static const auto* routes = new std::map<std::string, RouteAccess, std::less<>>{
      // Stations.
      {"/vey-robot/conf/get", RouteAccess::Device},
      {"/vey-robot/distribution/sign", RouteAccess::Device},
      {"/sys/log/add", RouteAccess::Device},
      // Casters.
      {"/ntripcaster/conf/get", RouteAccess::Device},
      {"/vey-dc/conf/get", RouteAccess::Device},
      {"/ntripcaster/conf/account", RouteAccess::Device},
      {"/ntripcaster/conf/mpinfo", RouteAccess::Device},
      {"/sys/log/ntripcaster", RouteAccess::Device},
      // Outside applications with a developer key.
      {"/api/dev/site/list", RouteAccess::Developer},
      {"/api/dev/site/status", RouteAccess::Developer},
      // Login, and handlers that read the login token (the query's "token")
      // themselves and refuse with their own texts and errcode 10002.
      {"/api/web/sys/login", RouteAccess::Self},
      {"/api/web/", RouteAccess::Self},
      {"/api/dev/key/encode", RouteAccess::Self},
      {"/submanage/project", RouteAccess::Self},
      {"/ntripcaster/conf/delaysec", RouteAccess::Self},
      {"/gnss/addsite", RouteAccess::Self},
      {"/robot/robotstatus", RouteAccess::Self},
      {"/robot/breakdownquery", RouteAccess::Self},
      {"/robot/alarmlognum", RouteAccess::Self},
      {"/robot/alarmlogmsg", RouteAccess::Self},
      {"/robot/boardspeed", RouteAccess::Self},
  };
  return *routes;
}

void DecodeBody(HttpRec& rec) {
  if (rec.DecodeRequestBodyAsJSON() || !rec.Req) rec.Req = wrapper::NewSVObject();
}

void ReplyFailure(HttpRec& rec, int code, const utils::Error& err) {
  rec.ResponseJSONValues("code", -1, "errcode", code, "msg", err.Text());
}

// The gate: the token's user with a name, or none after the refusal.
std::optional<SysUserRec> GateUser(HttpRec& rec) {
  auto user = CheckGetUserFromRequest(rec);
  if (!user) return std::nullopt;
  if (user->UserName.empty()) {
    rec.ResponseJSONValues("code", -1, "msg", std::string("TOKEN无效!!!"), "errcode", 10002);
    return std::nullopt;
  }
  return user;
}

template <class F>
void Guarded(const char* name, F&& fn) {
  try {
    fn();
  } catch (...) {
    utils::PanicHandlerWithDebugString(name);
  }
}

}  // namespace

RouteAccess RouteAccessOf(const std::string& path) {
  const auto& routes = OpenRoutes();
  auto it = routes.find(path);
  return it == routes.end() ? RouteAccess::Token : it->second;
}

PrjHttpUtils::HandlerFunc WrapProjHandler(ProjHandler handler) {
  return [handler = std::move(handler)](ResponseWriter& w, HttpRequest& r) {
    Guarded("ProjHandleFunc", [&] {
      PrjHttpUtils::AllowCrossAccessSet(w);
      auto rec = PrjHttpUtils::NewHttpRec(w, r);
      DecodeBody(*rec);
      auto [code, err] = handler(nullptr, *rec);
      if (code != 0) ReplyFailure(*rec, code, err);
    });
  };
}

PrjHttpUtils::HandlerFunc WrapProjTokenHandler(ProjHandler handler) {
  return [handler = std::move(handler)](ResponseWriter& w, HttpRequest& r) {
    Guarded("ProjHandleTokenFunc", [&] {
      PrjHttpUtils::AllowCrossAccessSet(w);
      auto rec = PrjHttpUtils::NewHttpRec(w, r);
      DecodeBody(*rec);
      auto user = GateUser(*rec);
      if (!user) return;
      auto [code, err] = handler(&*user, *rec);
      if (code != 0) ReplyFailure(*rec, code, err);
    });
  };
}

void ProjHandleFunc(const std::string& path, ProjHandler handler) {
  if (RouteAccessOf(path) == RouteAccess::Token) {
    ProjHandleTokenFunc(path, std::move(handler));
    return;
  }
  PrjHttpUtils::HandleFunc(path, WrapProjHandler(std::move(handler)));
}

void ProjHandleTokenFunc(const std::string& path, ProjHandler handler) {
  PrjHttpUtils::HandleFunc(path, WrapProjTokenHandler(std::move(handler)));
}

void ProjHandlePlainFunc(const std::string& path, PrjHttpUtils::HandlerFunc handler) {
  if (RouteAccessOf(path) != RouteAccess::Token) {
    PrjHttpUtils::HandleFunc(path, std::move(handler));
    return;
  }
  PrjHttpUtils::HandleFunc(path, [handler = std::move(handler)](ResponseWriter& w, HttpRequest& r) {
    bool admitted = false;
    Guarded("ProjHandlePlainFunc", [&] {
      PrjHttpUtils::AllowCrossAccessSet(w);
      auto rec = PrjHttpUtils::NewHttpRec(w, r);
      DecodeBody(*rec);
      admitted = GateUser(*rec).has_value();
    });
    if (admitted) handler(w, r);
  });
}

}  // namespace tollgate
