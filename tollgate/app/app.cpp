#include "app.h"
#include "process.h"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>

#include "cmdline.h"
#include "configfile.h"
#include "consoletrace.h"
#include "cron.h"
#include "connstring.h"
#include "datasource.h"
#include "dbconn.h"
#include "fileutil.h"
#include "heap_trim.h"
#include "logger.h"
#include "ordinary_lines.h"
#include "panic_guard.h"
#include "prjconf.h"
#include "prjhttputils.h"
#include "control_interface.h"
#include "sql_queues.h"
#include "app_settings.h"
#include "graceful_stop.h"
#include "dbcomm_routes.h"
#include "dbsql_routes.h"
#include "delay.h"
#include "config_builder.h"
#include "developer.h"
#include "generic_api.h"
#include "generic_api_ex.h"
#include "instant_alarms.h"
#include "jobs.h"
#include "job_table.h"
#include "month_tables.h"
#include "loaders.h"
#include "machine_manage.h"
#include "caster_routes.h"
#include "project_list.h"
#include "receiver_log.h"
#include "sms.h"
#include "login_routes.h"
#include "table_names.h"
#include "subscriptions.h"
#include "reports.h"
#include "collector.h"
#include "service_notify.h"

namespace tollgate {
namespace {

// The paths a search tried, absolute, for a log line.
std::string SearchedPaths(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    if (!out.empty()) out += ", ";
    out += ShownPath(p);
  }
  return out;
}

// The usage: asked for, on standard output; after a wrong command line
// (err), on standard error. Runs before the project frame, so it makes no
// file. "uuidfile" and "app-uuid" are accepted and read by nothing.
void PrintUsage(const std::string& program, const utils::Error& err) {
  std::string text = err ? err.Text() + "\n" : std::string();
  text += "Usage of " + program + ":\n";
  text += "  " + program + " [-uuidfile TEXT] [-app-uuid TEXT]\n";
  text += "  " + program + " --version    the version and commit, then exits\n";
  text += "  -uuidfile and -app-uuid are accepted for older command lines; nothing reads them.\n";
  text += "The application configuration is the first of these that exists and loads:\n  " +
          SearchedPaths(PrjConf::LocalConfigCandidates()) + "\n";
  text += "The data sources are read from the first of these that exists:\n  " +
          SearchedPaths(PrjConf::DataSourceConfigCandidates(utils::GetExecuteFileDirectory())) + "\n";
  text +=
      "Exit statuses: 0 stopped by a signal, everything written; 1 no application configuration, or a setting\n"
      "  or configuration file refused at start-up; 2 a wrong command line; 3 could not listen, or stopped\n"
      "  serving by itself; 4 no \"http.addr\" to serve; 5 stopped by a signal with statements, callbacks or\n"
      "  job runs left unwritten (the log's \"stop: not written ...\" line says what).\n";
  if (err) {
    (void)utils::WriteProcessStderr(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Steps 6 to 16 of the start-up; false when a stop signal came meanwhile
// (what was started is stopped by RunGracefulStop, what was not is left
// unstarted). Each step runs to its end: the stop is seen between steps.
bool StartServices(const wrapper::SuperValue& conf) {
  auto log = utils::GlobalLogger();
  // The "logs" statements name the stations' table in the "main" database.
  if (auto ds = PrjConf::GetDataSource("main")) {
    auto [cc, err] = dbutils::ParseConnString(ds->connectString);
    if (!err && dbutils::IsValidDBName(cc.dbname)) SetMainSchemaName(cc.dbname);
  }

  // 6: the data-collection address.
  if (auto ws = conf.ValueByName("ws-url")) SetWsURL(ws->String());
  log->InfoTypef("app", "ws-url:%s", utils::LogText(PrjConf::MaskConnString(wsURL())));
  ConfigWsSettings(conf);
  if (auto u = conf.ValueByName("public-base-url")) SetPublicBaseURL(u->String());
  ConfigSmsSettings(conf);

  // 7, 8: failure guard and connection slots.
  utils::CatchWorkerPanics.store(true);
  dbutils::ConfigDBConnBlock(utils::NewBlockCounter(40));
  if (StopRequested()) return false;

  // 9: the database queues.
  StartDBQueue(SqlTextQueueBound(conf), SqlTextQueueBytes(conf));
  utils::StartHeapTrim();  // what a flood freed goes back to the system

  // 10: the job starters; then every table a report or log line of this
  // month (or the next) may go into, before the collector subscribes and
  // the log routes take lines; then the collector (and wsPublishClient).
  // The schedules start first so that the tables' making delays no run.
  StartJobs();
  if (StopRequested()) return false;
  MakeMonthTablesAtStart(utils::SystemClock::Instance());
  if (StopRequested()) return false;
  utils::GoFunc2(StartWsCollectorService);

  // 11: route tables of what exists so far.
  RegisterHttpWebApiSysFuncs();
  RegisterDBCommFunc();
  RegisterDBCommFunc2();
  RegisterMachinemanageFunc();
  RegisterControlInterfaceFunc();
  RegisterMpinfoFunc();
  RegisterNtripcasterManageFunc();
  RegisterReceiverlog();
  Registerdbsql();
  Registersubmanage();
  RegisterDeveloper();
  InitWarningReports();
  InitInstantAlarms();
  SetSubscriptionReloadHook([] {
    (void)ReloadWarningSubscrible();  // failures are logged; the request goes on
    (void)ReloadWarningReportSubscrible();
  });

  // 12: the registries, each loader finishing before the next starts (the
  // report subscriptions join before Reloadloadtraffic). With a large
  // network they take seconds: a stop is seen after each.
  const std::function<void()> loaders[] = {
      [] { Reloaddevice(); },       [] { ReloadMp(); },
      [] { Reloadcaster(); },       [] { Reloaddevicesite(); },
      [] { Reloaddevicever(); },    [] { ReloadOnlineDevice(); },
      [] { ReloadMpsession(); },    [] { ReloadJodevice(); },
      [] { (void)ReloadWarningReportSubscrible(); }, [] { Reloadloadtraffic(); },
  };
  for (const auto& load : loaders) {
    if (StopRequested()) return false;
    load();
  }
  // The runs a stop cut short, over the loaded registries.
  if (StopRequested()) return false;
  ResumeUnfinishedJobs();

  // 13-16: framework routes, diagnostics and the web root.
  PrjHttpUtils::StartDeafultHttpFuncs();
  PrjHttpUtils::HandleFunc("/debug/dbblock", OnHttpDebugDBBlock);
  PrjHttpUtils::AddAppInfoOutputFunc(AppInfoQueueState);
  PrjHttpUtils::StartWebRoot("/", "webroot/");
  return !StopRequested();
}

}  // namespace

std::string AppNameOf(const std::string& programPath) {
  std::string p = programPath;
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  const auto cut = p.find_last_of("/\\");
  return cut == std::string::npos ? p : p.substr(cut + 1);
}

std::string AppRootOf(const std::string& programPath) {
  std::string p = programPath;
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  const auto cut = p.find_last_of("/\\");
  std::string dir = cut == std::string::npos ? "." : (cut == 0 ? "/" : p.substr(0, cut));
  std::error_code ec;
  auto abs = std::filesystem::absolute(dir, ec);
  if (ec) return dir;
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

int RunApp(const std::vector<std::string>& args, const std::string& buildStamp, const std::string& version) {
  // From here a stop signal is kept for the waiter, started below.
  InstallStopSignalHandler();
  // 3: options, read first: the usage asked for, or after a wrong command
  // line, leaves nothing behind (no log/, no log file).
  PrjConf::CmdFlagPrepareUUIDFile();
  const std::string program = args.empty() ? std::string() : args[0];
  std::vector<std::string> rest;
  if (args.size() > 1) rest.assign(args.begin() + 1, args.end());
  if (auto err = PrjConf::CommandLine().Parse(rest)) {
    if (PrjConf::FlagSet::IsHelp(err)) {
      PrintUsage(program, {});
      return 0;
    }
    if (PrjConf::FlagSet::IsVersion(err)) {
      const std::string text = "tollgate " + version + "\n";
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
      return 0;
    }
    PrintUsage(program, err);
    return 2;
  }
  if (const auto words = PrjConf::CommandLine().Args(); !words.empty()) {
    PrintUsage(program, utils::Errorf("unexpected argument: %s", words.front()));
    return 2;
  }

  // 1, 2: the project frame, undone on every way out of this routine.
  PrjConf::StartProj();
  struct Defer {
    ~Defer() {
      utils::SetOrdinaryLineSink(nullptr);  // the logger closes
      PrjConf::DeferProj();
    }
  } defer;
  // Standard error now goes to the dump file: said on the console log too.
  if (auto err = PrjConf::LogConfigRefusal()) {
    std::string text = err.Text();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    utils::GlobalLogger()->ErrTypef("app", "%s", utils::LogText(text));
    return 1;
  }

  // Traces (statements, job steps, request texts, early-run notices) go to
  // the log at TRACE: standard output carries what log.xml sends there.
  utils::SendConsoleTracesToLog();
  utils::SetCronNoticeSink([](std::string_view line) { utils::ConsoleTrace(line); });
  // The core utilities' ordinary lines, never the fatal dump file's.
  utils::SetOrdinaryLineSink([](std::string_view line) {
    utils::GlobalLogger()->Warnf("%s", utils::LogText(line, utils::kConsoleTraceMax));
  });

  // 4: who we are.
  auto log = utils::GlobalLogger();
  log->InfoTypef("app", "appname:%s", AppNameOf(program));
  log->InfoTypef("app", "approot:%s", AppRootOf(program));
  log->InfoTypef("app", "appuuid:%s", std::string());
  log->InfoTypef("app", "build-time:%s", buildStamp);
  log->InfoTypef("app", "version:%s", version);

  // 5: configuration and data sources.
  auto conf = PrjConf::LoadConfigFromAnyWhere();
  const auto sources = PrjConf::LoadDataSourceConfigForStartup(utils::GetExecuteFileDirectory());
  if (sources.err) {
    log->ErrTypef("app", "加载数据源配置失败:%s 查找路径:%s", utils::LogText(sources.err.Text()),
                  SearchedPaths(PrjConf::DataSourceConfigCandidates(utils::GetExecuteFileDirectory())));
  }
  if (sources.refused) return 1;
  // A file that exists must give every data source the program uses: one
  // that does not parse or lacks one would leave a started service whose
  // logins fail and whose queues have nowhere to go.
  if (const std::string found = PrjConf::FindDataSourceConfig(utils::GetExecuteFileDirectory()); !found.empty()) {
    if (sources.err) return 1;
    if (auto err = CheckNeededDataSources(found)) {
      log->ErrTypef("app", "%s", utils::LogText(err.Text()));
      return 1;
    }
  }
  if (!conf) {
    log->ErrTypef("app", "没有找到可用的应用配置文件, 程序退出. 查找路径:%s",
                  SearchedPaths(PrjConf::LocalConfigCandidates()));
    return 1;
  }
  WarnUnknownSettings(*conf);
  if (auto err = CheckStartSettings(*conf)) {
    log->ErrTypef("app", "%s", err.Text());
    return 1;
  }
  if (auto err = CheckStartAddressesAndFiles(*conf)) {
    log->ErrTypef("app", "%s", err.Text());
    return 1;
  }
  const utils::Duration drain = StopDrainBound(*conf);
  // The services start once "http.addr" is bound (connections are refused
  // until they run): no address, or one that cannot be bound, ends the
  // start on that cause, with nothing started and no stop to tell. A stop that came
  // meanwhile waits in the pipe: the waiter takes it now, and the start-up
  // ends at its next step.
  bool begun = false;
  const auto startServices = [&] {
    begun = true;
    StartStopSignalWaiter(drain);
    const bool started = StartServices(*conf);
    StartUpEnded();
    return started;
  };

  // 17: serve until the server returns: at once without "http.addr", at a
  // stop signal, or when it failed (it logged why). Then the stop: what was
  // queued is written, within the drain bound.
  // A service manager waiting for readiness hears of it once connections
  // are taken.
  const bool served =
      PrjHttpUtils::StartHttpSvrFromConfEx(*conf, [] { (void)NotifyServiceManager("READY=1"); }, startServices);
  if (!served) {
    log->ErrTypef("app", "no \"http.addr\" in the application configuration: nothing to serve, exiting");
    return 4;
  }
  if (!begun) return 3;
  const StopLeft left = RunGracefulStop(drain);
  if (StopRequested()) return StopExitStatus(left);
  // A supervisor must see that it did not stop on purpose.
  return 3;
}

}  // namespace tollgate
