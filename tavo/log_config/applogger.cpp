#include "applogger.h"

#include "fileutil.h"
#include "logconsolewriter.h"
#include "logxml.h"
#include "panic_guard.h"

namespace proj {

namespace {

void AddDefaultConsoleWriter(utils::SafeLogger& logger) {
  auto w = utils::NewLoggerConsoleWriter();
  w->SetMsgFormat(kDefaultConsoleFormat);
  logger.AddWriter(w);
}

}  // namespace

std::shared_ptr<utils::SafeLogger> CreateAppLoggerFrom(const std::string& appDir, utils::Error* refused) {
  if (refused) *refused = utils::Error();
  std::string xml = appDir + "/log.xml";
  if (!utils::FileIsExists(xml)) xml = "log.xml";
  auto logger = utils::NewSafeLogger(1024);
  utils::SetLogger(logger);
  if (!utils::FileIsExists(xml)) {
    AddDefaultConsoleWriter(*logger);
    return logger;
  }
  // A log.xml that cannot be used must not leave the process without a log.
  bool isRefusal = false;
  if (utils::Error err = SafeLoggerLoadXmlConfiguration(*logger, xml, &isRefusal)) {
    (void)utils::WriteProcessStderr(err.Text());  // not into the fatal dump file
    if (refused && isRefusal) *refused = err;
    AddDefaultConsoleWriter(*logger);
  }
  return logger;
}

std::shared_ptr<utils::SafeLogger> CreateAppLogger(utils::Error* refused) {
  return CreateAppLoggerFrom(utils::AppDir(), refused);
}

}  // namespace proj
