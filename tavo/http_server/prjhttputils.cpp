/*
 * Registers the default routes, counts uptime and runs the configured server until it stops. A
 * request goes through DefaultServeMux to its handler, passing the filters where HandleFunc
 * registered the route. StartHttpSvrFromConfEx keeps the server as a local object and publishes it
 * through two pointers: currentSvr under svrMu for the stop calls, and infoSvr under infoMu for
 * the counts. Both are cleared before that function returns, and routes, filters and contributors
 * must be in place before it serves.
 */
#include "prjhttputils.h"

#include <re2/re2.h>

#include <charconv>
#include <chrono>
#include <mutex>
#include <thread>

#include "httprec.h"
#include "httpserver.h"
#include "logger.h"
#include "monitorpage.h"
#include "numeric_setting.h"
#include "panic_guard.h"
#include "time_routines.h"
#include "timeutil.h"

namespace PrjHttpUtils {

std::atomic<int64_t> runSecs{0};

namespace {

std::atomic<int32_t> tickerStarted{0};

std::vector<AppInfoFunc>& appInfoFuncs() {
  static auto* v = new std::vector<AppInfoFunc>;
  return *v;
}

std::mutex svrMu;
// Points at a local of StartHttpSvrFromConfEx, so it may be used only while svrMu is held.
HttpServer* currentSvr = nullptr;
bool stoppedForGood = false;  // by StopHttpSvrForGood
std::atomic<int> handlersLeftAtStop{0};
// The serving server for "/proj/app/info": its own lock, as a stop holds
// svrMu through its grace.
std::mutex infoMu;
// Set only around Serve, so counts are reported for a server that is serving and not for one still
// binding.
HttpServer* infoSvr = nullptr;

}  // namespace

std::vector<filter_rec>& filterList() {
  static auto* v = new std::vector<filter_rec>;
  return *v;
}

// The URI includes the query, so MatchExact on "/hello" does not match "/hello?x=1", while
// MatchPrefix does. An unknown matchtype matches nothing.
bool filter_rec::IsMatch(std::string_view uri) const {
  switch (matchtype) {
    case MatchExact:
      return uri == matchuri;
    case MatchPrefix:
      return uri.starts_with(matchuri);
    case MatchContains:
      return uri.find(matchuri) != std::string_view::npos;
    case MatchRegexp: {
      if (re) return re->ok() && RE2::PartialMatch(uri, *re);
      RE2 local(matchuri, RE2::Quiet);
      return local.ok() && RE2::PartialMatch(uri, local);
    }
    default:
      return false;
  }
}

filter_rec NewFilterRec(std::string matchuri, uint8_t matchtype,
                        std::function<bool(ResponseWriter&, HttpRequest&)> handler) {
  filter_rec f;
  f.matchuri = std::move(matchuri);
  f.matchtype = matchtype;
  f.handler = std::move(handler);
  // Compiles from f.matchuri because the parameter has been moved from by now. A bad expression
  // still leaves re set, and IsMatch then finds ok() false.
  if (matchtype == MatchRegexp) f.re = std::make_shared<const RE2>(f.matchuri, RE2::Quiet);
  return f;
}

void AddAppInfoOutputFunc(AppInfoFunc fn) { appInfoFuncs().push_back(std::move(fn)); }

// The filter list is read on each request and not when wrapping, so filters added after a route
// was registered still apply to it. The first matching filter that returns false ends the request,
// and it must have written the reply itself.
HandlerFunc WrapHandle(HandlerFunc handler) {
  return [handler = std::move(handler)](ResponseWriter& w, HttpRequest& r) {
    for (const auto& f : filterList()) {
      if (f.IsMatch(r.RequestURI) && f.handler && !f.handler(w, r)) return;
    }
    handler(w, r);
  };
}

void HandleFunc(const std::string& pattern, HandlerFunc handler) {
  DefaultServeMux().Handle(pattern, WrapHandle(std::move(handler)));
}

void SayHello(ResponseWriter& w, HttpRequest&) {
  AllowCrossAccessSet(w);
  w.Write("hello world");
}

namespace {

// Adds the running server's counts (after a comma unless first); false
// when none runs.
bool AddHttpServerCounts(utils::JSONBuilder& b, bool first) {
  // Holding infoMu through GetCounts keeps the server alive, because its owner must take the same
  // lock to clear infoSvr before destroying it.
  std::lock_guard lk(infoMu);
  if (!infoSvr) return false;
  const auto c = infoSvr->GetCounts();
  if (!first) b.Spliter();
  b.AddValues("http-connections", static_cast<int64_t>(c.open), "http-body-bytes-held",
                        static_cast<int64_t>(c.bodyBytesHeld), "http-body-weight-handled",
                        static_cast<int64_t>(c.bodyWeightHandled), "http-handlers-held", c.handlersHeld,
                        "http-handlers-waiting", c.handlersWaiting, "http-connections-waiting",
                        static_cast<int64_t>(c.connectionsWaiting));
  b.Spliter().AddValues("http-connections-refused", c.connectionsRefused, "http-bodies-refused", c.bodiesRefused,
                        "http-bodies-stalled", c.bodiesStalled, "http-heads-stalled", c.headsStalled,
                        "http-handler-waits-refused", c.slotsRefused);
  return true;
}

}  // namespace

std::string HttpServerCountsJson() {
  utils::JSONBuilder b;
  b.ObjectBegin();
  // Returning here drops the builder with its half-open object, so the caller gets an empty text
  // and not "{".
  if (!AddHttpServerCounts(b, true)) return {};
  b.ObjectEnd();
  return b.String();
}

void OnHttpAppInfo(ResponseWriter& w, HttpRequest&) {
  utils::JSONBuilder b;
  b.ObjectBegin();
  int64_t secs = runSecs.load();
  b.AddValues("run-time", utils::HumanTimeStr(secs), "secs", secs);
  // Contributors write into an object that is already open and has members. They must leave it
  // open, since the server counts and the closing brace come after them.
  for (const auto& fn : appInfoFuncs()) fn(b);
  (void)AddHttpServerCounts(b, false);
  // Failures beyond the dump rate, not written to dump files.
  b.Spliter().Add("dumps-skipped", static_cast<int64_t>(utils::SkippedDumps()));
  b.ObjectEnd();
  w.Write(b.String());
}

void OnHttpCltStatusInfo(ResponseWriter& w, HttpRequest& r) {
  ResponseJSONValues(w, "host", r.Host, "timeunixsecs", utils::Now().Unix(), "addr", r.RemoteAddr);
}

void RegisterHandler() {
  HandleFunc("/hello", SayHello);
  HandleFunc("/proj/app/info", OnHttpAppInfo);
  HandleFunc("/clt/status", OnHttpCltStatusInfo);
  CheckDefaultConfigMonitor();
  DefaultServeMux().Handle("/monitor/status",
                           [](ResponseWriter& w, HttpRequest&) { ResponseMonitorFunc(w, nullptr); });
}

void RunTicker() {
  int32_t expect = 0;
  // Only the caller that changes 0 to 1 goes on, so two simultaneous calls cannot start two
  // tickers and count each second twice.
  if (!tickerStarted.compare_exchange_strong(expect, 1)) return;
  utils::GoFunc2([] {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      // Advancing a fixed deadline, and not sleeping one second from now, keeps delays from adding
      // up. After a late wake-up the missed deadlines are already past, so the loop catches up at
      // once.
      next += std::chrono::seconds(1);
      std::this_thread::sleep_until(next);
      runSecs.fetch_add(1);
      utils::ReportSkippedDumps();
    }
  });
}

void StartDeafultHttpFuncs() {
  RegisterHandler();
  RunTicker();
}

HandlerFunc StripPrefix(std::string prefix, HandlerFunc h) {
  return [prefix = std::move(prefix), h = std::move(h)](ResponseWriter& w, HttpRequest& r) {
    if (!r.Path.starts_with(prefix)) {
      NotFound(w);
      return;
    }
    // A copy is changed so that the caller's request keeps its full path. With prefix "/web/",
    // "/web/a.css" reaches h as "a.css"; RequestURI keeps the form that was sent.
    HttpRequest r2 = r;
    r2.Path = r.Path.substr(prefix.size());
    h(w, r2);
  };
}

// prefix has to end in "/" to cover the files below it, because the route table matches other
// patterns as a single path.
void StartWebRoot(const std::string& prefix, const std::string& dir) {
  DefaultServeMux().Handle(prefix, StripPrefix(prefix, FileServer(dir)));
}

namespace {

// The listening address as messages show it: a user-info part (up to the
// last '@') masked.
std::string ShownAddr(std::string_view addr) {
  const size_t at = addr.rfind('@');
  return utils::LogText(at == std::string_view::npos ? addr : "***" + std::string(addr.substr(at)), 64);
}

}  // namespace

// The last ':' starts the port, so "[::1]:80" yields 80. The whole port text must be digits: "80x"
// fails on r.ptr, "70000" on the range, a number too large for unsigned on r.ec, and an address
// without ':' on the empty port.
utils::Error CheckHttpAddr(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  std::string_view port = colon == std::string_view::npos ? std::string_view() : addr.substr(colon + 1);
  unsigned p = 0;
  auto r = std::from_chars(port.data(), port.data() + port.size(), p);
  if (!port.empty() && r.ec == std::errc() && r.ptr == port.data() + port.size() && p >= 1 && p <= 65535) return {};
  return utils::Errorf("setting \"http.addr\" needs a port of 1 to 65535: %s", ShownAddr(addr));
}

bool StartHttpSvrFromConfEx(const wrapper::SuperValue& conf, const std::function<void()>& onListening,
                            const std::function<bool()>& beforeServing) {
  ServerOptions o;
  o.Addr = conf.StringByPath("http.addr", "");
  if (o.Addr.empty()) return false;
  auto log = utils::GlobalLogger();
  o.CertFile = conf.StringByPath("http.ssl-certfile", "");
  o.ReservedRoutes.assign(kReservedRoutes.begin(), kReservedRoutes.end());
  o.RouteOf = [](std::string_view path) { return DefaultServeMux().Route(path); };
  o.BodyLimit = static_cast<size_t>(PrjConf::WholeSetting(
      conf, {"http.body-limit", double(o.BodyLimit), 1, double(kBodyLimitFloor), double(kBodyLimitCeiling)}));
  bool tls = !o.CertFile.empty();
  if (tls) o.KeyFile = conf.StringByPath("http.ssl-keyfile", "");
  HttpServer svr(o, [](ResponseWriter& w, HttpRequest& r) { DefaultServeMux().Serve(w, r); });
  {
    // The check and the publishing share one lock with StopHttpSvrForGood. A final stop therefore
    // either is seen here or finds currentSvr set; none can fall between the two.
    std::lock_guard lk(svrMu);
    if (stoppedForGood) return true;
    currentSvr = &svr;
  }
  const std::string shown = ShownAddr(o.Addr);
  log->Infof(tls ? "启动HTTPS服务:%s" : "启动Http服务:%s", shown);
  utils::Error err = svr.Bind();
  // Order matters: beforeServing runs with the address bound but before Listen, and a bind error
  // skips it. No lock is held here, so the callback may call the stop functions.
  const bool serve = !err && (!beforeServing || beforeServing());
  if (serve) err = svr.Listen();
  if (serve && !err && onListening) onListening();
  if (serve && !err) {
    {
      std::lock_guard lk(infoMu);
      infoSvr = &svr;
    }
    err = svr.Serve();
    std::lock_guard lk(infoMu);
    infoSvr = nullptr;
  }
  // Must be read while svr still exists; HandlersLeftAtStop then serves the stored number after
  // the server is gone.
  handlersLeftAtStop = svr.HandlersLeft();
  bool forGood = false;
  {
    // Waits here for a stop call in progress, which holds svrMu while it uses svr. Only after that
    // may svr go out of scope.
    std::lock_guard lk(svrMu);
    currentSvr = nullptr;
    forGood = stoppedForGood;
  }
  // A final stop, or a false from beforeServing, is logged as a normal end even if the stop made
  // Bind, Listen or Serve return an error.
  if (forGood || (!err && !serve)) {
    log->Infof("http server stopped: %s", shown);
    return true;
  }
  // The listen error quotes the address as given.
  std::string why = err.Text();
  // Hides the user-info part in the error text as well: for "u:p@:80" each quoted address becomes
  // "***@:80". Moving at past the replacement keeps the search from scanning it again, and an
  // address without '@' skips the loop.
  for (size_t at = 0; o.Addr.find('@') != std::string::npos && (at = why.find(o.Addr, at)) != std::string::npos;) {
    why.replace(at, o.Addr.size(), shown);
    at += shown.size();
  }
  log->Errf(tls ? "启动HTTPS服务失败:%v" : "启动Http服务失败:%v", utils::LogText(why));
  return true;
}

void StopHttpSvr() {
  std::lock_guard lk(svrMu);
  if (currentSvr) currentSvr->Shutdown();
}

int HandlersLeftAtStop() { return handlersLeftAtStop.load(); }

// The flag is set even when no server runs, so a later start returns before binding. svrMu stays
// held for up to the grace time, and other stop calls wait as long.
void StopHttpSvrForGood(std::chrono::milliseconds grace) {
  std::lock_guard lk(svrMu);
  stoppedForGood = true;
  if (currentSvr) currentSvr->ShutdownGracefully(grace);
}

}  // namespace PrjHttpUtils
