// Settings and configuration files the start-up refuses: the program ends
// with status 1 at once (a FIFO or a device never holds it up), naming the
// setting or the file and never showing a key or a password; warnings that
// let it start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_harness.h"

using testsupport::AppHarness;
using testsupport::AppOptions;

namespace {

AppOptions WithoutHttp(std::string extra) {
  AppOptions o;
  o.http = false;
  o.extraConfig = std::move(extra);
  return o;
}

AppOptions WithHttp(std::string httpConfig) {
  AppOptions o;
  o.httpConfig = std::move(httpConfig);
  o.waitServing = false;
  return o;
}

AppOptions WithFile(std::string name, std::string text) {
  AppOptions o = WithoutHttp("");
  o.files.emplace_back(std::move(name), std::move(text));
  return o;
}

AppOptions WithSpecial(std::string name, std::string target) {
  AppOptions o = WithoutHttp("");
  o.specialFiles.emplace_back(std::move(name), std::move(target));
  return o;
}

TEST(StartupRefusals, SettingsAndFiles) {
  const std::string longAddr = std::string(100000, '1') + ":70000";
  struct Case {
    const char* name;
    AppOptions opts;
    int status;
    std::string logHas;
    std::string logLacks;  // a secret, or a forged line's start
  } cases[] = {
      {"key true", WithoutHttp(R"("token-signing-key": true)"), 1,
       R"(setting "token-signing-key" is not a string)", "|true"},
      {"key a number", WithoutHttp(R"("token-signing-key": 987654321)"), 1,
       R"(setting "token-signing-key" is not a string)", "987654321"},
      {"key an object", WithoutHttp(R"("token-signing-key": {"k": "s3cret"})"), 1,
       R"(setting "token-signing-key" is not a string)", "s3cret"},
      {"port beyond 65535", WithoutHttp(R"("http": {"addr": "127.0.0.1:100740"})"), 1,
       R"(setting "http.addr" needs a port of 1 to 65535: 127.0.0.1:100740)", ""},
      {"port 0", WithoutHttp(R"("http": {"addr": ":0"})"), 1, R"(setting "http.addr" needs a port)", ""},
      {"line end in the address", WithoutHttp(R"("http": {"addr": "h\r\napp|WARN|forged:100740"})"), 1,
       R"(h\r\napp|WARN|forged:100740)", "\napp|WARN|forged"},
      {"long address", WithoutHttp(R"("http": {"addr": ")" + longAddr + "\"}"), 1, "1111...", longAddr},
      {"user holding '@'",
       WithFile("datasource.config.json",
                R"({"datasource": [{"id": "main", "connstring": "kit@s3cret pw@tcp(127.0.0.1:1)/m"}]})"),
       1, "数据源[main]的连接字符串不合法", "s3cret"},
      // A data-source file must parse and hold both data sources.
      {"data sources do not parse",
       WithFile("datasource.config.json",
                "{\"datasource\": [{\"id\": \"main\", \"connstring\": \"u:pa\"ss@tcp(127.0.0.1:1)/m\"}]}"),
       1, "加载数据源配置失败:", ""},
      {"data source logs missing",
       WithFile("datasource.config.json", R"({"datasource": [{"id": "main", "connstring": "u:s3cret@tcp(127.0.0.1:1)/m"}]})"),
       1, R"(no data source "logs" in /)", "s3cret"},
      // Addresses: named, with what is wrong, secrets masked.
      {"public-base-url without its colon", WithoutHttp(R"("public-base-url": "http//10.0.0.1:6109")"), 1,
       R"(setting "public-base-url" is not an address the program can use: http//10.0.0.1:6109: no ':' between)", ""},
      {"smsAlarmURL without a scheme", WithoutHttp(R"("smsAlarmURL": "sms.example/send?token=s3cret&to=1")"), 1,
       R"(setting "smsAlarmURL" is not an address the program can use: sms.example/send?token=***&to=***: no scheme)",
       "s3cret"},
      {"smsReportURL htp", WithoutHttp(R"("smsReportURL": "htp://kit:s3cret@sms.example/r")"), 1,
       R"("smsReportURL" is not an address the program can use: htp://***@sms.example/r: scheme "htp" is not http:// or https://)",
       "s3cret"},
      {"plug-url host and port only", WithoutHttp(R"("plug-url": "127.0.0.1:3000")"), 1,
       R"(setting "plug-url" is not an address the program can use: 127.0.0.1:3000: no scheme)", ""},
      // Not restarted for ever by the unit: status 1, the path whole.
      {"certificate missing", WithHttp(R"("ssl-certfile": "certs/none.pem", "ssl-keyfile": "certs/none.key")"), 1,
       R"(启动HTTPS服务失败:setting "http.ssl-certfile": stat /)", ""},
      {"log.xml a FIFO", WithSpecial("log.xml", ""), 1, "log.xml: not a regular file", ""},
      {"datasource.config.json a FIFO", WithSpecial("datasource.config.json", ""), 1,
       "datasource.config.json: not a regular file", ""},
      {"app.config.json /dev/zero", WithSpecial("app.config.json", "/dev/zero"), 1, "没有找到可用的应用配置文件", ""},
      // An earlier candidate refused is passed over, as one that does not
      // parse is.
      {"tollgate.config.json a FIFO", WithSpecial("tollgate.config.json", ""), 4,
       "tollgate.config.json: not a regular file", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness app;
    ASSERT_FALSE(app.Start(c.opts));
    EXPECT_EQ(app.WaitExit(std::chrono::seconds(60)), c.status) << app.Log();
    const std::string log = "\n" + app.Log();
    EXPECT_NE(log.find(c.logHas), std::string::npos) << log;
    if (c.opts.httpConfig.find("certs/none.pem") != std::string::npos) {
      EXPECT_NE(log.find(app.Dir() + "/certs/none.pem: No such file or directory"), std::string::npos) << log;
    }
    if (!c.logLacks.empty()) {
      EXPECT_EQ(log.find(c.logLacks), std::string::npos) << log.substr(0, 4000);
    }
  }
}

// A short signing key is taken, and warned at every start.
TEST(StartupRefusals, ShortSigningKeyIsTakenAndWarned) {
  AppHarness app;
  AppOptions opts;
  opts.extraConfig = R"("token-signing-key": "short-s3cret")";
  ASSERT_FALSE(app.Start(opts)) << app.Log();
  EXPECT_NE(app.Log().find("令牌签名密钥(token-signing-key)不足32字节"), std::string::npos) << app.Log();
  app.Stop();
  EXPECT_EQ(app.Log().find("short-s3cret"), std::string::npos) << app.Log();
}

}  // namespace
