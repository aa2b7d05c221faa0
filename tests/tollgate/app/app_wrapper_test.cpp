// Handler wrappers and the route table's access rule, called through the
// shared route table without a server.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "error.h"
#include "prjhttputils.h"
#include "process.h"
#include "route_wrappers.h"
#include "login_routes.h"
#include "token.h"
#include "servemux.h"
#include "supervalue.h"

using namespace tollgate;
using PrjHttpUtils::HttpRec;
using PrjHttpUtils::HttpRequest;
using PrjHttpUtils::ResponseWriter;

namespace {

// Runs the handler registered for the target's path in the calling thread and returns what it
// wrote. The target is split at the first "?": "/a?id=7" gives the path "/a" and the query "id=7".
ResponseWriter Call(const std::string& method, const std::string& target, const std::string& body = "") {
  HttpRequest r;
  r.Method = method;
  r.RequestURI = target;
  const auto q = target.find('?');
  // Without a "?" q is npos, and substr(0, npos) is the whole target.
  r.Path = target.substr(0, q);
  r.RawQuery = q == std::string::npos ? "" : target.substr(q + 1);
  r.Body = body;
  ResponseWriter w;
  const auto* h = PrjHttpUtils::DefaultServeMux().Match(r.Path);
  // ADD_FAILURE marks the test failed but does not leave the function, and the fatal ASSERT macros
  // cannot be used where a value is returned. Hence the explicit return of an unwritten response.
  if (h == nullptr) {
    ADD_FAILURE() << "no route for " << r.Path;
    return w;
  }
  (*h)(w, r);
  return w;
}

wrapper::SuperValue Json(const ResponseWriter& w) {
  auto [v, err] = wrapper::NewSVFromBuf(w.Body());
  EXPECT_FALSE(err) << w.Body();
  // A body that does not parse has already failed the test. The empty object lets the caller's
  // lookups go on with their defaults instead of dereferencing a null value.
  return v ? *v : wrapper::NewSVObject();
}

void ExpectRefusal(const ResponseWriter& w, const std::string& msg) {
  auto v = Json(w);
  // The default 0 differs from both expected codes, so a missing member fails as a wrong one does.
  EXPECT_EQ(v.IntByName("code", 0), -1) << w.Body();
  EXPECT_EQ(v.IntByName("errcode", 0), 10002) << w.Body();
  EXPECT_EQ(v.StringByName("msg", ""), msg) << w.Body();
}

// Records the failures the guard catches instead of writing dumps.
struct CaughtFailures {
  CaughtFailures() {
    // The handler holds this object's address, so the object must stay in place while it is
    // installed.
    prev = utils::SetFailureHandler([this](const utils::CaughtFailure& f) {
      std::lock_guard lk(mu);
      texts.push_back(f.text + "|" + f.debugText);
    });
  }
  // The earlier handler is put back before the members are destroyed, so no failure is recorded
  // into a dead object.
  ~CaughtFailures() { utils::SetFailureHandler(prev); }
  std::mutex mu;
  std::vector<std::string> texts;
  utils::FailureHandler prev;
};

}  // namespace

TEST(ProjHandleFunc, OpenRouteGetsEveryMethodWithCrossOriginHeadersAndAnEmptyObjectForNonJson) {
  std::vector<std::string> seen;
  // The handler refers to the local vector, so this route may be called only while the test runs.
  ProjHandleFunc("/vey-robot/conf/get", [&](const SysUserRec* user, HttpRec& rec) {
    EXPECT_EQ(user, nullptr);
    seen.push_back(rec.ReqR->Method + ":" + rec.Req->AsJSONBytes(true) + ":" + rec.QryAsString("id", "-"));
    rec.ResponseJSONValues("code", 0);
    return std::pair{0, utils::Error()};
  });
  for (const char* method : {"OPTIONS", "POST"}) {
    // The id is in the query and in the body with different values, and the body is not JSON. The
    // handler must see 7 from the query and an empty object for the body.
    auto w = Call(method, "/vey-robot/conf/get?id=7", "id=8&not json");
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.GetHeader("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(w.GetHeader("Access-Control-Allow-Methods"), "POST, GET, OPTIONS, DELETE");
    EXPECT_EQ(w.GetHeader("Access-Control-Allow-Headers"), "Origin, X-Requested-With, Content-Type, Accept");
    EXPECT_EQ(w.Body(), R"({"code":0})");
  }
  // On an open route OPTIONS reaches the handler like any other method.
  EXPECT_EQ(seen, (std::vector<std::string>{"OPTIONS:{}:7", "POST:{}:7"}));
}

TEST(ProjHandleFunc, ErrcodeMakesTheEnvelopeOnlyWhenNothingWasReplied) {
  struct Case {
    const char* path;
    bool replies;
    int code;
    const char* body;
  } cases[] = {
      {"/sys/log/add", false, 503, R"({"code":-1,"errcode":503,"msg":"no source"})"},
      {"/ntripcaster/conf/get", true, 20000, R"({"code":0,"mine":1})"},
      {"/vey-dc/conf/get", false, 0, ""},
  };
  for (const auto& c : cases) {
    // The case is captured by copy, because the handler stays in the route table after this turn
    // of the loop.
    ProjHandleFunc(c.path, [c](const SysUserRec*, HttpRec& rec) {
      if (c.replies) rec.ResponseJSONValues("code", 0, "mine", 1);
      return std::pair{c.code, utils::Error("no source")};
    });
    auto w = Call("GET", c.path);
    EXPECT_EQ(w.Status(), 200) << c.path;
    // A non-zero code with no reply is made into the envelope with the error's text. A reply
    // already written stands even with code 20000, and code 0 leaves the body empty although an
    // error text was returned.
    EXPECT_EQ(w.Body(), c.body) << c.path;
  }
}

TEST(ProjHandleFunc, FailureIsDumpedWithTheWrapperNameAndLeavesNoReply) {
  CaughtFailures caught;
  // The return type is spelled out because a body that only throws would be deduced as void.
  ProjHandleFunc("/ntripcaster/conf/account", [](const SysUserRec*, HttpRec&) -> std::pair<int, utils::Error> {
    throw utils::Panic("boom");
  });
  auto w = Call("GET", "/ntripcaster/conf/account?token=secret");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "");
  ASSERT_EQ(caught.texts.size(), 1u);
  EXPECT_NE(caught.texts[0].find("boom|ProjHandleFunc"), std::string::npos) << caught.texts[0];
  // The query carried a token, and the recorded failure must not repeat it.
  EXPECT_EQ(caught.texts[0].find("secret"), std::string::npos);
}

TEST(RouteTable, EveryRouteOutsideTheOpenListIsGated) {
  EXPECT_EQ(RouteAccessOf("/sys/log/ntripcaster"), RouteAccess::Device);
  EXPECT_EQ(RouteAccessOf("/api/dev/site/list"), RouteAccess::Developer);
  for (const char* path : {"/gnss/dbsql", "/robot/cpumemory", "/robot/informationpreview", "/gnss/gnssdelay",
                           "/submanage/reload", "/api/sys/res/update", "/api/web/dbcomm/qry"})
    EXPECT_EQ(RouteAccessOf(path), RouteAccess::Token) << path;
  // The routes whose handlers read the query's token and answer their own refusal.
  for (const char* path : {"/gnss/addsite", "/robot/robotstatus", "/robot/breakdownquery", "/robot/alarmlognum",
                           "/robot/alarmlogmsg", "/robot/boardspeed", "/submanage/project", "/api/web/",
                           "/api/dev/key/encode", "/ntripcaster/conf/delaysec"})
    EXPECT_EQ(RouteAccessOf(path), RouteAccess::Self) << path;

  // Both handlers raise this one counter, so a zero later shows that neither was reached.
  int called = 0;
  auto count = [&](const SysUserRec*, HttpRec&) {
    called++;
    return std::pair{0, utils::Error()};
  };
  ProjHandleFunc("/robot/cpumemory", count);
  ProjHandlePlainFunc("/api/sys/res/update", [&](ResponseWriter&, HttpRequest&) { called++; });
  ExpectRefusal(Call("GET", "/robot/cpumemory"), "认证失败: 缺少token参数");
  // The token is also read from a JSON body. "a.b" has two segments where a token has three, so it
  // is refused before any decoding.
  ExpectRefusal(Call("POST", "/robot/cpumemory", R"({"token":"a.b"})"),
                "token contains an invalid number of segments");
  // Three segments pass the count, but a single character such as "x" cannot be valid base64. The
  // plain handler is gated in the same way as the other kind.
  ExpectRefusal(Call("GET", "/api/sys/res/update?token=x.y.z"), "token is malformed: illegal base64 data");
  EXPECT_EQ(called, 0);
  // OPTIONS is answered without a token, but by the gate: the counter is still zero at the end,
  // unlike on an open route.
  EXPECT_EQ(Call("OPTIONS", "/robot/cpumemory").GetHeader("Access-Control-Allow-Origin"), "*");

  // A valid token of an id that has no row (no database here): no name.
  SetTokenSigningKey("0123456789ab");
  // The token is well signed and good for a minute, so only the lookup of its user can refuse it.
  const std::string token = MakeToken("ghost", utils::Now().Add(60 * utils::Second));
  ExpectRefusal(Call("GET", "/robot/cpumemory?token=" + token), "TOKEN无效!!!");
  // The key is shared by the whole process, and the login check in the next test expects none to
  // be set.
  SetTokenSigningKey("");
  EXPECT_EQ(called, 0);
}

TEST(RouteTable, LongestPatternWins) {
  RegisterHttpWebApiSysFuncs();
  std::vector<std::string> hits;
  // The pattern ending in a slash takes the paths below it that have no longer match.
  ProjHandlePlainFunc("/api/web/", [&](ResponseWriter&, HttpRequest& r) { hits.push_back("subtree:" + r.Path); });
  ProjHandleFunc("/api/web/dbcomm/qry", [&](const SysUserRec*, HttpRec&) {
    hits.push_back("qry");
    return std::pair{0, utils::Error()};
  });
  Call("GET", "/api/web/monitorlog/list");
  EXPECT_EQ(hits, std::vector<std::string>{"subtree:/api/web/monitorlog/list"});
  // The exact routes under the subtree take precedence over it.
  ExpectRefusal(Call("GET", "/api/web/dbcomm/qry"), "认证失败: 缺少token参数");
  // The refusal for a missing token shows that the exact route was chosen, since the subtree's
  // handler would have recorded a hit.
  ExpectRefusal(Call("GET", "/api/web/sys/token/valid"), "认证失败: 缺少token参数");
  // Login needs no token, so it gets past the gate. Its errcode 10001 comes from the login itself,
  // where a refusal by the gate has 10002.
  auto login = Json(Call("POST", "/api/web/sys/login", R"({"userid":"a","pass":"b"})"));
  EXPECT_EQ(login.IntByName("code", 0), -1);
  EXPECT_EQ(login.IntByName("errcode", 0), 10001);  // no signing key configured
  EXPECT_EQ(hits.size(), 1u);
}
