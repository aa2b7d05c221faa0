/*
 * Keeps the application's shared objects in one struct and hands them out through accessor
 * functions. Each accessor goes through Objects(), so callers share the same instances for the
 * whole run.
 */
#include "proj.app.h"

namespace tollgate {
namespace {

// Members are made in declaration order, before main() runs.
struct AppObjects {
  PrjDBUtils::DBQueueTask mainDbExec;
  PrjDBUtils::DBQueueTask logsDbExec;
  std::shared_ptr<SqlTextQueue> logDb = std::make_shared<SqlTextQueue>();
  std::shared_ptr<SqlTextQueue> mainDb = std::make_shared<SqlTextQueue>();
  utils::Time epoch = utils::Unix(1265009280, 0);  // 2010-02-01 07:28:00 UTC
  std::shared_ptr<utils::SubscribeCenter> instantAlarm = utils::SubscribeCenter::NewSubscribeCenterASync();
  std::shared_ptr<utils::SubscribeCenter> reportAlarm = utils::SubscribeCenter::NewSubscribeCenterASync();
  PrjHttpWs::WsHttpClt::Ptr wsPublish = PrjHttpWs::NewWsHttpClt("", "");
};

// The local static is built once, at the first call, even with several threads calling. An
// accessor used by another file's static initialiser therefore still finds finished objects,
// whichever file is initialised first.
AppObjects& Objects() {
  static AppObjects objects;
  return objects;
}

// Forces creation during static initialisation.
[[maybe_unused]] AppObjects& made_at_start = Objects();

}  // namespace

PrjDBUtils::DBQueueTask& mainDbExecQueue() { return Objects().mainDbExec; }
PrjDBUtils::DBQueueTask& logsDbExecQueue() { return Objects().logsDbExec; }
SqlTextQueue& logDbQueue() { return *Objects().logDb; }
SqlTextQueue& mainDbQueue() { return *Objects().mainDb; }
// Returned by value, unlike the others, so a caller cannot alter the shared origin.
utils::Time tokenEpoch() { return Objects().epoch; }
utils::SubscribeCenter& instantAlarmCenter() { return *Objects().instantAlarm; }
utils::SubscribeCenter& reportAlarmCenter() { return *Objects().reportAlarm; }
PrjHttpWs::WsHttpClt& wsPublishClient() { return *Objects().wsPublish; }

}  // namespace tollgate
