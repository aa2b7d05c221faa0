// Address settings checked at start-up: what is wrong is named, and the
// address is shown with its secrets masked but its fault visible.
#include "app_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "supervalue.h"

namespace tollgate {
namespace {

TEST(AppSettings, AddressesAreCheckedAndShownWithoutSecrets) {
  struct Case {
    const char* conf;
    std::string err;  // "" for none
  } cases[] = {
      {R"({"ws-url": "wss://u:s3cret@h:1/ws?token=s3cret", "plug-url": "HTTP://h", "smsAlarmURL": ""})", ""},
      {R"({"ws-url": "ws://127.0.0.1:3000/ws/cmd service?token=s3cret"})",
       R"(setting "ws-url" is not an address the program can use: ws://127.0.0.1:3000/ws/cmd service?token=***: )"
       "it holds a blank or a control character"},
      {R"({"ws-url": "http://127.0.0.1:3000/ws"})",
       R"(setting "ws-url" is not an address the program can use: http://127.0.0.1:3000/ws: scheme "http" is not )"
       "ws:// or wss://"},
      {R"({"ws-url": "ws://u:s3cret@/ws#s3cret"})",
       R"(setting "ws-url" is not an address the program can use: ws://***@/ws#***: no host)"},
      {R"({"public-base-url": " http://h"})",
       R"(setting "public-base-url" is not an address the program can use:  http://h: it holds a blank or a control )"
       "character"},
      {R"({"public-base-url": "u:s3cret@h/x"})",
       R"(setting "public-base-url" is not an address the program can use: ***@h/x: no scheme: it must begin with )"
       "http:// or https://"},
      {R"({"smsReportURL": "http:/h/x"})",
       R"(setting "smsReportURL" is not an address the program can use: http:/h/x: no scheme: it must begin with )"
       "http:// or https://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    auto [v, perr] = wrapper::NewSVFromBuf(c.conf);
    ASSERT_FALSE(perr);
    // No error is turned into "", so an unexpected error and a missing one both fail the
    // comparison.
    const auto err = CheckStartAddressesAndFiles(*v);
    EXPECT_EQ(err ? err.Text() : std::string(), c.err);
  }
}

}  // namespace
}  // namespace tollgate
