// Every writer of the database against every fault, as a matrix: a new
// writer or a new fault is one row of kWriters or kFaults. The server is a
// private MariaDB with its defaults (row lock wait 50 s, table lock wait a
// day), the writers' account holds table rights only (no SUPER: read_only
// applies to it, and a revoked right takes effect at its next statement), a
// second account holds its rights on the database as the README grants
// them, and the data sources are those of the README (readTimeout=30s)
// through a cut proxy.
//
// Each cell: three reports per row (values 1, 2, 3) written to a row of a
// state table and to a history table (no unique key); the fault is armed
// after the first and released after a while (an outside actor); then the
// rows are counted exactly: every history row once (none lost, none twice),
// each row at its newest value, nothing counted lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "cut_proxy.h"
#include "datasource.h"
#include "db_facts.h"
#include "dbpool.h"
#include "dbqueuetask.h"
#include "dbrows.h"
#include "eventually.h"
#include "fmt.h"
#include "jobs.h"
#include "log_capture.h"
#include "process.h"
#include "sql_queues.h"
#include "temp_dir.h"
#include "test_writes.h"

namespace tollgate {
namespace {

using namespace std::chrono_literals;
using Cut = testsupport::CutProxy::Cut;
using testsupport::Eventually;

constexpr int kRows = 10;
// Rows 1..kHeld are the ones a held-rows fault holds (1, 2, 3).
constexpr int kHeld = 3;

struct Server {
  testsupport::TempDir dir;
  testsupport::DbFacts admin;
  std::unique_ptr<testsupport::CutProxy> proxy;
  bool up = false;
};

Server* TheServer() {
  static Server* s = [] {
    auto* srv = new Server;
    const std::string cmd = std::string("bash " TAVO_MARIADB_SH " start ") + srv->dir.path() + " >" +
                            srv->dir.File("start.log") + " 2>&1";
    if (std::system(cmd.c_str()) != 0) return srv;
    ::setenv("TAVO_DB_FACTS", srv->dir.File("facts.env").c_str(), 1);
    auto f = testsupport::LoadDbFacts();
    if (!f) return srv;
    srv->admin = *f;
    PrjConf::ConfigDatasourceAll("mxadmin", testsupport::ConnString(*f, ""), "mysql", "mysql", "", "");
    auto [c, err] = PrjConf::GetDBConn("mxadmin");
    if (err) return srv;
    const char* kSetup[] = {
        "CREATE DATABASE mx",
        "CREATE TABLE mx.st (k VARCHAR(16) PRIMARY KEY, v INT NOT NULL)",
        // Two unique keys: written by the second one. Keys are text, as the
        // program's rows are keyed.
        "CREATE TABLE mx.st2 (k INT PRIMARY KEY, u VARCHAR(16) NOT NULL UNIQUE, v INT NOT NULL)",
        "CREATE TABLE mx.hist (id BIGINT AUTO_INCREMENT PRIMARY KEY, k INT NOT NULL, v INT NOT NULL)",
        "CREATE TABLE mx.sqltext_pass_mark (fid VARCHAR(64) NOT NULL PRIMARY KEY, "
        "ftime DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP)",
        // A full table (1114) while fault_full has a row: the error as the
        // server sends it for a full tablespace.
        "CREATE TABLE mx.fault_full (id INT PRIMARY KEY)",
        "CREATE TRIGGER mx.hist_full BEFORE INSERT ON mx.hist FOR EACH ROW "
        "IF (SELECT COUNT(*) FROM mx.fault_full) > 0 THEN "
        "SIGNAL SQLSTATE 'HY000' SET MYSQL_ERRNO = 1114, MESSAGE_TEXT = 'The table ''hist'' is full'; END IF",
        // Undo records that make an outside transaction the heavier one of
        // a deadlock: the server ends the writer's.
        "CREATE TABLE mx.ballast (id INT AUTO_INCREMENT PRIMARY KEY, n INT NOT NULL)",
        "CREATE USER 'mxw'@'127.0.0.1' IDENTIFIED BY 'mxw-pw'",
        "GRANT SELECT, INSERT, UPDATE, DELETE ON mx.st TO 'mxw'@'127.0.0.1'",
        "GRANT SELECT, INSERT, UPDATE, DELETE ON mx.st2 TO 'mxw'@'127.0.0.1'",
        "GRANT SELECT, INSERT, UPDATE, DELETE ON mx.hist TO 'mxw'@'127.0.0.1'",
        "GRANT SELECT, INSERT, UPDATE, DELETE ON mx.sqltext_pass_mark TO 'mxw'@'127.0.0.1'",
        "CREATE USER 'mxd'@'127.0.0.1' IDENTIFIED BY 'mxd-pw'",
        "GRANT ALL PRIVILEGES ON mx.* TO 'mxd'@'127.0.0.1'",
    };
    for (const char* sql : kSetup)
      if (dbtest::W(c).ExecSql(sql).second) return srv;
    srv->proxy = std::make_unique<testsupport::CutProxy>(f->port);
    testsupport::DbFacts w = *f;
    w.user = "mxw";
    w.password = "mxw-pw";
    w.port = srv->proxy->Port();
    for (const char* id : {"mxw", "mxw2"})
      PrjConf::ConfigDatasourceAll(id, testsupport::ConnString(w, "mx", "readTimeout=30s"), "mysql", "mysql", "", "");
    PrjConf::ConfigDatasourceAll("mxw_nort", testsupport::ConnString(w, "mx"), "mysql", "mysql", "", "");
    w.user = "mxd";
    w.password = "mxd-pw";
    PrjConf::ConfigDatasourceAll("mxd", testsupport::ConnString(w, "mx", "readTimeout=30s"), "mysql", "mysql", "", "");
    srv->up = true;
    return srv;
  }();
  return s;
}

// Ends the proxy's threads and stops the server once every cell ran.
class ServerStop : public ::testing::Environment {
 public:
  void TearDown() override {
    Server* s = TheServer();
    s->proxy.reset();
    const std::string cmd = std::string("bash " TAVO_MARIADB_SH " stop ") + s->dir.path() + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "could not stop the server in " << s->dir.path();
  }
};
[[maybe_unused]] ::testing::Environment* const kServerStop = ::testing::AddGlobalTestEnvironment(new ServerStop);

dbutils::DBConnPtr Admin() {
  auto [c, err] = PrjConf::GetDBConn("mxadmin");
  EXPECT_FALSE(err) << err.Text();
  return std::move(c);
}

void AdminExec(const std::string& sql) {
  auto c = Admin();
  auto [n, err] = dbtest::W(c).ExecSql(sql);
  EXPECT_FALSE(err) << sql << ": " << err.Text();
}

// The statements of one report, in the shapes the program writes: the row
// at v (its key quoted), and its history row.
struct Report {
  std::string state;
  std::string hist;
};
Report ReportOf(bool twoKeys, int k, int v) {
  if (twoKeys) return {utils::Sprintf("UPDATE st2 SET v=%d WHERE u='%d'", v, k),
                       utils::Sprintf("INSERT INTO hist (k, v) VALUES (%d, %d)", k, v)};
  return {utils::Sprintf("INSERT INTO st (k, v) VALUES ('%d', %d) ON DUPLICATE KEY UPDATE v=VALUES(v)", k, v),
          utils::Sprintf("INSERT INTO hist (k, v) VALUES (%d, %d)", k, v)};
}

// One writer at work on a data source.
class WriterRun {
 public:
  virtual ~WriterRun() = default;
  virtual void Push(const Report& r, int k) = 0;
  // True once everything pushed is written (or given up), by deadline.
  virtual bool Drain(std::chrono::steady_clock::time_point deadline) = 0;
  // Reports the writer counted lost.
  virtual int64_t Lost() = 0;
};

// The SQL-text pass: each report one unit.
class PassRun : public WriterRun {
 public:
  explicit PassRun(std::string ds) : ds_(std::move(ds)) {
    q_ = utils::NewQueueTaskFunc<SqlTexts>();
    q_->ConfigGrowWorkerIfTaskNum(0).ConfigMaxQueueSize(kDbQueueBound).ConfigWeigh(SqlTextsWeight);
  }
  ~PassRun() override { q_->Stop(); }
  void Push(const Report& r, int) override {
    EXPECT_FALSE(q_->Push({r.state}));
    EXPECT_FALSE(q_->Push({r.hist}));
  }
  bool Drain(std::chrono::steady_clock::time_point deadline) override {
    while (q_->Count() > 0 && std::chrono::steady_clock::now() < deadline)
      SqlTextPass(*q_, ds_, utils::SystemClock::Instance(), utils::Duration(100 * 1000000), held_);
    held_.Close();
    return q_->Count() == 0;
  }
  int64_t Lost() override { return q_->PushFailCnt(); }

 private:
  std::string ds_;
  std::shared_ptr<SqlTextQueue> q_;
  SqlTextPassConn held_;
};

// A callback queue: each report one keyed callback, as the program's own:
// the row, then its history row when it is not there yet (a count, then
// an insert).
class QueueRun : public WriterRun {
 public:
  explicit QueueRun(const std::string& ds) {
    q_ = PrjDBUtils::NewDBQueueTask();
    q_->ConfigWorkNum(1, 8);
    q_->StartDBExecQueueService(ds);
  }
  ~QueueRun() override { q_->db_exec_queue->Stop(); }
  void Push(const Report& r, int k) override {
    int v = 0;
    std::sscanf(r.hist.substr(r.hist.find("VALUES")).c_str(), "VALUES (%*d, %d)", &v);
    {
      std::lock_guard lk(mu_);
      pushed_.insert({k, v});
    }
    q_->PushDBExecQueue(
        [this, r, k, v](dbutils::DBConn& c, dbutils::Writer& w, PrjDBUtils::Db_exec_rec&) -> utils::Error {
          if (auto err = w.ExecSql(r.state).second) return err;
          auto [n, err] = dbutils::GetFirstVal(c, utils::Sprintf("SELECT COUNT(*) FROM hist WHERE k = %d AND v = %d", k, v));
          // A failed look is a failure, never "already there".
          if (err) return err;
          if (!n || n->AsInt64(-1) == 0) {
            if (auto ierr = w.ExecSql(r.hist).second) return ierr;
          }
          std::lock_guard lk(mu_);
          done_.insert({k, v});
          return utils::Error();
        },
        "st|" + std::to_string(k), PrjDBUtils::DBExecRerun::kWhenCut);
  }
  // Every report's callback has ended well once, and none waits or runs:
  // the queue's counts alone have a moment between a callback's take and
  // its run where both are 0.
  bool Drain(std::chrono::steady_clock::time_point deadline) override {
    auto done = [&] {
      std::lock_guard lk(mu_);
      return static_cast<int64_t>(done_.size()) + Lost() >= static_cast<int64_t>(pushed_.size()) &&
             q_->Waiting() == 0 && q_->Running() == 0;
    };
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return done();
  }
  int64_t Lost() override { return q_->CutFailCnt() + q_->db_exec_queue->PushFailCnt(); }

 private:
  PrjDBUtils::DBQueueTaskPtr q_;
  std::mutex mu_;
  std::set<std::pair<int, int>> pushed_;  // under mu_: (k, v) of each report
  std::set<std::pair<int, int>> done_;    // under mu_: those whose callback ended well
};

// A job run: plain sessions of the data source, each report a transaction
// of the program's job frame (RunJobTransaction); one that fails is made up
// at the run's next round as a job's make-up is: once the session book has
// the session it was lost on gone or ended, and only when a look shows that
// it did not land (a look that fails is asked again, never read as "not
// landed").
class JobRun : public WriterRun {
 public:
  explicit JobRun(std::string ds) : ds_(std::move(ds)) {}
  void Push(const Report& r, int) override { todo_.push_back(Todo{r, false, {}}); }
  bool Drain(std::chrono::steady_clock::time_point deadline) override {
    while (!todo_.empty() && std::chrono::steady_clock::now() < deadline) {
      std::vector<Todo> again;
      std::vector<std::string> behind;  // rows whose earlier report waits: theirs wait too
      for (auto& t : todo_) {
        const Report& r = t.r;
        if (std::find(behind.begin(), behind.end(), RowOf(r)) != behind.end()) {
          again.push_back(t);
          continue;
        }
        auto [c, err] = PrjConf::GetDBConn(ds_);
        if (err) {
          again.push_back(t);
          behind.push_back(RowOf(r));
          continue;
        }
        if (t.madeUp) {
          const Fate f = LookAfterCut(*c, t);
          if (f == Fate::kLanded) continue;
          if (f == Fate::kUnknown) {
            again.push_back(t);
            behind.push_back(RowOf(r));
            continue;
          }
          t.lost = {};
        }
        const auto start = std::chrono::steady_clock::now();
        const JobTxOutcome tx = RunJobTransaction(*c, [&](dbutils::Writer& w) {
          if (auto err = w.ExecSql(r.state).second) return err;
          return w.ExecSql(r.hist).second;
        });
        // A held row is a lock wait within the connection layer's bound,
        // never a cut by the read timeout (30 s).
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(dbutils::kLockWaitMost + 3));
        if (tx.err) {
          EXPECT_TRUE(dbutils::IsTransient(tx.err)) << tx.err.Text();
          t.madeUp = true;
          t.lost = tx.lost;
          again.push_back(t);
          behind.push_back(RowOf(r));
        }
      }
      todo_ = std::move(again);
      if (!todo_.empty()) std::this_thread::sleep_for(200ms);
    }
    return todo_.empty();
  }
  int64_t Lost() override { return 0; }

 private:
  struct Todo {
    Report r;
    bool madeUp = false;          // it failed before: a make-up looks first
    dbutils::ServerSession lost;  // the session it was lost on; id 0 none
  };
  enum class Fate { kLanded, kNotLanded, kUnknown };
  // Whether the report that failed landed: known once the server has the
  // session it was lost on no more, and a look on c answers.
  Fate LookAfterCut(dbutils::DBConn& c, const Todo& t) {
    if (t.lost.id != 0) {
      const dbutils::SessionFate s = PrjConf::SessionBookOf(ds_).EndSession(c, t.lost);
      if (s == dbutils::SessionFate::kBusy || s == dbutils::SessionFate::kUnknown) return Fate::kUnknown;
    }
    const std::string vals = t.r.hist.substr(t.r.hist.find("VALUES"));
    int k = 0, v = 0;
    std::sscanf(vals.c_str(), "VALUES (%d, %d)", &k, &v);
    const int64_t n =
        dbutils::GetFirstValAsInt64(c, -1, utils::Sprintf("SELECT COUNT(*) FROM hist WHERE k = %d AND v = %d", k, v));
    return n < 0 ? Fate::kUnknown : n > 0 ? Fate::kLanded : Fate::kNotLanded;
  }
  // The row a report writes: its history row's key.
  static std::string RowOf(const Report& r) {
    const std::string vals = r.hist.substr(r.hist.find("VALUES (") + 8);
    return vals.substr(0, vals.find(','));
  }
  std::string ds_;
  std::vector<Todo> todo_;
};

struct Writer {
  const char* name;
  std::function<std::unique_ptr<WriterRun>(const std::string& ds)> make;
  // Rows not held land while others are (a job run's transactions go one
  // after another instead).
  bool goesOn;
};

const Writer kWriters[] = {
    {"SqlTextPass", [](const std::string& ds) { return std::make_unique<PassRun>(ds); }, true},
    {"mainDbExecQueue", [](const std::string& ds) { return std::make_unique<QueueRun>(ds); }, true},
    {"logsDbExecQueue", [](const std::string& ds) { return std::make_unique<QueueRun>(ds == "mxw" ? "mxw2" : ds); },
     true},
    {"JobRun", [](const std::string& ds) { return std::make_unique<JobRun>(ds); }, false},
};

// What an outside actor does to the server while the writers write.
struct FaultCtx {
  dbutils::DBConnPtr holder;
  std::thread actor;  // acts once the writers are at work
};
struct Fault {
  const char* name;
  const char* ds;     // the writers' data source
  bool twoKeys;       // the rows written are told by a second unique key
  std::function<void(FaultCtx&)> arm;
  std::function<void(FaultCtx&)> release;
  bool holdsRows;     // rows 1..kHeld are held: the others land meanwhile
  // What a callback queue tells the operator of it (once), if anything.
  const char* queueLine = nullptr;
  // The state table held whole (kTable: the history table not; kAll: every
  // table), longer than a lock wait.
  enum Held { kNone, kTable, kAll } heldTable = kNone;
  // A server status counter the fault must have raised, or nullptr.
  const char* raises = nullptr;
};

void HoldRows(FaultCtx& f, const char* table, const char* key) {
  f.holder = Admin();
  ASSERT_FALSE(dbtest::W(f.holder).BeginTrans());
  ASSERT_FALSE(
      dbtest::W(f.holder).Exec(utils::Sprintf("SELECT * FROM mx.%s WHERE %s IN ('1', '2', '3') FOR UPDATE", table, key)).second);
}
void Release(FaultCtx& f) {
  if (f.holder) (void)dbtest::W(f.holder).Commit();
  f.holder.reset();
}
std::function<void(FaultCtx&)> ArmCut(Cut cut, const char* pattern) {
  return [cut, pattern](FaultCtx&) { TheServer()->proxy->Arm(cut, pattern); };
}
void Disarm(FaultCtx&) { TheServer()->proxy->Disarm(); }
// The account's INSERT and UPDATE on every table it writes.
void GrantWrites(const char* verb, const char* to) {
  for (const char* t : {"st", "st2", "hist", "sqltext_pass_mark"})
    AdminExec(utils::Sprintf("%s INSERT, UPDATE ON mx.%s %s 'mxw'@'127.0.0.1'", verb, t, to));
}

void HoldTable(FaultCtx& f, const char* sql) {
  f.holder = Admin();
  ASSERT_FALSE(dbtest::W(f.holder).Exec(sql).second) << sql;
}
void Unlock(FaultCtx& f) {
  if (f.holder) (void)dbtest::W(f.holder).Exec("UNLOCK TABLES");
  f.holder.reset();
}

// A writer's transaction that holds rows of st and waits to insert into
// hist, and an outside transaction that holds hist and then asks for those
// rows: a deadlock whose victim is the writer's (the lighter one).
void ArmDeadlock(FaultCtx& f) {
  f.holder = Admin();
  ASSERT_FALSE(dbtest::W(f.holder).BeginTrans());
  ASSERT_FALSE(dbtest::W(f.holder)
                   .Exec("INSERT INTO mx.ballast (n) WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s "
                          "WHERE n < 300) SELECT n FROM s")
                   .second);
  ASSERT_FALSE(dbtest::W(f.holder).Exec("SELECT * FROM mx.hist FOR UPDATE").second);
  f.actor = std::thread([h = f.holder.get()] {
    // The server's lock tables are renewed only when not read for a
    // while: the process list tells the waiting insert at once.
    auto waits = [] {
      auto c = Admin();
      return dbutils::GetFirstValAsInt64(*c, 0,
                                         "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = 'mxw' "
                                         "AND COMMAND = 'Query' AND INFO LIKE 'INSERT INTO hist%'") > 0;
    };
    if (Eventually(waits, 10s)) (void)dbtest::W(h).Exec("SELECT * FROM mx.st FOR UPDATE");
  });
}
void EndDeadlock(FaultCtx& f) {
  if (f.actor.joinable()) f.actor.join();
  if (f.holder) (void)dbtest::W(f.holder).RollBack();
  f.holder.reset();
}

void Mariadb(const char* what) {
  const std::string cmd =
      std::string("bash " TAVO_MARIADB_SH " ") + what + " " + TheServer()->dir.path() + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}
// The server killed while a statement is on its way (held by the proxy),
// then started again.
void ArmServerKill(FaultCtx& f) {
  TheServer()->proxy->Arm(Cut::kHold, "(5, 2)");
  f.actor = std::thread([] {
    (void)Eventually([] { return TheServer()->proxy->Cuts() > 0; }, 10s);
    Mariadb("kill");
    TheServer()->proxy->Release();
  });
}
void RestartServer(FaultCtx& f) {
  if (f.actor.joinable()) f.actor.join();
  TheServer()->proxy->Disarm();
  TheServer()->proxy->OnAnswered({});
  Mariadb("restart");
}
// The server killed right after a transaction's COMMIT of the second
// report reached it and landed, before its writer heard of it: the writer
// cannot look at once whether it landed.
void ArmKillAfterCommit(FaultCtx&) {
  TheServer()->proxy->OnAnswered([] { Mariadb("kill"); });
  TheServer()->proxy->Arm(Cut::kAfterAnswer, "COMMIT");
}

constexpr const char* kHeldLine = "rows held by another session keep callbacks waiting";
constexpr const char* kTableHeldLine = "a table held by another session (LOCK TABLES, DDL) keeps callbacks waiting";
// A wait whose lock the server no longer shows once it is asked.
constexpr const char* kUnseenLine = "(rows, a table or a global read lock; none seen when asked) keeps callbacks waiting";
constexpr const char* kGlobalLockLine =
    "a global read lock (FLUSH TABLES WITH READ LOCK, a backup) keeps callbacks waiting";
constexpr const char* kRefusedLine =
    "the server refuses writes; callbacks stay queued and are tried again, waiting up to 30s between tries; the ";

const Fault kFaults[] = {
    {"RowsHeld", "mxw", false, [](FaultCtx& f) { HoldRows(f, "st", "k"); }, Release, true, kHeldLine},
    {"RowsHeldNoReadTimeout", "mxw_nort", false, [](FaultCtx& f) { HoldRows(f, "st", "k"); }, Release, true,
     kHeldLine},
    {"RowsHeldTwoUniqueKeys", "mxw", true, [](FaultCtx& f) { HoldRows(f, "st2", "u"); }, Release, true, kHeldLine},
    {"CutAtBegin", "mxw", false, ArmCut(Cut::kAfterAnswer, "START TRANSACTION"), Disarm, false},
    {"CutAtStatement", "mxw", false, ArmCut(Cut::kAfterAnswer, "(5, 2)"), Disarm, false},
    {"CutBeforeStatement", "mxw", false, ArmCut(Cut::kBefore, "(5, 2)"), Disarm, false},
    {"CutAtCommit", "mxw", false, ArmCut(Cut::kAfterAnswer, "COMMIT"), Disarm, false},
    // Held on the wire past the cut, delivered once the later reports ran.
    {"StatementDeliveredLate", "mxw", false, ArmCut(Cut::kHold, "(5, 2)"),
     [](FaultCtx&) { TheServer()->proxy->Release(); }, false},
    {"ServerReadOnly", "mxw", false, [](FaultCtx&) { AdminExec("SET GLOBAL read_only = 1"); },
     [](FaultCtx&) { AdminExec("SET GLOBAL read_only = 0"); }, false, kRefusedLine},
    {"InsertRevoked", "mxw", false, [](FaultCtx&) { GrantWrites("REVOKE", "FROM"); },
     [](FaultCtx&) { GrantWrites("GRANT", "TO"); }, false, kRefusedLine},
    // A database-level revoke reaches a session when it chooses the
    // database again: a kept one at its reuse, a new one at once.
    {"DatabaseRightsRevoked", "mxd", false,
     [](FaultCtx&) { AdminExec("REVOKE INSERT, UPDATE ON mx.* FROM 'mxd'@'127.0.0.1'"); },
     [](FaultCtx&) { AdminExec("GRANT INSERT, UPDATE ON mx.* TO 'mxd'@'127.0.0.1'"); }, false},
    {"TableHeld", "mxw", false, [](FaultCtx& f) { HoldTable(f, "LOCK TABLES mx.st READ"); }, Unlock, false,
     kTableHeldLine, Fault::kTable},
    {"GlobalReadLock", "mxw", false, [](FaultCtx& f) { HoldTable(f, "FLUSH TABLES WITH READ LOCK"); }, Unlock, false,
     kGlobalLockLine, Fault::kAll},
    {"Deadlock", "mxw", false, ArmDeadlock, EndDeadlock, false, nullptr, Fault::kNone, "INNODB_DEADLOCKS"},
    {"TableFull", "mxw", false, [](FaultCtx&) { AdminExec("INSERT INTO mx.fault_full VALUES (1)"); },
     [](FaultCtx&) { AdminExec("DELETE FROM mx.fault_full"); }, false, kRefusedLine},
    {"ServerKilledAndStarted", "mxw", false, ArmServerKill, RestartServer, false},
    {"ServerKilledAfterCommit", "mxw", false, ArmKillAfterCommit, RestartServer, false},
};

struct Cell {
  const Writer* writer;
  const Fault* fault;
};

std::vector<Cell> Cells() {
  std::vector<Cell> out;
  for (const auto& w : kWriters)
    for (const auto& f : kFaults) out.push_back({&w, &f});
  return out;
}

class WriteFaultsMatrix : public ::testing::TestWithParam<Cell> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TheServer()->up) << "own server did not start";
    TheServer()->proxy->Disarm();
    AdminExec("DELETE FROM mx.st");
    AdminExec("DELETE FROM mx.st2");
    AdminExec("DELETE FROM mx.hist");
    AdminExec("DELETE FROM mx.ballast");
    for (int k = 1; k <= kRows; k++) AdminExec(utils::Sprintf("INSERT INTO mx.st2 (k, u, v) VALUES (%d, '%d', 0)", 100 + k, k));
  }
  static int64_t Count(const std::string& sql) {
    auto c = Admin();
    return dbutils::GetFirstValAsInt64(*c, -1, sql);
  }
  static std::string Table(const Fault& f) { return f.twoKeys ? "mx.st2" : "mx.st"; }
  static int64_t RowsAt(const Fault& f, int v, int fromK) {
    return Count(utils::Sprintf("SELECT COUNT(*) FROM %s WHERE v = %d AND CAST(%s AS SIGNED) >= %d", Table(f), v,
                                f.twoKeys ? "u" : "k", fromK));
  }
};

TEST_P(WriteFaultsMatrix, NoneLostNoneTwiceNewestLast) {
  const Writer& w = *GetParam().writer;
  const Fault& f = *GetParam().fault;
  testsupport::LogCapture log;
  auto run = w.make(f.ds);
  auto push = [&](int v) {
    for (int k = 1; k <= kRows; k++) run->Push(ReportOf(f.twoKeys, k, v), k);
  };
  push(1);
  ASSERT_TRUE(run->Drain(std::chrono::steady_clock::now() + testsupport::Scaled(30s)));
  ASSERT_EQ(RowsAt(f, 1, 1), kRows);

  auto status = [&] {
    return f.raises == nullptr ? int64_t{0}
                               : Count(std::string("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                                                   "WHERE VARIABLE_NAME = '") + f.raises + "'");
  };
  const int64_t statusBefore = status();
  FaultCtx ctx;
  f.arm(ctx);
  const auto armed = std::chrono::steady_clock::now();
  push(2);
  push(3);
  std::thread writer([&] { EXPECT_TRUE(run->Drain(std::chrono::steady_clock::now() + testsupport::Scaled(90s))); });
  if (f.holdsRows && w.goesOn) {
    // The other rows land while those rows are held.
    EXPECT_TRUE(Eventually([&] { return RowsAt(f, 3, kHeld + 1) == kRows - kHeld; }, 20s))
        << RowsAt(f, 3, kHeld + 1) << log.All();
    EXPECT_EQ(RowsAt(f, 3, 1), kRows - kHeld);
    // Held longer than a lock wait: the writer waits for them again.
    std::this_thread::sleep_until(armed + std::chrono::seconds(dbutils::kLockWaitMost + 2));
  } else if (f.heldTable != Fault::kNone) {
    // A held table is a lock wait: the pass's texts of other tables land
    // meanwhile, nothing of the held one.
    if (f.heldTable == Fault::kTable && std::string(w.name) == "SqlTextPass") {
      EXPECT_TRUE(Eventually([&] { return Count("SELECT COUNT(*) FROM mx.hist WHERE v = 3") == kRows; }, 20s))
          << log.All();
      // Told as a held table; its holder is out of the account's sight.
      EXPECT_NE(log.All().find("SQL队列[mxw]等待表锁超时,表st被其他会话占用(Waiting for table metadata lock,"),
                std::string::npos)
          << log.All();
    }
    std::this_thread::sleep_until(armed + std::chrono::seconds(dbutils::kLockWaitMost + 2));
    EXPECT_EQ(RowsAt(f, 2, 1) + RowsAt(f, 3, 1), 0);
  } else {
    // A while under the fault (longer than a lock wait): the writer meets
    // it and goes on after.
    std::this_thread::sleep_for(f.holdsRows ? 7s : 2s);
  }
  f.release(ctx);
  writer.join();
  TheServer()->proxy->Disarm();
  if (f.raises != nullptr) {
    EXPECT_GT(status(), statusBefore) << f.raises;
  }

  EXPECT_EQ(RowsAt(f, 3, 1), kRows) << "every row at its newest value";
  for (int v = 1; v <= 3; v++) {
    EXPECT_EQ(Count(utils::Sprintf("SELECT COUNT(*) FROM mx.hist WHERE v = %d", v)), kRows) << "value " << v;
    EXPECT_EQ(Count(utils::Sprintf("SELECT COUNT(DISTINCT k) FROM mx.hist WHERE v = %d", v)), kRows) << "value " << v;
  }
  // Each row's history in its order.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM mx.hist a JOIN mx.hist b ON a.k = b.k AND a.v < b.v AND a.id > b.id"), 0);
  EXPECT_EQ(run->Lost(), 0);
  if (std::string(w.name).find("DbExecQueue") != std::string::npos) {
    // The operator is told what it is, once, and never of a lost callback.
    size_t told = 0;
    for (const auto& l : log.TypedLines()) {
      EXPECT_EQ(l.find("is lost"), std::string::npos) << l;
      if (f.queueLine != nullptr && (l.find(f.queueLine) != std::string::npos ||
                                     (f.queueLine != kRefusedLine && l.find(kUnseenLine) != std::string::npos)))
        told++;
    }
    if (f.queueLine != nullptr) {
      EXPECT_EQ(told, 1u) << log.All();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cells, WriteFaultsMatrix, ::testing::ValuesIn(Cells()),
                         [](const ::testing::TestParamInfo<Cell>& i) {
                           return std::string(i.param.writer->name) + "_" + i.param.fault->name;
                         });

}  // namespace
}  // namespace tollgate
