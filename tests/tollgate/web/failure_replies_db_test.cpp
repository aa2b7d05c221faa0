// Routes that read, write or push, called through the route table while
// the database or a queue fails them: each answers the failure reply
// {"code":-1,"errcode":503,...}, never an empty success, keeps no row for a
// command it did not send, and queues nothing for a post it refused; the
// same post, sent again once the fault is gone, lands exactly once. A
// handler that writes its own success after such a failure is answered the
// same: the wrapper's reply stands in for it. A command sent is answered as
// sent, though the queue refuses its record.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "caster_log.h"
#include "clock.h"
#include "command_publish.h"
#include "datasource.h"
#include "dbqueuetask.h"
#include "eventually.h"
#include "db_text.h"
#include "dbrows.h"
#include "log_intake.h"
#include "machine_manage.h"
#include "process.h"
#include "receiver_log.h"
#include "caster_routes.h"
#include "registry.h"
#include "route_call.h"
#include "schema_fixture.h"
#include "sql_queues.h"
#include "supervalue.h"
#include "table_names.h"
#include "test_writes.h"
#include "timeutil.h"
#include "token.h"
#include "users.h"

using namespace tollgate;
using PrjHttpUtils::ResponseWriter;
using testsupport::SchemaDbs;

namespace {

constexpr const char* kStation = "0a01";
constexpr const char* kCaster = "C1";
// Ids as long as the station table takes: in letters, and with a character
// of three bytes.
const std::string kLongestId(20, 'b');
const std::string kWideId = "名" + std::string(19, 'c');

class FailureReplies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SchemaTarget target;
    target.monthly = MonthlyTables::kOfIds;
    target.deviceIds = {kStation, kLongestId, kWideId};
    target.casterIds = {kCaster};
    auto [dbs, err] = SchemaDbs::Build("failreply", target);
    ASSERT_FALSE(err) << err.Text();
    dbs_ = new SchemaDbs(dbs);
    // A held table fails a statement at once (no lock wait below 3 s).
    PrjConf::ConfigDatasourceAll("main", dbs_->MainConn("readTimeout=2s"), "mysql", "mysql", "", "");
    PrjConf::ConfigDatasourceAll("logs", dbs_->LogsConn("readTimeout=2s"), "mysql", "mysql", "", "");
    SetTokenSigningKey("failure-replies-key");
    // Not started: the test runs each pass itself.
    logDbQueue().ConfigGrowWorkerIfTaskNum(0);
    logsDbExecQueue().ConfigWorkNum(1, 2);
    logsDbExecQueue().StartDBExecQueueService("logs");
    SetCommandPublisher([](std::string_view topic, std::string_view text) {
      std::lock_guard lk(sentMu_);
      if (refusePublish_) return utils::Error("发布被拒绝");
      sent_.push_back(std::string(topic) + " " + std::string(text));
      return utils::Error();
    });
    RegisterMachinemanageFunc();
    RegisterReceiverlog();
    RegisterNtripcasterManageFunc();
    Main("INSERT INTO sys_users (fid, fname, fpassword, fproject) VALUES ('fr', 'FR', 'p', '*')");
    Main("INSERT INTO sys_conf (fid, ftype, fcaption, fconf) VALUES ('fw', 5, 'fw', '{\"get\":\"$filename$\"}')");
    Main("INSERT INTO gnss_device (ftid, fconfid) VALUES ('st-1', 'fw')");
    Main("INSERT INTO gnss_stream_server (ftid) VALUES ('C1')");
    Main("INSERT INTO sys_conf (fid, ftype, fcaption, fconf) VALUES ('vu', 0, 'vey-versionupdata', '{\"up\":1}')");
  }
  static void TearDownTestSuite() {
    SetCommandPublisher(nullptr);
    PrjConf::RemoveDatasource("main");
    PrjConf::RemoveDatasource("logs");
    if (!dbs_) return;
    dbs_->Drop();
    delete dbs_;
  }
  void SetUp() override { ASSERT_EQ(RunLogQueue(), 0); }

  static void Main(const std::string& sql) { ASSERT_FALSE(dbtest::W(dbs_->OpenMain()).Exec(sql).second) << sql; }
  static std::string Scalar(bool logs, const std::string& sql) {
    auto c = logs ? dbs_->OpenLogs() : dbs_->OpenMain();
    return dbutils::GetFirstValAsStr(*c, "", sql);
  }
  static int RunLogQueue() { return SqlTextPass(logDbQueue(), "logs", utils::SystemClock::Instance(), {}); }
  static std::string Gated(const std::string& target) {
    return target + (target.find('?') == std::string::npos ? "?" : "&") +
           "token=" + MakeToken("fr", utils::Now().Add(3600 * utils::Second));
  }
  static size_t Sent() {
    std::lock_guard lk(sentMu_);
    return sent_.size();
  }
  static void RefusePublish(bool refuse) {
    std::lock_guard lk(sentMu_);
    refusePublish_ = refuse;
  }
  // A post of n lines tagged tag.
  static std::string Lines(const std::string& tag, int n, const std::string& lvl = "I") {
    std::string body = R"({"list":[)";
    for (int i = 0; i < n; i++) {
      body += (i ? "," : "") + utils::Sprintf(R"({"t":%d,"lvl":"%s","msg":"%s %d"})", 1636000000 + i, lvl, tag, i);
    }
    return body + "]}";
  }

  static SchemaDbs* dbs_;
  static std::mutex sentMu_;
  static std::vector<std::string> sent_;
  static bool refusePublish_;
};

SchemaDbs* FailureReplies::dbs_ = nullptr;
std::mutex FailureReplies::sentMu_;
std::vector<std::string> FailureReplies::sent_;
bool FailureReplies::refusePublish_ = false;

// The faults a route can meet.
enum class Fault {
  kHeldMain,   // a table of "main" held by another client (LOCK TABLES … WRITE)
  kHeldLogs,   // the same on "logs"
  kFullQueue,  // logDbQueue refuses every push
  kFullExecQueue,  // logsDbExecQueue refuses every push
  kRefusedPublish,
  kBadValue,   // a value the table cannot hold (the case's own request)
};

struct Case {
  const char* name;
  std::string target;
  std::string body;
  Fault fault;
  std::string held;  // the table held, for kHeldMain / kHeldLogs
  // What the route must not leave behind: a count that stays as it was.
  bool logs;
  std::string count;
  bool sends;  // the route would send a command
  int errcode = 503;  // of the failure reply (0: the route's {"code":-1,"errcode":..,"msg":..})
  std::string reset;  // run on "main" before the case
  int lands = 0;      // rows the count gains when the request is sent again without the fault
};

std::string FirmwareRows() { return "SELECT COUNT(*) FROM gnss_firmware_update"; }

// A caster configuration, and the count of its stored one.
const std::string kCasterConf =
    R"({"data":{"ftid":"C1","faddr":"0.0.0.0:2101","fnumber":"http://h/acc","fmpaddr":"http://h/mp",)"
    R"("fheartbeat":"30","fstatusfrequency":15,"frawdatapath":"/raw/#id#","fobspath":"","fephpath":"/eph"}})";
const std::string kCasterStored = "SELECT COUNT(*) FROM gnss_stream_server WHERE fmsg IS NOT NULL";
const std::string kCasterUnstored = "UPDATE gnss_stream_server SET fmsg = NULL";

TEST_F(FailureReplies, EveryRouteAnswersItsFailure) {
  const std::string station = Hash(kStation);
  const std::string caster = CasterHash(kCaster);
  // A station whose version poll records a failure (offline, no visit).
  auto ver = std::make_shared<devicever>("st-1");
  deviceVerMap().Store("st-1", ver);
  // One past the bound, in the shard of a table that exists (the hash reads
  // the leading hex pairs only).
  const std::string longId = kStation + std::string(kReceiverLogColumns.name + 1 - 4, 'z');
  const std::string longCaster = kCaster + std::string(kCasterLogColumns.name + 1 - 2, 'z');
  ASSERT_EQ(Hash(longId), station);
  ASSERT_EQ(CasterHash(longCaster), caster);
  // Ids whose month's table the schema did not make (the shard is of the
  // id's leading hex pairs).
  std::string stationAway, casterAway;
  for (int i = 1; i < 256 && (stationAway.empty() || casterAway.empty()); i++) {
    const std::string id = utils::Sprintf("%02x", i);
    if (stationAway.empty() && Hash(id) != station) stationAway = id;
    if (casterAway.empty() && CasterHash(id) != caster) casterAway = id;
  }
  ASSERT_FALSE(stationAway.empty() || casterAway.empty());
  const std::vector<Case> cases = {
      // The firmware command: its row is kept only with the command sent.
      {"firmware, sys_conf held", Gated("/vey-robot/firmwareupdate?id=st-1&name=f.bin"), "{}", Fault::kHeldMain,
       "sys_conf", false, FirmwareRows(), true, 503, ""},
      {"firmware, its table held", Gated("/vey-robot/firmwareupdate?id=st-1&name=f.bin"), "{}", Fault::kHeldMain,
       "gnss_firmware_update", false, FirmwareRows(), true, 503, ""},
      {"firmware, command refused", Gated("/vey-robot/firmwareupdate?id=st-1&name=f.bin"), "{}",
       Fault::kRefusedPublish, "", false, FirmwareRows(), true, 503, ""},
      // The caster configuration: stored only with its command sent.
      {"caster configuration, its table held", Gated("/ntripcaster/conf/application"), kCasterConf,
       Fault::kHeldMain, "gnss_stream_server", false, kCasterStored, true, 503, kCasterUnstored},
      {"caster configuration, command refused", Gated("/ntripcaster/conf/application"), kCasterConf,
       Fault::kRefusedPublish, "", false, kCasterStored, true, 0, kCasterUnstored},
      // The station log intake.
      {"station log, table held", "/sys/log/add?id=" + std::string(kStation), Lines("held", 3), Fault::kHeldLogs,
       station, true, "SELECT COUNT(*) FROM " + station, false, 503, ""},
      {"station log, queue full", "/sys/log/add?id=" + std::string(kStation), Lines("full", 3), Fault::kFullQueue, "",
       true, "SELECT COUNT(*) FROM " + station, false, 503, ""},
      {"station log, id too long", "/sys/log/add?id=" + longId, Lines("long", 3), Fault::kBadValue, "", true,
       "SELECT COUNT(*) FROM " + station, false, 503, ""},
      {"station log, lvl too long", "/sys/log/add?id=" + std::string(kStation),
       Lines("lvl", 3, std::string(kReceiverLogColumns.grade + 1, 'E')), Fault::kBadValue, "", true,
       "SELECT COUNT(*) FROM " + station, false, 503, ""},
      {"station log, time out of range", "/sys/log/add?id=" + std::string(kStation),
       R"({"list":[{"t":1636000000,"msg":"ok"},{"t":999999999999,"msg":"far"}]})", Fault::kBadValue, "", true,
       "SELECT COUNT(*) FROM " + station, false, 503, ""},
      {"station log, four-byte character", "/sys/log/add?id=" + std::string(kStation),
       R"({"list":[{"t":1636000000,"msg":"a \ud83d\ude00 b"}]})", Fault::kBadValue, "", true,
       "SELECT COUNT(*) FROM " + station, false, 503, ""},
      // The caster log intake.
      {"caster log, queue full", "/sys/log/ntripcaster?id=" + std::string(kCaster), Lines("full", 50),
       Fault::kFullQueue, "", true, "SELECT COUNT(*) FROM " + caster, false, 503, ""},
      {"caster log, id too long", "/sys/log/ntripcaster?id=" + longCaster, Lines("long", 3), Fault::kBadValue, "",
       true, "SELECT COUNT(*) FROM " + caster, false, 503, ""},
      {"caster log, lvl too long", "/sys/log/ntripcaster?id=" + std::string(kCaster),
       Lines("lvl", 3, std::string(kCasterLogColumns.grade + 1, 'E')), Fault::kBadValue, "", true,
       "SELECT COUNT(*) FROM " + caster, false, 503, ""},
      // The month's table missing: refused at the route, nothing queued.
      {"station log, month table missing", "/sys/log/add?id=" + stationAway, Lines("away", 3), Fault::kBadValue, "",
       true, "SELECT COUNT(*) FROM " + station, false, 503, ""},
      {"caster log, month table missing", "/sys/log/ntripcaster?id=" + casterAway, Lines("away", 3), Fault::kBadValue,
       "", true, "SELECT COUNT(*) FROM " + caster, false, 503, ""},
      // Routes left as they were: a read that fails and a push refused, both
      // answered by the wrapper.
      {"station list, table held", Gated("/vey-robot/strategyname"), "{}", Fault::kHeldMain, "gnss_device", false,
       "SELECT COUNT(*) FROM gnss_device", false, 503, ""},
      {"version poll, queue full", Gated("/vey-robot/version/upgrade?ftid=st-1&key=k"), "{}", Fault::kFullQueue, "", true,
       "SELECT COUNT(*) FROM gnss_strategy_status_fail_log", false, 503, ""},
      // Handlers that reply their own success: the row that waits for the
      // command refused, the command is not sent; the restart row refused,
      // the station is not given its configuration as if all went well.
      {"batch issue, row refused", Gated("/vey-robot/batchlssue?defaultsetting=0"),
       R"({"data":{"ftid":"st-1","fconfid":"fw","key":"b1"}})", Fault::kFullExecQueue, "", true,
       "SELECT COUNT(*) FROM gnss_batch_log WHERE fsign = 'b1'", true, 503, "", 1},
      {"batch issue without command, row refused", Gated("/vey-robot/batchlssue?defaultsetting=2"),
       R"({"data":{"ftid":"st-1","fconfid":"fw","key":"b2"}})", Fault::kFullExecQueue, "", true,
       "SELECT COUNT(*) FROM gnss_batch_log WHERE fsign = 'b2'", false, 503, "", 1},
      {"version upgrade, row refused", Gated("/vey-robot/versionupgrade"), R"({"data":{"ftid":"st-1","key":"v1"}})",
       Fault::kFullExecQueue, "", true, "SELECT COUNT(*) FROM gnss_batch_log WHERE fsign = 'v1'", true, 503, "", 1},
      {"configuration fetch, restart row refused", "/vey-robot/conf/get?appuuid=st-1", "{}", Fault::kFullExecQueue, "",
       true, "SELECT COUNT(*) FROM gnss_restart_history WHERE fname = 'st-1'", false, 503, "", 1},
  };
  const int64_t bound = logDbQueue().MaxQueueSize();
  const int64_t execBound = logsDbExecQueue().db_exec_queue->MaxQueueSize();
  auto strategy = std::make_shared<devidestrategy>("st-1");
  strategy->loadflag = 1;
  deviceStrategyMap().Store("st-1", strategy);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto lk = ver->Lock();
      ver->status = 0;
      ver->num = 0;
    }
    if (!c.reset.empty()) Main(c.reset);
    const std::string before = Scalar(c.logs, c.count);
    const size_t sentBefore = Sent();
    std::unique_ptr<dbutils::DBConn> holder;
    if (c.fault == Fault::kHeldMain || c.fault == Fault::kHeldLogs) {
      holder = c.fault == Fault::kHeldMain ? dbs_->OpenMain() : dbs_->OpenLogs();
      ASSERT_FALSE(dbtest::W(holder).Exec("LOCK TABLES " + c.held + " WRITE").second);
    }
    if (c.fault == Fault::kFullQueue) logDbQueue().ConfigMaxQueueSize(0);
    if (c.fault == Fault::kFullExecQueue) logsDbExecQueue().db_exec_queue->ConfigMaxQueueSize(0);
    if (c.fault == Fault::kRefusedPublish) RefusePublish(true);

    const ResponseWriter w = testsupport::CallRoute(c.target, c.body);

    logDbQueue().ConfigMaxQueueSize(bound);
    logsDbExecQueue().db_exec_queue->ConfigMaxQueueSize(execBound);
    RefusePublish(false);
    if (holder) {
      ASSERT_FALSE(dbtest::W(holder).Exec("UNLOCK TABLES").second);
    }
    auto [v, err] = wrapper::NewSVFromBuf(w.Body());
    const wrapper::SuperValue reply = v && !err ? *v : wrapper::NewSVObject();
    EXPECT_EQ(reply.IntByName("code", 0), -1) << w.Body();
    EXPECT_EQ(reply.IntByName("errcode", 0), c.errcode) << w.Body();
    EXPECT_FALSE(reply.StringByName("msg", "").empty()) << w.Body();
    EXPECT_EQ(Sent(), sentBefore);
    // Nothing queued but the record of a refused command, nothing kept.
    EXPECT_EQ(RunLogQueue(), c.fault == Fault::kRefusedPublish ? 1 : 0);
    EXPECT_EQ(Scalar(c.logs, c.count), before);

    if (c.fault == Fault::kBadValue) continue;
    // The fault gone, the same request lands once.
    const ResponseWriter again = testsupport::CallRoute(c.target, c.body);
    EXPECT_EQ(again.Body().find("errcode"), std::string::npos) << again.Body();
    RunLogQueue();
    if (c.sends) {
      EXPECT_EQ(Sent(), sentBefore + 1);
    }
    if (c.target.find("/sys/log/") == 0) {
      const int lines = c.target.find("ntripcaster") != std::string::npos ? 50 : 3;
      EXPECT_EQ(std::stoll(Scalar(c.logs, c.count)) - std::stoll(before), lines);
    }
    if (c.lands > 0) {
      // The exec queue's workers write it.
      EXPECT_TRUE(testsupport::Eventually(
          [&] { return std::stoll(Scalar(c.logs, c.count)) - std::stoll(before) == c.lands; }))
          << Scalar(c.logs, c.count);
    } else if (c.sends) {
      EXPECT_EQ(std::stoll(Scalar(c.logs, c.count)) - std::stoll(before), 1);
    }
  }
  deviceVerMap().Remove("st-1");
  deviceStrategyMap().Remove("st-1");
}

// The record of a command is pushed once the command was sent: a full queue
// refusing it is the queue's to tell, and the command is answered as sent
// (a client told otherwise would send it again), its row kept.
TEST_F(FailureReplies, ACommandSentIsAnsweredSentWhenItsRecordIsRefused) {
  const struct {
    const char* name;
    std::string target;
    std::string body;
    bool logs;
    std::string count;  // gains one row
    std::string reset;  // run on "main" before the case
  } cases[] = {
      {"firmware", Gated("/vey-robot/firmwareupdate?id=st-1&name=g.bin"), "{}", false, FirmwareRows(), ""},
      {"caster configuration", Gated("/ntripcaster/conf/application"), kCasterConf, false, kCasterStored,
       kCasterUnstored},
      {"version upgrade", Gated("/vey-robot/versionupgrade"), R"({"data":{"ftid":"st-1","key":"v9"}})", true,
       "SELECT COUNT(*) FROM gnss_batch_log WHERE fsign = 'v9'", ""},
      {"batch issue", Gated("/vey-robot/batchlssue?defaultsetting=0"),
       R"({"data":{"ftid":"st-1","fconfid":"fw","key":"b9"}})", true,
       "SELECT COUNT(*) FROM gnss_batch_log WHERE fsign = 'b9'", ""},
  };
  deviceVerMap().Store("st-1", std::make_shared<devicever>("st-1"));
  auto strategy = std::make_shared<devidestrategy>("st-1");
  strategy->loadflag = 1;
  deviceStrategyMap().Store("st-1", strategy);
  const int64_t bound = logDbQueue().MaxQueueSize();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.reset.empty()) Main(c.reset);
    const std::string before = Scalar(c.logs, c.count);
    const size_t sentBefore = Sent();
    logDbQueue().ConfigMaxQueueSize(0);
    const ResponseWriter w = testsupport::CallRoute(c.target, c.body);
    logDbQueue().ConfigMaxQueueSize(bound);
    EXPECT_EQ(w.Body().find("errcode"), std::string::npos) << w.Body();
    auto [v, err] = wrapper::NewSVFromBuf(w.Body());
    ASSERT_TRUE(v && !err) << w.Body();
    EXPECT_NE(v->IntByName("code", -1), -1) << w.Body();
    EXPECT_EQ(Sent(), sentBefore + 1);
    EXPECT_EQ(RunLogQueue(), 0);  // the record refused, nothing else queued
    EXPECT_TRUE(testsupport::Eventually(
        [&] { return std::stoll(Scalar(c.logs, c.count)) - std::stoll(before) == 1; }))
        << Scalar(c.logs, c.count);
  }
  deviceVerMap().Remove("st-1");
  deviceStrategyMap().Remove("st-1");
}

// A failure met by the login-token gate (its user refreshed from a held
// table, the cached record used) is the gate's: a handler that met none and
// replies nothing by design still replies nothing.
TEST_F(FailureReplies, TheGatesFailureIsNotTheHandlers) {
  // Outlives the user cache's use of it; from now, as the cache's ages are.
  static utils::ManualClock clock(utils::SystemClock::Instance().Now());
  ConfigUserCacheClock(clock);
  EXPECT_EQ(testsupport::CallRoute(Gated("/vey-robot/rate"), "{}").Body(), "");  // the user is read
  clock.Advance(std::chrono::hours(1));                                           // and is due again
  auto holder = dbs_->OpenMain();
  ASSERT_FALSE(dbtest::W(holder).Exec("LOCK TABLES sys_users WRITE").second);
  const std::string reply = testsupport::CallRoute(Gated("/vey-robot/rate"), "{}").Body();
  ASSERT_FALSE(dbtest::W(holder).Exec("UNLOCK TABLES").second);
  ConfigUserCacheClock(utils::SystemClock::Instance());
  EXPECT_EQ(reply, "");
}

// The bounds the intakes check are those of the tables the schema makes.
TEST_F(FailureReplies, IntakeBoundsAreTheTables) {
  auto c = dbs_->OpenLogs();
  auto chars = [&](const std::string& table, const char* column) {
    return dbutils::GetFirstValAsStr(*c, "",
                                     "SELECT CHARACTER_MAXIMUM_LENGTH FROM information_schema.COLUMNS WHERE "
                                     "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '" + table +
                                         "' AND COLUMN_NAME = '" + column + "'");
  };
  EXPECT_EQ(chars(Hash(kStation), "fname"), std::to_string(kReceiverLogColumns.name));
  EXPECT_EQ(chars(Hash(kStation), "fgrade"), std::to_string(kReceiverLogColumns.grade));
  EXPECT_EQ(chars(CasterHash(kCaster), "fname"), std::to_string(kCasterLogColumns.name));
  EXPECT_EQ(chars(CasterHash(kCaster), "fgrade"), std::to_string(kCasterLogColumns.grade));
  for (const std::string& t : {Hash(kStation), CasterHash(kCaster)}) {
    EXPECT_EQ(chars(t, "fglogdata"), std::to_string(kLogTextBytes)) << t;
    EXPECT_EQ(chars(t, "fsrc"), std::to_string(kLogTextBytes)) << t;
  }
  // The side tables of the station intake are no narrower.
  for (const char* t : {"gnss_receiver_feed_dog_stop_log", "gnss_receiver_server_fail_log"}) {
    EXPECT_GE(std::stoll(chars(t, "fname")), static_cast<int64_t>(kReceiverLogColumns.name)) << t;
    EXPECT_GE(std::stoll(chars(t, "fgrade")), static_cast<int64_t>(kReceiverLogColumns.grade)) << t;
  }
}

// Values at the bounds land, whole and once.
TEST_F(FailureReplies, ValuesAtTheBoundsLand) {
  ASSERT_EQ(kLongestId.size(), kReceiverLogColumns.name);
  const std::string lvl(kReceiverLogColumns.grade, 'E');
  const std::string msg(kLogTextBytes, 'x');
  const std::string body = R"({"list":[{"t":1636000000,"lvl":")" + lvl + R"(","msg":")" + msg + R"("}]})";
  for (const std::string& who : {kLongestId, kWideId}) {
    SCOPED_TRACE(who);
    const ResponseWriter w = testsupport::CallRoute("/sys/log/add?id=" + who, body);
    EXPECT_EQ(w.Body(), "");
    EXPECT_EQ(RunLogQueue(), 1);
    EXPECT_EQ(Scalar(true, "SELECT COUNT(*) FROM " + Hash(who) + " WHERE fname = '" + who + "' AND fgrade = '" + lvl +
                               "' AND LENGTH(fglogdata) = " + std::to_string(kLogTextBytes)),
              "1");
  }
  EXPECT_EQ(LogLineFault(kReceiverLogColumns, 1636000000, lvl, "", std::string(kLogTextBytes, 'x')), std::nullopt);
  EXPECT_NE(LogLineFault(kReceiverLogColumns, 1636000000, lvl, "", std::string(kLogTextBytes + 1, 'x')), std::nullopt);
  EXPECT_NE(LogLineFault(kReceiverLogColumns, 1636000000, lvl, std::string(kLogTextBytes + 1, 'x'), ""), std::nullopt);
  EXPECT_NE(LogLineFault(kReceiverLogColumns, -99999999999, "", "", ""), std::nullopt);
  EXPECT_NE(LogIdFault(kWideId + "d", kReceiverLogColumns), std::nullopt);
}

}  // namespace
