// The session book against a server of its own whose wall clock is stepped
// (libfaketime, steered through a file): a live session we lost is still
// found and ended whatever the clock says; after a restart the old
// session is gone, and a new one the server shows under its id is never
// ended in its stead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "db_facts.h"
#include "dbconn.h"
#include "dbrows.h"
#include "eventually.h"
#include "faketime_env.h"
#include "sessionbook.h"
#include "temp_dir.h"
#include "test_writes.h"

namespace dbutils {
namespace {

class SteppedServer {
 public:
  SteppedServer() {
    Step("+0");
    up_ = Run("start", true) && (::setenv("TAVO_DB_FACTS", dir_.File("facts.env").c_str(), 1) == 0);
    if (!up_) return;
    auto f = testsupport::LoadDbFacts();
    up_ = f.has_value();
    if (up_) facts_ = *f;
  }
  ~SteppedServer() { (void)Run("stop", false); }
  bool Up() const { return up_; }
  // What the server script wrote: why a start failed.
  std::string ScriptLog() const {
    std::ifstream in(dir_.File("script.log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The server's clock from now on: an offset from the real one ("-2d").
  void Step(const std::string& offset) {
    std::ofstream(dir_.File("faketime")) << offset << "\n";
  }
  bool Run(const std::string& what, bool faked) {
    std::string env;
    if (faked) {
      env = std::string("TAVO_MARIADBD_PRELOAD=") + testsupport::kFaketimeLib + " FAKETIME_TIMESTAMP_FILE=" +
            dir_.File("faketime") + " FAKETIME_NO_CACHE=1 FAKETIME_DONT_FAKE_MONOTONIC=1 ";
    }
    const std::string cmd =
        env + "bash " TAVO_MARIADB_SH " " + what + " " + dir_.path() + " >>" + dir_.File("script.log") + " 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
  DBConnPtr Open() {
    auto [pool, err] = OpenDB("mysql", testsupport::ConnString(facts_, "", "readTimeout=30s"));
    EXPECT_FALSE(err) << err.Text();
    return NewDBConnWithDriverName(std::move(pool), "mysql", "mysql");
  }

 private:
  testsupport::TempDir dir_;
  testsupport::DbFacts facts_;
  bool up_ = false;
};

// A session lost with its transaction open, still idle on the server.
struct Lost {
  DBConnPtr conn;
  ServerSession s;
};
Lost LoseOne(SteppedServer& srv) {
  Lost l{srv.Open(), {}};
  EXPECT_FALSE(dbtest::W(l.conn).BeginTrans());
  // The server lists a session idle a moment after answering its statement;
  // until then the book rightly asks again.
  auto watch = srv.Open();
  const std::string sql =
      "SELECT COMMAND FROM information_schema.PROCESSLIST WHERE ID = " + std::to_string(l.conn->SessionId());
  EXPECT_TRUE(testsupport::Eventually([&] { return GetFirstValAsStr(*watch, "", sql) == "Sleep"; }));
  l.s = {l.conn->SessionId(), std::chrono::steady_clock::now()};
  return l;
}

TEST(SessionBookRuns, AClockStepLeavesALiveSessionOursARestartMakesItGone) {
  SteppedServer srv;
  ASSERT_TRUE(srv.Up()) << "own server did not start:\n" << srv.ScriptLog();
  auto c = srv.Open();

  // Stepped forward, then back past the server's start (its Uptime wraps).
  for (const char* step : {"+1h", "-2d"}) {
    SCOPED_TRACE(step);
    Lost l = LoseOne(srv);
    SessionBook book("t");
    book.Record(l.s);
    srv.Step(step);
    EXPECT_EQ(book.EndSession(*c, l.s), SessionFate::kEnded);
    EXPECT_EQ(book.Recorded(), 0u);
    srv.Step("+0");
  }

  // Lost sessions ended together: those of this run found whatever the
  // clock says.
  {
    Lost a = LoseOne(srv), b = LoseOne(srv);
    SessionBook book("t");
    book.Record(a.s);
    book.Record(b.s);
    srv.Step("-2d");
    EXPECT_EQ(book.EndLost(*c), 2);
    srv.Step("+0");
  }

  // A restart: the old session is gone, and a session of the new run the
  // server shows under the old id, idle, is left alone (the server is up
  // for less than the time since the loss).
  Lost old = LoseOne(srv);
  ASSERT_TRUE(srv.Run("kill", false)) << srv.ScriptLog();
  ASSERT_TRUE(srv.Run("restart", true)) << srv.ScriptLog();
  auto fresh = srv.Open();
  std::vector<DBConnPtr> opened;
  DBConn* twin = nullptr;
  for (int i = 0; i < 200 && !twin; i++) {
    opened.push_back(srv.Open());
    ASSERT_FALSE(opened.back()->Pool()->Ping());
    if (opened.back()->SessionId() == old.s.id) twin = opened.back().get();
  }
  ASSERT_TRUE(twin) << "no session of the new run got id " << old.s.id;
  // Longer ago than TIME's whole seconds can tell from a fresh idle.
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return std::chrono::steady_clock::now() - old.s.at > std::chrono::seconds(3); }));
  SessionBook book("t");
  book.Record(old.s);
  EXPECT_EQ(book.EndSession(*fresh, old.s), SessionFate::kGone);
  EXPECT_EQ(book.Recorded(), 0u);
  book.Record(old.s);
  EXPECT_EQ(book.EndLost(*fresh), 0);
  EXPECT_EQ(book.Recorded(), 0u);
  EXPECT_FALSE(twin->Pool()->Ping()) << "the new run's session was left alone";
}

}  // namespace
}  // namespace dbutils
