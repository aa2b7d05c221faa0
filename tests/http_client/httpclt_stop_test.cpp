// EndTransfers (the program's stop): calls trickling from their peers end
// at once, and later calls fail without reaching the peer. A program of its
// own, as the end is for good.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "eventually.h"
#include "httpclt.h"
#include "plugin_stub.h"
#include "temp_dir.h"

namespace PrjHttpClt {
namespace {

using Clock = std::chrono::steady_clock;

TEST(EndTransfers, EndsCallsInFlightAtOnceAndRefusesLaterOnes) {
  // A byte a second: 64 s for the whole reply.
  testsupport::StubReply trickle{200, "OK", "[" + std::string(62, ' ') + "]"};
  trickle.byteInterval = std::chrono::seconds(1);
  testsupport::PluginStub download, sms;
  download.Script("/res", trickle);
  sms.Script("/sms", trickle);
  testsupport::TempDir dir;
  const std::string file = dir.File("app.res");

  auto downloaded = std::async(std::launch::async, [&] { return DownResFromServ(download.URL("/res"), file, 1024); });
  auto posted = std::async(std::launch::async, [&] { return PostJsonEx(sms.URL("/sms"), "{}", {}, {}, 1024).second; });
  ASSERT_TRUE(download.WaitRequests(1));
  ASSERT_TRUE(sms.WaitRequests(1));

  const auto start = Clock::now();
  EndTransfers();
  ASSERT_EQ(downloaded.wait_for(testsupport::Scaled(std::chrono::seconds(5))), std::future_status::ready);
  ASSERT_EQ(posted.wait_for(testsupport::Scaled(std::chrono::seconds(5))), std::future_status::ready);
  // At once: the stop wakes the transfers' wait, which would otherwise end
  // only at its own 1 s limit or at the peer's next byte (1 s): not scaled,
  // as a load that makes a woken thread wait that long is no stop at once.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(downloaded.get().Text(), kTransfersEndedText);
  EXPECT_EQ(posted.get().Text(), kTransfersEndedText);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);

  // Later calls: refused before any connection.
  EXPECT_EQ(DownResFromServ(download.URL("/res"), file, 1024).Text(), kTransfersEndedText);
  EXPECT_EQ(PostJsonEx(sms.URL("/sms"), "{}").second.Text(), kTransfersEndedText);
  EXPECT_EQ(download.Requests().size(), 1u);
  EXPECT_EQ(sms.Requests().size(), 1u);
}

}  // namespace
}  // namespace PrjHttpClt
