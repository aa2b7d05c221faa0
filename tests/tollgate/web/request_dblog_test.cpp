// Lines on database failures of requests: escaped, cut, and held back per
// calling site and error while they repeat.
#include "request_dblog.h"

#include <gtest/gtest.h>

#include <string>

#include "clock.h"

namespace tollgate {
namespace {

std::optional<std::string> SiteA(const std::string& err) { return RequestDbFailureText(err); }
std::optional<std::string> SiteB(const std::string& err) { return RequestDbFailureText(err); }

TEST(RequestDbFailureText, RepeatsAreHeldBackPerSiteAndError) {
  utils::ManualClock clock;
  ConfigRequestDbLogClock(&clock);
  const std::string outage = "Error 2002 (HY000): Can't connect to server on '?' (115)";
  ASSERT_EQ(SiteA(outage), outage);
  for (int i = 0; i < 100; i++) EXPECT_FALSE(SiteA(outage).has_value());
  // Another site, or another error, is a kind of its own.
  EXPECT_EQ(SiteB(outage), outage);
  EXPECT_EQ(SiteA("other"), "other");
  clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(SiteA(outage), outage + " (100 more like it held back)");
  EXPECT_FALSE(SiteA(outage).has_value());

  // A value of the request in the error is escaped and cut.
  const auto forged = SiteA("x\napp|INFO|FORGED" + std::string(1000, 'y'));
  ASSERT_TRUE(forged.has_value());
  EXPECT_EQ(forged->find('\n'), std::string::npos) << *forged;
  EXPECT_TRUE(forged->starts_with("x\\napp|INFO|FORGED")) << *forged;
  EXPECT_LT(forged->size(), 300u);
  ConfigRequestDbLogClock(nullptr);
}

}  // namespace
}  // namespace tollgate
