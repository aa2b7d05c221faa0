#include "app_settings.h"

#include <string>

#include "config_keys.h"
#include "configfile.h"
#include "logger.h"
#include "prjhttputils.h"
#include "token.h"

namespace tollgate {

const std::vector<std::string_view>& AppSettingKeys() {
  static const std::vector<std::string_view> keys = {
      "http.addr",
      "http.body-limit",
      "http.ssl-certfile",
      "http.ssl-keyfile",
      "token-signing-key",
      "ws-url",
      "public-base-url",
      "sqltext-queue-size",
      "sqltext-queue-bytes",
      "stop-drain-seconds",
      "plug-url",
      "plug-accesstoken",
      "smsReportURL",
      "smsAlarmURL",
      "smsConnectTimeout",
      "smsTimeout",
      "mp-initial-pass",
      "mpinfo-register-per-minute",
      "ws-max-frame-size",
  };
  return keys;
}

utils::Error CheckStartSettings(const wrapper::SuperValue& conf) {
  if (auto err = TokenSigningKeyOf(conf).second) return err;
  if (const std::string addr = conf.StringByPath("http.addr", ""); !addr.empty()) {
    if (auto err = PrjHttpUtils::CheckHttpAddr(addr)) return err;
  }
  return {};
}

int WarnUnknownSettings(const wrapper::SuperValue& conf) {
  const auto unknown = PrjConf::UnknownSettings(conf, AppSettingKeys());
  auto log = utils::GlobalLogger();
  for (const auto& u : unknown) {
    log->WarnTypef("app", "unknown setting \"%s\" in the application configuration is ignored; nearest known: \"%s\"",
                   utils::LogText(PrjConf::MaskConnString(u.path), 64), u.nearest);
  }
  return static_cast<int>(unknown.size());
}

}  // namespace tollgate
