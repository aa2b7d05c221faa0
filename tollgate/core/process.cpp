#include "process.h"

#include <mutex>

#include "multigrouptask.h"

namespace tollgate {
namespace {

// An alarm centre of the process: never stopped, so its workers detach as
// they leave (an ended thread would otherwise stay unjoined for good).
std::shared_ptr<utils::SubscribeCenter> NeverStoppedCenter() {
  auto c = utils::SubscribeCenter::NewSubscribeCenterASync();
  c->Task().ConfigDetachLeavers(true);
  return c;
}

// Members are made in declaration order, before main() runs.
struct AppObjects {
  PrjDBUtils::DBQueueTask mainDbExec;
  PrjDBUtils::DBQueueTask logsDbExec;
  std::shared_ptr<SqlTextQueue> logDb = utils::NewQueueTaskFunc<SqlTexts>();
  std::shared_ptr<SqlTextQueue> mainDb = utils::NewQueueTaskFunc<SqlTexts>();
  utils::Time epoch = utils::Unix(1265009280, 0);  // 2010-02-01 07:28:00 UTC
  std::shared_ptr<utils::SubscribeCenter> instantAlarm = NeverStoppedCenter();
  std::shared_ptr<utils::SubscribeCenter> reportAlarm = NeverStoppedCenter();
  PrjHttpWs::WsHttpClt::Ptr wsPublish = PrjHttpWs::NewWsHttpClt(kDefaultWsURL, "");
  std::mutex wsMu;
  std::string wsUrl = kDefaultWsURL;
};

AppObjects& Objects() {
  // Never destroyed: queue workers and clients outlive main().
  static auto* objects = new AppObjects;
  return *objects;
}

// Forces creation during static initialisation.
[[maybe_unused]] AppObjects& made_at_start = Objects();

}  // namespace

PrjDBUtils::DBQueueTask& mainDbExecQueue() { return Objects().mainDbExec; }
PrjDBUtils::DBQueueTask& logsDbExecQueue() { return Objects().logsDbExec; }
SqlTextQueue& logDbQueue() { return *Objects().logDb; }
SqlTextQueue& mainDbQueue() { return *Objects().mainDb; }
utils::Time tokenEpoch() { return Objects().epoch; }
utils::SubscribeCenter& instantAlarmCenter() { return *Objects().instantAlarm; }
utils::SubscribeCenter& reportAlarmCenter() { return *Objects().reportAlarm; }
PrjHttpWs::WsHttpClt& wsPublishClient() { return *Objects().wsPublish; }

std::string wsURL() {
  std::lock_guard lk(Objects().wsMu);
  return Objects().wsUrl;
}

void SetWsURL(const std::string& url) {
  {
    std::lock_guard lk(Objects().wsMu);
    Objects().wsUrl = url;
  }
  wsPublishClient().Ws().ConfigWsReqUrl(url, "");
}

}  // namespace tollgate
