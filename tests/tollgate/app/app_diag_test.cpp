// "/debug/dbblock" and the queue members of "/proj/app/info".
#include <gtest/gtest.h>

#include <string>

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
