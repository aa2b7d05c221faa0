// Serving side of the framework: routes behind the URL filter chain, the
// default routes, the uptime counter, the application-information
// contributors, the static web root and the start of the HTTP(S) server
// from the application configuration.
//
// Thread rule: the route table, the filter list and the contributors are
// written only before the server starts (registration phase) and read
// without a lock while it serves. runSecs is written by the ticker alone.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fileutil.h"
#include "httptypes.h"
#include "jsonbuilder.h"
#include "servemux.h"
#include "supervalue.h"

namespace re2 {
class RE2;
}

namespace PrjHttpUtils {

enum FilterMatchType : uint8_t { MatchExact = 0, MatchPrefix = 1, MatchContains = 2, MatchRegexp = 3 };

// One URL filter; handler returning false ends the request.
struct filter_rec {
  std::string matchuri;
  uint8_t matchtype = MatchExact;
  std::function<bool(ResponseWriter&, HttpRequest&)> handler;
  std::shared_ptr<const re2::RE2> re;  // compiled by NewFilterRec; else compiled per match

  // Whether the request URI (as sent) matches; an expression that does not
  // compile matches nothing.
  bool IsMatch(std::string_view requestURI) const;
};

filter_rec NewFilterRec(std::string matchuri, uint8_t matchtype,
                        std::function<bool(ResponseWriter&, HttpRequest&)> handler);

// Filters consulted, in order, before every handler wrapped by WrapHandle.
std::vector<filter_rec>& filterList();

// Seconds counted by the uptime ticker.
extern std::atomic<int64_t> runSecs;

using AppInfoFunc = std::function<void(utils::JSONBuilder&)>;
void AddAppInfoOutputFunc(AppInfoFunc fn);

HandlerFunc WrapHandle(HandlerFunc handler);
void HandleFunc(const std::string& pattern, HandlerFunc handler);

// Default routes.
void SayHello(ResponseWriter& w, HttpRequest& r);
void OnHttpAppInfo(ResponseWriter& w, HttpRequest& r);
void OnHttpCltStatusInfo(ResponseWriter& w, HttpRequest& r);
// The running server's connections, held bodies and handlers and its
// refusals, as the fields of "/proj/app/info" ("http-connections":..,...);
// "" when no server runs.
std::string HttpServerCountsJson();
void RegisterHandler();
void StartDeafultHttpFuncs();
// Starts the one uptime ticker of the process; later calls do nothing.
void RunTicker();

// The largest static file served.
inline constexpr size_t kWebFileMaxBytes = 32 * utils::MB;
// Static files of dir under prefix (prefix removed from the path). Paths
// never leave dir: ".." segments are refused and the canonical path of the
// file (symlinks resolved) must lie inside the canonical dir. Only a
// regular file of at most kWebFileMaxBytes is served (opened without
// waiting, as utils::OpenRegularFile opens, and sent in pieces from disk as
// the client takes them: its size at opening, the connection dropped when
// the file shrinks meanwhile); anything else, a FIFO or a device included,
// is answered 404.
HandlerFunc FileServer(std::string dir);
HandlerFunc StripPrefix(std::string prefix, HandlerFunc h);
void StartWebRoot(const std::string& prefix, const std::string& dir);

// Server settings from the configuration: "http.addr", "http.ssl-certfile",
// "http.ssl-keyfile", "http.body-limit" (bytes, 16 MiB when absent; read as
// numeric_setting.h reads, within the floor and ceiling below).
// False at once without an address; otherwise serves until the server
// stops, logs why and returns true. beforeServing runs once the address is
// bound (not when binding failed), while connections are still refused:
// false from it ends the server without serving (a stop came meanwhile).
// onListening runs once connections are taken.
// The address is logged escaped and cut; a port beyond 65535 fails to
// listen (port 0, any free port, is for tests: the program's start-up
// refuses it by CheckHttpAddr).
// Routes the server answers on its reserved lane of handler slots, so that
// they stay answered while other routes are slow: "/hello", the monitor
// page, the stations' and casters' log intake and the application
// information (the server's counts). Shares are kept per route of
// DefaultServeMux.
inline constexpr std::array<std::string_view, 5> kReservedRoutes{"/hello", "/monitor/status", "/sys/log/add",
                                                                 "/sys/log/ntripcaster", "/proj/app/info"};
inline constexpr size_t kBodyLimitFloor = size_t(1) << 10;
inline constexpr size_t kBodyLimitCeiling = size_t(256) << 20;
bool StartHttpSvrFromConfEx(const wrapper::SuperValue& conf, const std::function<void()>& onListening = {},
                            const std::function<bool()>& beforeServing = {});
// Empty when addr ("host:port", "[v6]:port" or ":port") has a port of 1 to
// 65535; otherwise an error naming the setting, with the address escaped
// and cut.
utils::Error CheckHttpAddr(std::string_view addr);
// The error of loading pem as the server loads "http.ssl-certfile" (a
// certificate chain) or, with key, "http.ssl-keyfile" (a private key);
// path names it in the error ("load <path>: <reason>").
utils::Error CheckTlsPem(std::string_view pem, bool key, const std::string& path);
// Stops the server StartHttpSvrFromConfEx runs, if any.
void StopHttpSvr();
// The program's stop: the server StartHttpSvrFromConfEx runs stops
// accepting and answers the requests in hand (for up to grace) before it
// returns, logging "http server stopped: <addr>"; a later
// StartHttpSvrFromConfEx returns true at once without serving.
void StopHttpSvrForGood(std::chrono::milliseconds grace);
// Handlers the last server StartHttpSvrFromConfEx ran left running at its
// stop (set once it returned).
int HandlersLeftAtStop();

}  // namespace PrjHttpUtils
