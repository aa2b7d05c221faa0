// "/debug/dbblock" and the queue members of "/proj/app/info".
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blockcounter.h"
#include "dbconn.h"
#include "prjhttputils.h"
#include "sql_queues.h"
#include "supervalue.h"

using namespace tollgate;

TEST(Diagnostics, DbBlockAndAppInfoShowTheQueuesAndTheSlots) {
  auto counter = utils::NewBlockCounter(40);
  dbutils::ConfigDBConnBlock(counter);
  StartDBQueue();

  const std::string q = R"({"max_size":262144,"remain":0,"worknum":1})";
  const std::string exec = R"({"max_size":8192,"remain":0,"worknum":1})";
  EXPECT_EQ(mainDbQueue().String(), q);
  EXPECT_EQ(mainDbExecQueue().String(), exec);
  const std::string logsExec = logsDbExecQueue().String();
  EXPECT_EQ(logsExec.rfind(R"({"max_size":8192,"remain":0,"worknum":1,"pop":")", 0), 0u) << logsExec;
  EXPECT_NE(logsExec.find(R"(,"push":")"), std::string::npos) << logsExec;

  // No held slot: the four queue lines, the blank lines and the summary.
  PrjHttpUtils::ResponseWriter w;
  PrjHttpUtils::HttpRequest r;
  OnHttpDebugDBBlock(w, r);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "mainDbQueue:" + q + "\r\nlogDbQueue:" + q + "\r\nmainDbExecQueue:" + exec +
                          "\r\nlogsDbExecQueue:" + logsDbExecQueue().String() +
                          "\r\n\r\n\r\nDBConnBlock\r\nmax:40, block cnt:0\r\n");

  // A held slot is listed with its description.
  auto held = counter->BeginUse2();
  held->SetDebugInfo("[2026-01-02 03:04:05]:select 1");
  EXPECT_NE(DebugDBBlockText().find("max:40, block cnt:1\r\nid:"), std::string::npos);
  EXPECT_NE(DebugDBBlockText().find("debuginfo:[2026-01-02 03:04:05]:select 1, callstack:\r\n"), std::string::npos);

  // "/proj/app/info": the members decode to the texts, line breaks included.
  PrjHttpUtils::AddAppInfoOutputFunc(AppInfoQueueState);
  PrjHttpUtils::ResponseWriter iw;
  PrjHttpUtils::OnHttpAppInfo(iw, r);
  auto [info, err] = wrapper::NewSVFromBuf(iw.Body());
  ASSERT_FALSE(err) << iw.Body();
  const char* names[] = {"run-time", "secs", "dbblock", "mainDbQueue", "logDbQueue", "mainDbExecQueue",
                         "logsDbExecQueue", "dumps-skipped"};
  ASSERT_EQ(info->Length(), 8) << iw.Body();
  for (int i = 0; i < 8; i++) EXPECT_EQ(info->KeyNameByIndex(i), names[i]);
  EXPECT_EQ(info->StringByName("dbblock", ""), counter->String());
  EXPECT_NE(info->StringByName("dbblock", "").find("\r\n"), std::string::npos);
  EXPECT_EQ(info->StringByName("mainDbQueue", ""), q);
  EXPECT_EQ(info->StringByName("logDbQueue", ""), q);
  held->EndUse();
  dbutils::ConfigDBConnBlock(nullptr);
}

namespace {

int64_t ResidentBytes() {
  std::ifstream f("/proc/self/statm");
  int64_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace

// Busy slots listed by many requests, each on a thread of its own: the
// stacks are symbolised once for the process, not per thread, so memory stays
// bounded and a listing costs little more than a bare route on a new thread.
TEST(Diagnostics, DbBlockFromManyThreadsStaysSmallAndFast) {
  using Clock = std::chrono::steady_clock;
  auto counter = utils::NewBlockCounter(40);
  dbutils::ConfigDBConnBlock(counter);
  std::vector<utils::BlockItemPtr> held;
  for (int i = 0; i < 8; i++) std::thread([&] { held.push_back(counter->BeginUse2()); }).join();
  auto dbblock = [](PrjHttpUtils::ResponseWriter& w, PrjHttpUtils::HttpRequest& r) {
    OnHttpDebugDBBlock(w, r);
    EXPECT_NE(w.Body().find("block cnt:8\r\n"), std::string::npos);
    EXPECT_NE(w.Body().find(" in "), std::string::npos) << w.Body();  // frames carry names
  };
  auto bare = [](PrjHttpUtils::ResponseWriter& w, PrjHttpUtils::HttpRequest&) { w.Write("hello"); };
  // Median time of requests made by 8 new threads at once, 6 times over.
  auto median = [](auto route) {
    std::mutex mu;
    std::vector<Clock::duration> took;
    for (int round = 0; round < 6; round++) {
      std::vector<std::thread> requests;
      for (int i = 0; i < 8; i++) {
        const auto t0 = Clock::now();
        requests.emplace_back([&, t0] {
          PrjHttpUtils::ResponseWriter w;
          PrjHttpUtils::HttpRequest r;
          route(w, r);
          std::lock_guard lk(mu);
          took.push_back(Clock::now() - t0);
        });
      }
      for (auto& t : requests) t.join();
    }
    std::sort(took.begin(), took.end());
    return took[took.size() / 2];
  };
  std::thread([&] {  // the first symbolisation reads the debug information
    PrjHttpUtils::ResponseWriter w;
    PrjHttpUtils::HttpRequest r;
    dbblock(w, r);
  }).join();
  const int64_t before = ResidentBytes();
  const auto listing = median(dbblock);
  const int64_t grown = ResidentBytes() - before;
  const auto plain = median(bare);
  EXPECT_LT(grown, 32 << 20) << "resident memory grew by " << (grown >> 20) << " MB over 48 listings";
  EXPECT_LT(listing, plain * 200) << "median listing "
                                  << std::chrono::duration_cast<std::chrono::microseconds>(listing).count()
                                  << " us, bare route "
                                  << std::chrono::duration_cast<std::chrono::microseconds>(plain).count() << " us";
  for (auto& h : held) h->EndUse();
  dbutils::ConfigDBConnBlock(nullptr);
}
