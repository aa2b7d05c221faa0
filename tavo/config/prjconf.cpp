/*
 * Holds the process-wide logger and configuration values behind one mutex and runs the search that
 * fills them. LoadConfigFromAnyWhere goes from source to source until one yields a tree, and its
 * outcome passes through SetAppConfig, which settles the tree before readers can get it. Readers
 * take copies under the mutex, so a later swap does not disturb them. A source that fails gives an
 * empty optional, which sends the search on to the next one. StartProj comes before the search,
 * since its logger receives the messages.
 */
#include "prjconf.h"

#include <mutex>

#include "applogger.h"
#include "cmdline.h"
#include "configfile.h"
#include "fileutil.h"
#include "ordinary_lines.h"
#include "panic_guard.h"
#include "strutil.h"

namespace PrjConf {
namespace {

// mu guards every field. It is not recursive, so logging, file reading and the call of centreGet
// stay outside it.
struct State {
  std::mutex mu;
  std::shared_ptr<utils::ILogger> appLogger;
  std::optional<SuperValue> appConfig;
  std::optional<SuperValue> localConfig;
  utils::Error logConfigRefused;
  ConfigCentreGetFunc centreGet;
};

State& St() {
  static auto* s = new State;  // never destroyed: read by detached tasks
  return *s;
}

}  // namespace

void StartProj() {
  utils::SetFatalRec("");  // a failure leaves standard error as it was
  utils::Error refused;
  auto lg = proj::CreateAppLogger(&refused);
  // Logger and refusal are stored under one lock, so a reader that sees the logger also finds its
  // refusal.
  std::lock_guard lk(St().mu);
  St().appLogger = std::move(lg);
  St().logConfigRefused = refused;
}

utils::Error LogConfigRefusal() {
  std::lock_guard lk(St().mu);
  return St().logConfigRefused;
}

void DeferProj() {
  utils::DeferFatalRec();
  std::shared_ptr<utils::ILogger> lg;
  {
    std::lock_guard lk(St().mu);
    // Copied so that Close runs without the mutex. The stored pointer stays, and AppLogger still
    // returns the closed logger.
    lg = St().appLogger;
  }
  if (lg) lg->Close();
}

std::shared_ptr<utils::ILogger> AppLogger() {
  std::lock_guard lk(St().mu);
  return St().appLogger;
}

void CmdFlagPrepareUUIDFile() {
  CommandLine().String("uuidfile", "", "");
  CommandLine().String("app-uuid", "", "");
}

void SettleSharedTree(SuperValue& v) { v.Settle(); }

std::optional<SuperValue> AppConfig() {
  std::lock_guard lk(St().mu);
  return St().appConfig;
}

void SetAppConfig(std::optional<SuperValue> v) {
  // Settling may write into the tree, so it has to come before publication: afterwards other
  // threads may be reading it.
  if (v) SettleSharedTree(*v);
  std::lock_guard lk(St().mu);
  St().appConfig = std::move(v);
}

std::optional<SuperValue> LocalConfig() {
  std::lock_guard lk(St().mu);
  return St().localConfig;
}

// Handed out by reference and not guarded by mu, so changes belong before other threads start.
ApiSvrSettings& ApiSvr() {
  static auto* s = new ApiSvrSettings;
  return *s;
}

void SetConfigCentreGet(ConfigCentreGetFunc fn) {
  std::lock_guard lk(St().mu);
  St().centreGet = std::move(fn);
}

std::pair<std::string, utils::Error> readConfigFromApiSvr(const std::string& baseURL, const std::string& appID,
                                                          const std::string& typeID, const std::string& fileName) {
  std::string url = baseURL + "/sys/conf/get?typeid=" + typeID + "&appid=" + utils::EscapeUrl(appID) +
                    "&file=" + utils::EscapeUrl(fileName) + "&exe=" +
                    utils::EscapeUrl(utils::ExtractFileNameWithOutPathAndExt(utils::GetExecuteFileName()));
  ConfigCentreGetFunc get;
  {
    std::lock_guard lk(St().mu);
    get = St().centreGet;
  }
  // The error texts show the masked address, while the request itself uses the full one.
  const std::string shown = MaskConnString(url);
  if (!get) return {"", utils::Errorf("配置中心读取(%s)出现异常:%s", shown, "no HTTP client")};
  HttpGetReply r = get(url);
  if (r.err) return {"", utils::Errorf("配置中心读取(%s)出现异常:%s", shown, r.err.Text())};
  if (r.status == 404 || r.status == 503) return {"", utils::Errorf("配置中心读取(%s)出现异常:%s", shown, r.statusText)};
  return {r.body, utils::Error()};
}

std::pair<utils::Error, std::optional<SuperValue>> ReloadApiSvrConfByCmd() {
  ApiSvrSettings s = ApiSvr();
  // Neither an error nor a value comes back, so the search moves on without a warning.
  if (s.ApiSvrURL.empty() || s.ApiSvrAppID.empty()) return {utils::Error(), std::nullopt};
  auto [text, err] = readConfigFromApiSvr(s.ApiSvrURL, s.ApiSvrAppID, s.ApiSvrTypeID, "");
  if (err) return {err, std::nullopt};
  auto [v, perr] = wrapper::NewSVFromBuf(text);
  if (perr) return {perr, std::nullopt};
  return {utils::Error(), std::move(v)};
}

std::optional<SuperValue> ReloadConfigFileFromStartup() { return ReloadConfigFileFromStartupPath(""); }

std::optional<SuperValue> ReloadConfigFileFromStartupPath(const std::string& path) {
  if (path.empty()) return std::nullopt;
  if (utils::FileIsExists(path)) return ReloadConfigFromAFile(path);
  utils::WriteOrdinaryLine(utils::Sprintf("配置文件[%s]不存在", path));
  return std::nullopt;
}

std::optional<SuperValue> ReloadConfigFromAFile(const std::string& path) {
  auto [v, err] = ReadConfigFile(path);
  if (err) {
    utils::GlobalLogger()->Errf("加载配置文件[%s]出现异常:%s", path, MaskConnStrings(err.Text()));
    return std::nullopt;
  }
  return v;
}

bool ReloadConfigFromLocalFromFile(const std::string& path) {
  if (!utils::FileIsExists(path)) return false;
  auto v = ReloadConfigFromAFile(path);
  if (!v) return false;
  {
    std::lock_guard lk(St().mu);
    // Reached only after a successful load, so a failed attempt leaves the earlier value in place.
    St().localConfig = std::move(v);
  }
  utils::GlobalLogger()->Infof("加载配置文件成功:%s", path);
  return true;
}

std::vector<std::string> LocalConfigCandidates(const std::string& exeDir, const std::string& programName) {
  const std::string name = programName + ".config.json";
  return {
      name,
      exeDir + "/" + name,
      exeDir + "/app.config.json",
      exeDir + "/config/app.config.json",
      "config/app.config.json",
      "app.config.json",
  };
}

std::optional<SuperValue> ReloadConfigFromLocalIn(const std::string& exeDir, const std::string& programName) {
  for (const auto& path : LocalConfigCandidates(exeDir, programName)) {
    // A file that exists but does not load yields false just as a missing one does: if the third
    // candidate is broken, the fourth is tried.
    if (ReloadConfigFromLocalFromFile(path)) return LocalConfig();
  }
  return std::nullopt;
}

std::vector<std::string> LocalConfigCandidates() {
  return LocalConfigCandidates(utils::GetExecuteFileDirectory(),
                               utils::ExtractFileNameWithOutPathAndExt(utils::GetExecuteFileName()));
}

std::optional<SuperValue> ReloadConfigFromLocal() {
  return ReloadConfigFromLocalIn(utils::GetExecuteFileDirectory(),
                                 utils::ExtractFileNameWithOutPathAndExt(utils::GetExecuteFileName()));
}

std::optional<SuperValue> LoadConfigFromAnyWhere() {
  auto [err, centre] = ReloadApiSvrConfByCmd();
  if (err) utils::GlobalLogger()->Warnf("加载API配置出现异常:%s", utils::LogText(MaskConnStrings(err.Text())));
  if (centre) {
    SetAppConfig(centre);
    // Read back rather than returned from centre, so the caller gets the settled value.
    return AppConfig();
  }
  if (auto v = ReloadConfigFileFromStartup()) {
    SetAppConfig(v);
    return AppConfig();
  }
  auto local = ReloadConfigFromLocal();
  // Also called when nothing was found, which clears any earlier configuration.
  SetAppConfig(local);
  {
    std::lock_guard lk(St().mu);
    // The search stored its value unsettled, so the settled one replaces it here. When the search
    // found nothing, this clears a value kept from an earlier run.
    St().localConfig = St().appConfig;
  }
  return AppConfig();
}

}  // namespace PrjConf
