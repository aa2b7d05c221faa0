// The caster log intake and the caster delay query against the private
// MariaDB server, called through the route table.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "datasource.h"
#include "dbrows.h"
#include "log_capture.h"
#include "process.h"
#include "caster_log.h"
#include "sql_queues.h"
#include "caster_routes.h"
#include "schema.h"
#include "token.h"
#include "users.h"
#include "table_names.h"
#include "route_call.h"
#include "schema_fixture.h"
#include "servemux.h"
#include "supervalue.h"
#include "timeutil.h"
#include "test_writes.h"

using namespace tollgate;
using PrjHttpUtils::HttpRequest;
using PrjHttpUtils::ResponseWriter;
using testsupport::SchemaDbs;

namespace {

constexpr const char* kLayout = "2006-01-02 15:04:05";

class Casters2 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SchemaTarget target;
    target.monthly = MonthlyTables::kOfIds;
    target.casterIds = {"C1", "x'y"};
    auto [dbs, err] = SchemaDbs::Build("casters2", target);
    ASSERT_FALSE(err) << err.Text();
    dbs_ = new SchemaDbs(dbs);
    // Now, 0.9 s into the second: ages cut to whole seconds show.
    const auto secs = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    clock_ = new utils::ManualClock(secs + std::chrono::milliseconds(900));
    nowSecs_ = std::chrono::duration_cast<std::chrono::seconds>(secs.time_since_epoch()).count();
    ConfigCasterLogClock(*clock_);
    // Cached users stay fresh, so a closed "main" fails after the token check.
    ConfigUserCacheClock(*clock_);
    SetTokenSigningKey("abcdefghijkl");
    // Not started: the test runs each pass itself.
    logDbQueue().ConfigGrowWorkerIfTaskNum(0);
    RegisterNtripcasterManageFunc();

    auto ago = [](int s) { return "'" + utils::Unix(nowSecs_ - s, 0).Format(kLayout) + "'"; };
    auto m = dbs_->OpenMain();
    for (const std::string& sql : {
             std::string("INSERT INTO sys_users (fid, fname, fpassword, fproject) VALUES ('all', 'A', 'p', '*'),"
                         " ('none', 'N', 'p', ''), ('p1', 'P', 'p', 'p1,p3'), ('other', 'O', 'p', 'pX')"),
             std::string("INSERT INTO gnss_device (ftid, fcode, fmap, fproject) VALUES ('S1', 'K1', 'MP1', 'p1'),"
                         " ('S2', 'K2', 'MP2', 'p2'), ('S3', 'K3', 'MP3', 'p3'), ('S4', 'K4', NULL, 'p1')"),
             // MP1: sky fresh, snr late; MP2: sky at exactly 600 s, snr at
             // 601 s; MP3: both fresh; MPX belongs to no station.
             "INSERT INTO gnss_rtcm_sky_analyzer (id, type, datamsg, ftime) VALUES ('MP1', 'sky', 'd1', " + ago(30) +
                 "), ('MP2', 'sky', 'd2', " + ago(600) + "), ('MP3', 'sky', 'd3', " + ago(0) + "), ('MPX', 'sky', 'x', " +
                 ago(1) + ")",
             "INSERT INTO gnss_rtcm_snr_analyzer (id, type, datamsg, ftime) VALUES ('MP1', 'snr', 's1', " + ago(700) +
                 "), ('MP2', 'snr', 's2', " + ago(601) + "), ('MP3', 'snr', 's3', " + ago(5) + ")",
         })
      ASSERT_FALSE(dbtest::W(m).Exec(sql).second) << sql;
  }
  static void TearDownTestSuite() {
    if (!dbs_) return;
    PrjConf::RemoveDatasource("main");
    PrjConf::RemoveDatasource("logs");
    dbs_->Drop();
  }
  void SetUp() override {
    PrjConf::ConfigDatasourceAll("main", dbs_->MainConn(), "mysql", "mysql", "", "");
    PrjConf::ConfigDatasourceAll("logs", dbs_->LogsConn(), "mysql", "mysql", "", "");
  }

  static ResponseWriter Call(const std::string& target, const std::string& body = "") {
    return testsupport::CallRoute(target, body);
  }
  static std::string Token(const std::string& user) {
    return MakeToken(user, utils::Now().Add(3600 * utils::Second));
  }
  static std::string Delay(const std::string& user, const std::string& id) {
    return Call("/ntripcaster/conf/delaysec?id=" + id + "&token=" + Token(user)).Body();
  }
  // Runs what the intake queued; the number of texts.
  static int RunLogQueue() { return SqlTextPass(logDbQueue(), "logs", utils::SystemClock::Instance(), {}); }
  // "fname|ftime|ftype|fgrade|fsrc|fglogdata" of the table's rows in order.
  static std::vector<std::string> Rows(const std::string& table) {
    auto c = dbs_->OpenLogs();
    auto [rows, err] = dbutils::GetRowList(
        *c, "SELECT fname, ftime, ftype, fgrade, fsrc, fglogdata FROM " + table + " ORDER BY fid");
    EXPECT_FALSE(err) << err.Text();
    std::vector<std::string> out;
    for (const auto& r : rows) {
      std::string line;
      for (const auto& v : r) line += (line.empty() ? "" : "|") + v.AsString("NULL");
      out.push_back(line);
    }
    return out;
  }
  static void Clear(const std::string& table) {
    auto c = dbs_->OpenLogs();
    ASSERT_FALSE(dbtest::W(c).Exec("DELETE FROM " + table).second);
  }
  static std::string Ago(int s) { return utils::Unix(nowSecs_ - s, 0).Format(kLayout); }

  static SchemaDbs* dbs_;
  static utils::ManualClock* clock_;
  static int64_t nowSecs_;
};

SchemaDbs* Casters2::dbs_ = nullptr;
utils::ManualClock* Casters2::clock_ = nullptr;
int64_t Casters2::nowSecs_ = 0;

}  // namespace

TEST(Casters2Text, LineTypeAndDelayQuery) {
  struct Case {
    int64_t line, now;
    int type;
  } cases[] = {
      {1000, 1000, 0}, {400, 1000, 0}, {399, 1000, 2}, {2000, 1000, 0},
      {INT64_MIN, 1000, 2}, {INT64_MAX, 1000, 0}, {0, INT64_MIN + 10, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CasterLogLineType(c.line, c.now), c.type) << c.line << " " << c.now;

  dbutils::SqlArgs args;
  const std::string sql = BuildCasterDelayQuery("gnss_rtcm_sky_analyzer", "S'1", "a", "b", "p1,p'2", args);
  EXPECT_NE(sql.find(" AND gnss_device.fproject IN ('p1','p''2')"), std::string::npos) << sql;
  EXPECT_EQ(sql.find("S'1"), std::string::npos) << sql;
  EXPECT_EQ(args.size(), 4u);
  for (const char* all : {"", "*"}) {
    EXPECT_EQ(BuildCasterDelayQuery("t", "S1", "a", "b", all, args).find("fproject"), std::string::npos) << all;
  }
}

TEST_F(Casters2, LogIntakeWritesEachLineWithItsOwnType) {
  const std::string table = CasterHash("C1");
  Clear(table);
  ASSERT_EQ(RunLogQueue(), 0);

  // Nothing queued, always an empty reply.
  for (const char* body : {R"({})", R"({"List":[{"msg":"x"}]})", R"({"list":[]})", R"({"list":{}})", "not json", ""}) {
    EXPECT_EQ(Call("/sys/log/ntripcaster?id=C1&type=GNSS", body).Body(), "") << body;
    EXPECT_EQ(logDbQueue().Count(), 0) << body;
  }

  // 10 s, 700 s and 5 s old: the late line alone is 2. 600.9 s old is 600
  // whole seconds, still on time; 601 s is late. No "t": 1970 and late.
  const std::string body = R"({"list":[)"
                           R"({"t":)" + std::to_string(nowSecs_ - 10) + R"(,"lvl":"INFO","src":"gw","msg":"a"},)"
                           R"({"t":)" + std::to_string(nowSecs_ - 700) + R"(,"lvl":"WARN","src":"gw","msg":"b"},)"
                           R"({"t":")" + std::to_string(nowSecs_ - 5) + R"(","lvl":"INFO","src":"gw","msg":"it's \"q\""},)"
                           R"({"t":)" + std::to_string(nowSecs_ - 600) + R"(,"msg":"c"},)"
                           R"({"t":)" + std::to_string(nowSecs_ - 601) + R"(,"msg":"d"},)"
                           R"({"lvl":"ERROR","msg":"no t"},)"
                           R"({"t":"12.5","msg":"not whole"},)"
                           R"({"t":)" + std::to_string(nowSecs_ + 60) + R"(,"msg":"ahead"}]})";
  EXPECT_EQ(Call("/sys/log/ntripcaster?id=C1&type=GNSS", body).Body(), "");
  EXPECT_EQ(RunLogQueue(), 1);  // a post is one item
  const std::string epoch = "1970-01-01 08:00:00";
  EXPECT_EQ(Rows(table), (std::vector<std::string>{
                             "C1|" + Ago(10) + "|0|INFO|gw|a",
                             "C1|" + Ago(700) + "|2|WARN|gw|b",
                             "C1|" + Ago(5) + "|0|INFO|gw|it's \"q\"",
                             "C1|" + Ago(600) + "|0|||c",
                             "C1|" + Ago(601) + "|2|||d",
                             "C1|" + epoch + "|2|ERROR||no t",
                             "C1|" + epoch + "|2|||not whole",
                             "C1|" + Ago(-60) + "|0|||ahead",
                         }));

  // An object for "list": its member values in order; the id from the body.
  Clear(table);
  EXPECT_EQ(Call("/sys/log/ntripcaster", R"({"id":"C1","list":{"b":{"msg":"m1"},"a":{"msg":"m2"}}})").Body(), "");
  EXPECT_EQ(RunLogQueue(), 1);
  EXPECT_EQ(Rows(table), (std::vector<std::string>{"C1|" + epoch + "|2|||m1", "C1|" + epoch + "|2|||m2"}));

  // A quote in the id is a value only; the table comes from CasterHash.
  const std::string quoted = CasterHash("x'y");
  Clear(quoted);
  EXPECT_EQ(Call("/sys/log/ntripcaster", R"({"id":"x'y","list":[{"msg":"q"}]})").Body(), "");
  EXPECT_EQ(RunLogQueue(), 1);
  EXPECT_EQ(Rows(quoted), (std::vector<std::string>{"x'y|" + epoch + "|2|||q"}));
}

TEST_F(Casters2, DelayQuery) {
  struct Case {
    const char* user;
    const char* id;
    const char* reply;
  } cases[] = {
      // Sky 30 s old, snr 700 s old: the sky row alone.
      {"p1", "S1", R"({"list":[{"ftid":"S1","type":"sky","datamsg":"d1"}],"code":0})"},
      // Found by fcode as well.
      {"p1", "K1", R"({"list":[{"ftid":"S1","type":"sky","datamsg":"d1"}],"code":0})"},
      // 600 s old is inside the window, 601 s is not.
      {"all", "S2", R"({"list":[{"ftid":"S2","type":"sky","datamsg":"d2"}],"code":0})"},
      // Both fresh: sky first, then snr.
      {"p1", "S3", R"({"list":[{"ftid":"S3","type":"sky","datamsg":"d3"},{"ftid":"S3","type":"snr","datamsg":"s3"}],"code":0})"},
      // A "*" or an empty project list sees every station.
      {"all", "K3", R"({"list":[{"ftid":"S3","type":"sky","datamsg":"d3"},{"ftid":"S3","type":"snr","datamsg":"s3"}],"code":0})"},
      {"none", "S2", R"({"list":[{"ftid":"S2","type":"sky","datamsg":"d2"}],"code":0})"},
      // Not in the caller's projects; no mount point; unknown station.
      {"p1", "S2", R"({"code":-1})"},
      {"other", "S1", R"({"code":-1})"},
      {"all", "S4", R"({"code":-1})"},
      {"all", "MPX", R"({"code":-1})"},
      {"all", "", R"({"code":-1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Delay(c.user, c.id), c.reply) << c.user << " " << c.id;

  // The token comes from the URL query only.
  const std::string base = "/ntripcaster/conf/delaysec?id=S1";
  for (const std::string& target : {base, base + "&token=bad", base + "&token=" + Token("ghost")}) {
    auto v = wrapper::NewSVFromBuf(Call(target).Body()).first;
    ASSERT_TRUE(v) << target;
    EXPECT_EQ(v->IntByName("code", 0), -1) << target;
    EXPECT_EQ(v->IntByName("errcode", 0), 10002) << target;
    EXPECT_FALSE(v->StringByName("msg", "").empty()) << target;
  }
  auto inBody = wrapper::NewSVFromBuf(Call("/ntripcaster/conf/delaysec", R"({"id":"S1","token":")" + Token("p1") + "\"}").Body()).first;
  ASSERT_TRUE(inBody);
  EXPECT_EQ(inBody->IntByName("errcode", 0), 10002);

  // After the token check (the users stay cached): no "main" to open, or
  // a server that does not answer the first statement. Logged, and
  // answered as a failure.
  testsupport::LogCapture logs;
  const std::string failed = R"({"code":-1,"errcode":503,"msg":)";
  PrjConf::RemoveDatasource("main");
  EXPECT_EQ(Delay("p1", "S1").rfind(failed, 0), 0u);
  EXPECT_NE(logs.All().find("EROR 重载数据库配置时出现了异常："), std::string::npos) << logs.All();
  PrjConf::ConfigDatasourceAll("main", "u:p@tcp(127.0.0.1:1)/none", "mysql", "mysql", "", "");
  EXPECT_EQ(Delay("p1", "S1").rfind(failed, 0), 0u);
  EXPECT_NE(logs.All().find("WARN SQL(SELECT gnss_device.ftid, gnss_rtcm_snr_analyzer.type"), std::string::npos)
      << logs.All();
}
