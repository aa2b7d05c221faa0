// What the log shows of failed statements and of request text: the values
// of a statement masked, request text cut and its control characters
// escaped, so that no request can put a secret, a line of its own or
// megabytes into the log. Routes called through the route table against the
// private MariaDB server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datasource.h"
#include "httprec.h"
#include "log_capture.h"
#include "sql_queues.h"
#include "dbcomm_routes.h"
#include "machine_manage.h"
#include "receiver_log.h"
#include "schema.h"
#include "token.h"
#include "route_call.h"
#include "schema_fixture.h"
#include "servemux.h"
#include "test_writes.h"

using namespace tollgate;
using PrjHttpUtils::HttpRequest;
using PrjHttpUtils::ResponseWriter;
using testsupport::SchemaDbs;

namespace {

constexpr const char* kSecret = "Pw-Sekr1t";
constexpr const char* kForged = "[2026-12-15 10:00:00 CST] [INFO] forged";

class LogHygiene : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SchemaTarget target;
    target.monthly = MonthlyTables::kOfIds;
    target.deviceIds = {"0a01"};
    auto [dbs, err] = SchemaDbs::Build("loghyg", target);
    ASSERT_FALSE(err) << err.Text();
    dbs_ = new SchemaDbs(dbs);
    SetTokenSigningKey("abcdefghijkl");
    logDbQueue().ConfigGrowWorkerIfTaskNum(0);  // passes run by hand
    RegisterDBCommFunc2();
    RegisterMachinemanageFunc();
    RegisterReceiverlog();
    auto m = dbs_->OpenMain();
    for (const std::string& sql : {
             std::string("INSERT INTO sys_users (fid, fname, fpassword, fproject) VALUES ('u1', 'U', 'p', '*')"),
             std::string("INSERT INTO mp_info (fname, fconf) VALUES ('MP1', 'old')"),
         })
      ASSERT_FALSE(dbtest::W(m).Exec(sql).second) << sql;
  }
  static void TearDownTestSuite() {
    if (!dbs_) return;
    PrjConf::RemoveDatasource("main");
    PrjConf::RemoveDatasource("logs");
    dbs_->Drop();
    delete dbs_;
  }
  void SetUp() override {
    PrjConf::ConfigDatasourceAll("main", dbs_->MainConn(), "mysql", "mysql", "", "");
    PrjConf::ConfigDatasourceAll("logs", dbs_->LogsConn(), "mysql", "mysql", "", "");
  }

  static ResponseWriter Call(const std::string& target, const std::string& body) {
    return testsupport::CallRoute(target, body);
  }
  static ResponseWriter CallWithToken(const std::string& route, const std::string& body) {
    return Call(route + "?token=" + MakeToken("u1", utils::Now().Add(3600 * utils::Second)), body);
  }

  // No line holds the secret, a raw control byte or a forged line start.
  static void ExpectClean(const testsupport::LogCapture& logs) {
    for (const auto& l : logs.TypedLines()) {
      EXPECT_EQ(l.find(kSecret), std::string::npos) << l;
      for (char c : l) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << l;
    }
  }
  static bool HasLine(const testsupport::LogCapture& logs, const std::string& prefix, const std::string& part) {
    for (const auto& l : logs.TypedLines()) {
      if (l.rfind(prefix, 0) == 0 && l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  static SchemaDbs* dbs_;
};

SchemaDbs* LogHygiene::dbs_ = nullptr;

TEST_F(LogHygiene, FailedStatementsShowNoValues) {
  testsupport::LogCapture logs;
  const std::string insert = std::string(R"({"table":"mp_info","__type":2,"data":{"fconf":")") + kSecret +
                             R"(","fname":"MP1"}})";
  // A duplicate mount point: the write fails and is answered as a failure,
  // whose text shows no value either.
  for (const char* route : {"/api/web/dbcomm/update", "/gnss/conf/configure"}) {
    const std::string reply = CallWithToken(route, insert).Body();
    EXPECT_EQ(reply.rfind(R"({"code":-1,"errcode":503,"msg":"Error 1062)", 0), 0u) << route << " " << reply;
    EXPECT_EQ(reply.find(kSecret), std::string::npos) << reply;
    EXPECT_EQ(reply.find("MP1"), std::string::npos) << reply;
  }
  EXPECT_TRUE(HasLine(logs, "DB|WARN|", "sql:INSERT INTO `mp_info` (`fconf`,`fname`) VALUES('?','?')"))
      << logs.All();
  // The server's own text names the duplicate value: masked too.
  EXPECT_TRUE(HasLine(logs, "DB|WARN|", "Duplicate entry '?'")) << logs.All();
  EXPECT_FALSE(HasLine(logs, "DB|", "'MP1'")) << logs.All();

  // A query: the statement of a success (debug) and of a failure.
  const std::string args = std::string(R"({"id":"basic.goods","table":"mp_info","args":{"fconf":")") + kSecret;
  EXPECT_NE(CallWithToken("/api/web/dbcomm/qry", args + R"("}})").Body(), "");
  EXPECT_TRUE(HasLine(logs, "SDK|DEBG|", "`fconf`='?'")) << logs.All();
  CallWithToken("/api/web/dbcomm/qry", R"({"id":"basic.goods","table":"mp_info","args":{"nosuch":")" +
                                           std::string(kSecret) + R"("}})");
  EXPECT_TRUE(HasLine(logs, "DB|WARN|", "Unknown column")) << logs.All();

  // A table name from the request cannot start a line of its own.
  CallWithToken("/api/web/dbcomm/qry",
                R"({"id":"basic.goods","table":"mp_info\n)" + std::string(kForged) + R"("})");
  EXPECT_TRUE(HasLine(logs, "DB|WARN|", "mp_info\\n[2026-12-15")) << logs.All();
  ExpectClean(logs);
}

TEST_F(LogHygiene, QueuedStatementThatFailsShowsNoValues) {
  ASSERT_EQ(SqlTextPass(logDbQueue(), "logs", utils::SystemClock::Instance(), {}), 0);
  testsupport::LogCapture logs;
  // fgrade holds 30 characters: refused at the route, nothing queued.
  const std::string msg = std::string(kSecret) + R"(\n)" + kForged;
  const std::string tooLong = R"({"list":[{"lvl":")" + std::string(40, 'L') + R"(","msg":")" + msg + R"("}]})";
  const std::string reply = Call("/sys/log/add?id=0a01", tooLong).Body();
  EXPECT_EQ(reply.rfind(R"({"code":-1,"errcode":503,)", 0), 0u) << reply;
  EXPECT_EQ(reply.find(kSecret), std::string::npos) << reply;
  EXPECT_EQ(SqlTextPass(logDbQueue(), "logs", utils::SystemClock::Instance(), {}), 0);
  // The server refuses the line (a trigger): the queued INSERT fails.
  const std::string table = Hash("0a01");
  auto l = dbs_->OpenLogs();
  ASSERT_FALSE(dbtest::W(l).Exec("CREATE TRIGGER hyg_refuse BEFORE INSERT ON " + table +
                                 " FOR EACH ROW IF NEW.fgrade = 'refuse' THEN SIGNAL SQLSTATE '45000' SET "
                                 "MESSAGE_TEXT = 'refused'; END IF").second);
  EXPECT_EQ(Call("/sys/log/add?id=0a01", R"({"list":[{"lvl":"refuse","msg":")" + msg + R"("}]})").Body(), "");
  EXPECT_EQ(SqlTextPass(logDbQueue(), "logs", utils::SystemClock::Instance(), {}), 1);
  ASSERT_FALSE(dbtest::W(l).Exec("DROP TRIGGER hyg_refuse").second);
  EXPECT_TRUE(HasLine(logs, "SQL|WARN|", "SQL(INSERT INTO")) << logs.All();
  ExpectClean(logs);
}

TEST_F(LogHygiene, LogIntakeKeepsRequestTextOutOfTheLog) {
  testsupport::LogCapture logs;
  // Bodies that were read but are no JSON, or hold a forged line: nothing
  // is stored and nothing logged.
  const std::string big(1 << 20, 'x');
  for (int i = 0; i < 3; i++) EXPECT_EQ(Call("/sys/log/add?id=0a01", big).Body(), "");
  EXPECT_EQ(Call("/sys/log/add?id=0a01", std::string("x\n") + kForged).Body(), "");
  EXPECT_TRUE(logs.Lines().empty()) << logs.All().substr(0, 500);

  // A body that could not be read is reported, cut, on one line.
  ResponseWriter w;
  HttpRequest r;
  r.Method = "POST";
  r.Path = "/sys/log/add";
  r.RequestURI = "/sys/log/add?id=0a01";
  r.RawQuery = "id=0a01";
  r.Body = "y\r\n" + std::string(kForged) + big;
  auto rec = PrjHttpUtils::NewHttpRec(w, r);
  rec->Req.reset();
  auto [code, err] = OnHttpLogcollector(nullptr, *rec);
  EXPECT_EQ(code, 0);
  const auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u) << logs.All().substr(0, 500);
  EXPECT_EQ(lines[0].rfind("WARN 获取的数据y\\r\\n[2026-12-15 10:00:00 CST] [INFO] forged", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("...(" + std::to_string(r.Body.size()) + " bytes)!,错误信息!"), std::string::npos);
  EXPECT_LT(lines[0].size(), 1024u);
  ExpectClean(logs);
}

}  // namespace
