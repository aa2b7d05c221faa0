// The tables of schema/ against the statements that use them: the fixed
// queries of the bulk registry loaders, the single-record reload joins, a
// "logs" statement that reaches the main stations by schema name, and the
// keys and character sets the writers rely on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "dbrows.h"
#include "schema.h"
#include "table_names.h"
#include "schema_fixture.h"
#include "test_writes.h"

namespace tollgate {
namespace {

using testsupport::SchemaDbs;

// Checks a freshly built pair of databases, main and logs, against the SQL that is sent to them.
// The suite's set-up builds both once and seeds a few rows; the tests after that only read. Each
// query goes through Run, which turns every value into text with Text, NULL becoming "<null>", and
// joins a row into one line, so that a result compares as a list of strings. The tests share the
// databases and the seeded rows, so a changed seed row can alter what several of them expect.
std::string Text(const dbutils::DbValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return "<null>";
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* u = std::get_if<uint64_t>(&v)) return std::to_string(*u);
  if (auto* d = std::get_if<double>(&v)) return utils::Sprintf("%g", *d);
  return "<other>";
}

class SchemaSmokeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto [dbs, err] = SchemaDbs::Build("schema_smoke");
    // Stored before the check, so that TearDownTestSuite can read the facts even of a build that
    // reported an error.
    dbs_ = dbs;
    ASSERT_FALSE(err) << err.Text();
    // The seed gives the LEFT JOINs both outcomes: project p2 has no station, MP3 belongs to no
    // station, 0c0d has no status row, and the snr table stays empty. Station S1 has a match in
    // nearly every join.
    auto m = dbs_.OpenMain();
    // Station 0a1b reported (power source unknown); station 0c0d never did.
    for (const char* sql : {
             "INSERT INTO sys_projects (fid, fname) VALUES ('p1', '项目一'), ('p2', 'empty')",
             "INSERT INTO gnss_device (ftid, fcode, fname, fmap, fproject, fnetprovider, fbelong, ftype, fver) "
             "VALUES ('0a1b', 'S1', '站一', 'MP1', 'p1', 'CT', '东区', 'JO-1', 'v1'), "
             "('0c0d', 'S2', '站二', 'MP2', 'p1', 'CM', '西区', 'X', 'v1')",
             "INSERT INTO gnss_status (fid, ftime2, ftemp, fver, fbatteryflag, fgnsssat, frawwritedelay) "
             "VALUES ('0a1b', NOW(), 999, 'build-1', NULL, 12, 0.2)",
             "INSERT INTO mp_info (fname, fbelongid, ftype) VALUES ('MP1', 'c1', 2), ('MP3', 'c1', 1)",
             "INSERT INTO gnss_stream_server (ftid, fcode) VALUES ('c1', 'C1')",
             "INSERT INTO gnss_caster_status (fuuid, ftime) VALUES ('c1', NOW())",
             "INSERT INTO gnss_rtcm_sky_analyzer (id, type, ftime) VALUES ('MP1', 'skyplot', NOW())",
         }) {
      auto [res, e] = dbtest::W(m).Exec(sql);
      ASSERT_FALSE(e) << sql << ": " << e.Text();
    }
    // These rows reuse MP1 and 0a1b from the main database. The join across the two schemas finds
    // its row only because the ids agree.
    auto l = dbs_.OpenLogs();
    for (const char* sql : {
             "INSERT INTO gnss_mp_sessions_test_log (fmpid, fsessionid) VALUES ('MP1', 's1')",
             "INSERT INTO gnss_real_status (fid, ftime2, fram, fcpu) VALUES ('0a1b', NOW(), 1, 2)",
         }) {
      auto [res, e] = dbtest::W(l).Exec(sql);
      ASSERT_FALSE(e) << sql << ": " << e.Text();
    }
  }
  static void TearDownTestSuite() {
    // A zero port means that no server was set up, so there is nothing to drop.
    if (dbs_.Facts().port) dbs_.Drop();
    // The main schema name is process-wide state. Tests that expect `Quarn` would fail if this
    // suite's name stayed behind.
    SetMainSchemaName("Quarn");
  }

  // Runs sql (prepared when args are given); the rows as "a | b" lines.
  static std::vector<std::string> Run(dbutils::DBConn& c, const std::string& sql, const dbutils::SqlArgs& args = {}) {
    std::vector<std::string> out;
    // The error is a failure of its own, because a refused statement also yields no rows. Without
    // this check a case that expects 0 rows would pass on broken SQL.
    auto [rows, err] = c.Query(sql, args);
    EXPECT_FALSE(err) << sql << "\n" << err.Text();
    while (rows && rows->Next()) {
      std::string line;
      // The separator goes before every column but the first, so three columns read "0a1b | 0 |
      // 12".
      for (size_t i = 0; i < rows->Columns().size(); ++i) line += (i ? " | " : "") + Text(rows->Value(i));
      out.push_back(line);
    }
    return out;
  }

  static SchemaDbs dbs_;
};
SchemaDbs SchemaSmokeTest::dbs_;

// Runs each loader text against the seed and asks for at least one row, which shows that its
// tables and columns exist and that its joins and filters can match. Exact values are compared for
// two queries at the end, where NULL handling matters.
TEST_F(SchemaSmokeTest, BulkLoaderQueries) {
  struct Case {
    // Picks the connection: true runs the text on the logs database, false on main.
    bool logs;
    const char* sql;
  };
  // The loaders' texts, unchanged.
  const Case cases[] = {
      {false,
       "SELECT fcode,ftid,fmap,fnetprovider,sys_projects.fname,fwarnstatus from sys_projects LEFT JOIN gnss_device "
       "on gnss_device.fproject=sys_projects.fid"},
      {false, "select a.fname,fbelong from mp_info a LEFT JOIN gnss_device b on a.fname=b.fmap"},
      {false, "SELECT ftid from gnss_stream_server"},
      {false,
       "SELECT fcode,ftid,fnetprovider,sys_projects.fname from sys_projects LEFT JOIN gnss_device on "
       "gnss_device.fproject=sys_projects.fid"},
      {false,
       "select st.fid,de.fwarnstatus,st.fver,st.frawwritedelay from gnss_status st LEFT JOIN gnss_device  de on "
       "de.ftid=st.fid"},
      {false,
       "SELECT ftid,fcode,fbatteryvoltage,fbelong,fnetprovider,ifnull(st.fbatteryflag,0) fbatteryflag,fgnsssat,fmap "
       "from gnss_device as de LEFT JOIN gnss_status as st on st.fid=de.ftid "},
      {true, "SELECT fmpid from gnss_mp_sessions_test_log"},
      {false,
       "SELECT fwarnstatus,fmap,sky.ftime as skytime,snr.ftime as  snrtime   from gnss_device de LEFT JOIN "
       "gnss_rtcm_sky_analyzer sky on de.fmap=sky.id LEFT JOIN gnss_rtcm_snr_analyzer snr on de.fmap=snr.id WHERE  "
       "de.ftype  LIKE  '%JO%'"},
      {false, "SELECT fid from gnss_status"},
  };
  auto m = dbs_.OpenMain();
  auto l = dbs_.OpenLogs();
  for (const Case& c : cases) {
    auto rows = Run(c.logs ? *l : *m, c.sql);
    // A text whose filter matched nothing would fail here. The '%JO%' query depends on S1 having
    // type JO-1, since type X of S2 does not match.
    EXPECT_FALSE(rows.empty()) << c.sql;
  }

  // A NULL power source, and a station without status, read as external (0).
  EXPECT_EQ(Run(*m,
                "SELECT ftid,ifnull(st.fbatteryflag,0) fbatteryflag,fgnsssat from gnss_device as de "
                "LEFT JOIN gnss_status as st on st.fid=de.ftid ORDER BY ftid"),
            (std::vector<std::string>{"0a1b | 0 | 12", "0c0d | 0 | <null>"}));
  // A project without stations gives a row under no station.
  EXPECT_EQ(Run(*m,
                "SELECT ftid,sys_projects.fname from sys_projects LEFT JOIN gnss_device on "
                "gnss_device.fproject=sys_projects.fid WHERE sys_projects.fid = 'p2'"),
            std::vector<std::string>{"<null> | empty"});
}

// Runs the reload joins for one key and compares the number of rows. Since most columns carry no
// table name, a column added to a second table of a join makes the statement ambiguous, and the
// server then refuses it.
TEST_F(SchemaSmokeTest, ReloadJoins) {
  struct Case {
    bool logs;
    const char* sql;  // one bound key
    const char* key;
    // The left table of the join decides the count for 0c0d: starting from gnss_status there is no
    // row to match, starting from gnss_device there is one row with NULL status columns.
    size_t rows;
  };
  // Most columns without their table, as the reloads name them.
  const Case cases[] = {
      {false,
       "SELECT de.fid, ftid, fcode, fmap, fproject, fnetprovider, fbelong, fstatus, fwarnstatus, de.fver, ftemp, "
       "ftime2, fgnsssat, frawwritedelay, finputvoltage, fbatteryvoltage, fbatteryflag, fccid, fcops "
       "FROM gnss_status st LEFT JOIN gnss_device de ON de.ftid = st.fid WHERE de.ftid = ?",
       "0a1b", 1},
      {false,
       "SELECT de.fid, ftid, fcode, fmap, fproject, fnetprovider, fbelong, fstatus, fwarnstatus, de.fver, ftemp, "
       "ftime2, fgnsssat, frawwritedelay, finputvoltage, fbatteryvoltage, fbatteryflag, fccid, fcops "
       "FROM gnss_status st LEFT JOIN gnss_device de ON de.ftid = st.fid WHERE de.ftid = ?",
       "0c0d", 0},  // never reported: no row
      {false,
       "SELECT de.fid, fstatus, fmap, fproject, ftemp, ftime2, frawwritedelay, fgnsssat, fwarnstatus, ftid, fcode "
       "FROM gnss_device de LEFT JOIN gnss_status st ON de.ftid = st.fid WHERE de.ftid = ?",
       "0c0d", 1},
      {false, "SELECT fid FROM gnss_status WHERE fid = ?", "0a1b", 1},
      {false,
       "SELECT st.fid, fwarnstatus, frawwritedelay, st.fver FROM gnss_status st LEFT JOIN gnss_device de "
       "ON de.ftid = st.fid WHERE de.ftid = ?",
       "0a1b", 1},
      {true, "SELECT fmpid FROM gnss_mp_sessions_test_log WHERE fmpid = ?", "MP1", 1},
      {false,
       "SELECT fwarnstatus, fmap, sky.ftime, snr.ftime FROM gnss_device de LEFT JOIN gnss_rtcm_sky_analyzer sky "
       "ON de.fmap = sky.id LEFT JOIN gnss_rtcm_snr_analyzer snr ON de.fmap = snr.id "
       "WHERE de.fmap = ? AND de.ftype LIKE '%JO%'",
       "MP1", 1},
      {false, "SELECT fuuid, ftime FROM gnss_caster_status WHERE fuuid = ?", "c1", 1},
      // The dashboard's station preview joins the delays too.
      {false,
       "SELECT fcode, fcpu, ftemp, fram, flng, flat, fhigh, st.ftime, fmonitor, finputvoltage, fbatteryvoltage, "
       "de.ftype, ftid, dl.fdelay2, st.fver, frun, fmap FROM gnss_device de LEFT JOIN gnss_status st "
       "ON st.fid = de.ftid LEFT JOIN gnss_delay dl ON dl.fid = de.fmap WHERE fcode = ?",
       "S1", 1},
  };
  auto m = dbs_.OpenMain();
  auto l = dbs_.OpenLogs();
  for (const Case& c : cases) {
    // The key travels as a bound string, so this also covers preparing the statement and not just
    // its text.
    EXPECT_EQ(Run(c.logs ? *l : *m, c.sql, {std::string(c.key)}).size(), c.rows) << c.sql;
  }
}

// Joins a logs table to a main table over the logs connection. That works only while both schemas
// are on one server and the account may read both.
TEST_F(SchemaSmokeTest, LogsStatementsReachTheMainStationsBySchemaName) {
  // Fatal on purpose: with another name the join below would look in a schema that is not this
  // suite's.
  ASSERT_EQ(MainTable("gnss_device"), "`schema_smoke`.gnss_device");
  auto l = dbs_.OpenLogs();
  // S1 is bound to both placeholders and matches through fcode, since the station's ftid is 0a1b.
  // The result is the seeded fram 1 and fcpu 2.
  EXPECT_EQ(Run(*l,
                "SELECT fram, fcpu FROM gnss_real_status rs JOIN " + MainTable("gnss_device") +
                    " de ON de.ftid = rs.fid WHERE de.fcode = ? OR de.ftid = ? ORDER BY ftime2 DESC LIMIT 1000",
                {std::string("S1"), std::string("S1")}),
            std::vector<std::string>{"1 | 2"});
}

TEST_F(SchemaSmokeTest, KeysAndCharacterSets) {
  // Opened with an empty database name, so every query below states its schema through a bound
  // table_schema.
  auto c = dbs_.Open("");
  // The row-finding columns are the primary keys.
  struct Key {
    bool logs;
    const char* table;
    // The key's columns in index order, joined by commas; a key of two columns would read "a,b"
    // and fail here.
    const char* columns;
  };
  const Key keys[] = {
      {false, "gnss_device", "fid"},          {false, "gnss_status", "fid"},
      {false, "gnss_delay", "fid"},           {false, "gnss_caster_status", "fuuid"},
      {false, "gnss_rtcm_sky_analyzer", "id"}, {false, "gnss_rtcm_snr_analyzer", "id"},
      {false, "gnss_speed", "fid"},           {false, "gnss_mp_status", "fmpid"},
      {false, "mp_info", "fname"},            {false, "gnss_stream_server", "ftid"},
      {false, "sys_users", "fid"},            {false, "sys_projects", "fid"},
      {true, "gnss_mp_sessions_test_log", "fmpid"},
  };
  for (const Key& k : keys) {
    // GROUP_CONCAT over no rows still returns one row holding NULL, so a table without a primary
    // key gives "<null>" and fails the comparison instead of being passed over.
    EXPECT_EQ(Run(*c,
                  "SELECT GROUP_CONCAT(column_name ORDER BY seq_in_index) FROM information_schema.statistics "
                  "WHERE table_schema = ? AND table_name = ? AND index_name = 'PRIMARY'",
                  {k.logs ? dbs_.LogsDb() : dbs_.MainDb(), std::string(k.table)}),
              std::vector<std::string>{k.columns})
        << k.table;
  }
  dbutils::SqlArgs mainDb = {dbs_.MainDb()};
  // Stations are inserted without a fid, as in the seed above, so the column has to number itself.
  EXPECT_EQ(Run(*c,
                "SELECT extra FROM information_schema.columns WHERE table_schema = ? AND table_name = 'gnss_device' "
                "AND column_name = 'fid'",
                mainDb),
            std::vector<std::string>{"auto_increment"});
  // Collects the columns of every unique index apart from the primary key. The single name ftid
  // means that two stations cannot share an ftid, and that no further unique index, for example on
  // fcode, would refuse a row.
  EXPECT_EQ(Run(*c,
                "SELECT GROUP_CONCAT(column_name) FROM information_schema.statistics WHERE table_schema = ? "
                "AND table_name = 'gnss_device' AND non_unique = 0 AND index_name <> 'PRIMARY'",
                mainDb),
            std::vector<std::string>{"ftid"});
  // Grouping by index name returns one row per index, so the single expected row also says that
  // the table has no second index. With fid first, the readings of one station lie together in
  // order of time.
  EXPECT_EQ(Run(*c,
                "SELECT GROUP_CONCAT(column_name ORDER BY seq_in_index) FROM information_schema.statistics "
                "WHERE table_schema = ? AND table_name = 'gnss_real_status' GROUP BY index_name",
                {dbs_.LogsDb()}),
            std::vector<std::string>{"fid,ftime2"});

  // Only fid and fver are in both joined tables.
  EXPECT_EQ(Run(*c,
                "SELECT GROUP_CONCAT(a.column_name ORDER BY a.column_name) FROM information_schema.columns a "
                "JOIN information_schema.columns b ON b.table_schema = a.table_schema AND b.column_name = "
                "a.column_name WHERE a.table_schema = ? AND a.table_name = 'gnss_device' AND b.table_name = "
                "'gnss_status'",
                mainDb),
            std::vector<std::string>{"fid,fver"});

  // Every text column of both databases is utf8mb4.
  EXPECT_EQ(Run(*c,
                "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema IN (?, ?) "
                "AND character_set_name <> 'utf8mb4'",
                {dbs_.MainDb(), dbs_.LogsDb()}),
            std::vector<std::string>{"0"});
}

// Compares the server's NOW() with this process's clock and looks for strict mode in the session,
// both from a single row.
TEST_F(SchemaSmokeTest, ServerClockIsLocalTimeAndModeIsStrict) {
  auto c = dbs_.Open("");
  // DATE_FORMAT writes minutes as %i, while strptime below reads them as %M; the two formats
  // describe the same text.
  auto rows = Run(*c, "SELECT DATE_FORMAT(NOW(), '%Y-%m-%d %H:%i:%s'), @@session.sql_mode");
  ASSERT_EQ(rows.size(), 1u);
  std::tm tm{};
  // strptime stops after the seconds and leaves the " | " and the mode list unread, so the whole
  // row can be passed in.
  ASSERT_TRUE(strptime(rows[0].c_str(), "%Y-%m-%d %H:%M:%S", &tm)) << rows[0];
  // Lets mktime work out whether summer time applies. The zero left by the initialiser would state
  // that it does not, and could shift the result by an hour.
  tm.tm_isdst = -1;
  // A minute covers a slow query but no wrong time zone: a server on UTC beside a process on UTC+8
  // would be 28800 seconds off.
  EXPECT_LT(std::labs(static_cast<long>(std::mktime(&tm) - std::time(nullptr))), 60L) << rows[0];
  // In strict mode a value that does not fit its column is an error. Without it the server would
  // cut the value and merely warn.
  EXPECT_NE(rows[0].find("STRICT_TRANS_TABLES"), std::string::npos) << rows[0];
}

}  // namespace
}  // namespace tollgate
