// The settings a program does not read: paths through objects, the nearest
// known setting, and what counts as known.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_keys.h"
#include "supervalue.h"

namespace {

std::vector<std::string> Found(const std::string& json) {
  static const std::vector<std::string_view> known = {"http.addr", "http.body-limit", "ws-url", "sqltext-queue-size",
                                                      "smsTimeout"};
  auto [v, err] = wrapper::NewSVFromBuf(json);
  EXPECT_FALSE(err) << json;
  std::vector<std::string> out;
  for (const auto& u : PrjConf::UnknownSettings(*v, known)) out.push_back(u.path + "->" + u.nearest);
  return out;
}

TEST(UnknownSettings, NamesEachUnknownMemberWithTheNearestKnownOne) {
  struct Case {
    const char* json;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {R"({"http":{"addr":":1","body-limit":5},"ws-url":"x","smsTimeout":3})", {}},
      {R"({"ws_url":"x","sqltext-queue-sise":5})", {"ws_url->ws-url", "sqltext-queue-sise->sqltext-queue-size"}},
      // Inside an object that holds settings, by path; an unknown object whole.
      {R"({"http":{"adrr":":1"},"htp":{"addr":":1"}})", {"http.adrr->http.addr", "htp->http.addr"}},
      // A setting given as an object, or a known object given as a value.
      {R"({"ws-url":{"a":1},"http":":1"})", {"http->http.addr"}},
      {R"({"SmsTimeout":1})", {"SmsTimeout->smsTimeout"}},
      {R"([1,2])", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Found(c.json), c.want) << c.json;
}

}  // namespace
