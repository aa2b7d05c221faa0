// The project frame of the process and the search for its configuration.
//
// StartProj (first step of start-up): standard error into the day's fatal
// dump file, the application logger installed as GlobalLogger. DeferProj
// (last step): both undone. LogConfigRefusal: why StartProj refused log.xml
// (not a regular file, or too large; the start-up ends on it), else empty.
//
// LoadConfigFromAnyWhere asks, in order, the configuration centre (never
// asked in this system: its app id is empty), the start-up file (its option
// is not registered, so it yields nothing) and the local search, whose
// candidates are, joined with "/":
//   1 <program>.config.json         in the working directory
//   2 <exe dir>/<program>.config.json
//   3 <exe dir>/app.config.json
//   4 <exe dir>/config/app.config.json
//   5 config/app.config.json        under the working directory
//   6 app.config.json               in the working directory
// where <program> is the executable's file name without extension. A
// candidate that exists (a directory too) but does not load is logged and
// passed over.
//
// Thread rule: the search runs on the starting thread before other tasks
// start. AppConfig() may be read from any thread: the tree it hands out is
// settled before it is published (every later read is write-free) and a
// replaced tree is swapped whole, so a reader keeps the tree it took. Do not
// write into the tree AppConfig() returns.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "logger.h"
#include "supervalue.h"

namespace PrjConf {

using wrapper::SuperValue;

void StartProj();
void DeferProj();
utils::Error LogConfigRefusal();
// The logger made by StartProj, nullptr before.
std::shared_ptr<utils::ILogger> AppLogger();

// Registers the string options "uuidfile" and "app-uuid" (empty default,
// empty usage) on CommandLine(); call before parsing it. Their values are
// read by nothing.
void CmdFlagPrepareUUIDFile();

// The application configuration; none until LoadConfigFromAnyWhere found one.
std::optional<SuperValue> AppConfig();
// Settles the tree and publishes it as AppConfig (none clears it).
void SetAppConfig(std::optional<SuperValue> v);
// The value the local search loaded; read only by the search itself.
std::optional<SuperValue> LocalConfig();

// Makes a tree that several threads will read safe for that: afterwards no
// read writes into it. The one place where shared trees are settled.
void SettleSharedTree(SuperValue& v);

std::optional<SuperValue> LoadConfigFromAnyWhere();

// Settings of the configuration centre (ApiSvrURL not empty by default,
// the ids empty); no command-line option replaces them in this system.
struct ApiSvrSettings {
  std::string ApiSvrURL = "http://127.0.0.1:8000";
  std::string ApiSvrAppID;
  std::string ApiSvrTypeID;
};
ApiSvrSettings& ApiSvr();

// The one HTTP GET of the configuration centre: status code, status text
// and body, or the error of the exchange. Unset by default (this system has
// no client for it, and never asks the centre).
struct HttpGetReply {
  int status = 0;
  std::string statusText;
  std::string body;
  utils::Error err;
};
using ConfigCentreGetFunc = std::function<HttpGetReply(const std::string& url)>;
void SetConfigCentreGet(ConfigCentreGetFunc fn);

// (none, none) when the settings are incomplete, (error, none) when the
// centre fails, (none, value) on success.
std::pair<utils::Error, std::optional<SuperValue>> ReloadApiSvrConfByCmd();
std::pair<std::string, utils::Error> readConfigFromApiSvr(const std::string& baseURL, const std::string& appID,
                                                          const std::string& typeID, const std::string& fileName);

// The start-up file: its option is not registered here, so none.
std::optional<SuperValue> ReloadConfigFileFromStartup();
// The same with the path given; a missing file is reported as an ordinary
// line (ordinary_lines.h).
std::optional<SuperValue> ReloadConfigFileFromStartupPath(const std::string& path);

std::optional<SuperValue> ReloadConfigFromLocal();
// The local search with the executable's directory and program name given.
std::optional<SuperValue> ReloadConfigFromLocalIn(const std::string& exeDir, const std::string& programName);
std::vector<std::string> LocalConfigCandidates(const std::string& exeDir, const std::string& programName);
// The candidates of ReloadConfigFromLocal, for this executable.
std::vector<std::string> LocalConfigCandidates();
bool ReloadConfigFromLocalFromFile(const std::string& path);
std::optional<SuperValue> ReloadConfigFromAFile(const std::string& path);

}  // namespace PrjConf
