// The record of job runs left unfinished: each entry read once, left there
// until its run replaces or ends it, the file then gone; a resume point of
// any bytes comes back as it was; lines that do not parse are dropped. The
// runs a failed statement ends, made up in the process a few times, and
// those the stop gives up on.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "failure_note.h"
#include "job_table.h"
#include "log_capture.h"
#include "run_stop.h"
#include "temp_dir.h"

namespace tollgate {
namespace {

utils::Clock::WallTime At(int64_t secs) { return utils::Clock::WallTime(std::chrono::seconds(secs)); }

TEST(UnfinishedRuns, ReadEachOnceAndRemovedOnlyWhenReplaced) {
  testsupport::TempDir dir;
  const std::string path = dir.File("state/runs");  // its folder made on the first record
  SetUnfinishedRunsPathForTests(path);
  EXPECT_TRUE(ReadUnfinishedRuns().empty());

  EXPECT_TRUE(RecordUnfinishedRun("Traffichourstatistics2", At(1717167600)));
  EXPECT_TRUE(RecordUnfinishedRun("Other", At(1717000005), "st 7\n\xff"));
  EXPECT_TRUE(RecordUnfinishedRun("Traffichourstatistics2", At(1717167600)));  // cut short again
  {
    std::ofstream out(path, std::ios::app);
    out << "no-moment\n" << " 12\n" << "Job 12x\n" << "Job 12 abc\n" << "Job 12 zz\n" << "Job 12 \n" << "\n";
  }
  EXPECT_TRUE(RecordUnfinishedRun("Traffichourstatistics2", At(1717171200)));
  const std::vector<UnfinishedRun> all{{"Traffichourstatistics2", At(1717167600), ""},
                                       {"Other", At(1717000005), "st 7\n\xff"},
                                       {"Traffichourstatistics2", At(1717171200), ""}};
  EXPECT_EQ(ReadUnfinishedRuns(), all);
  EXPECT_EQ(ReadUnfinishedRuns(), all);  // reading takes nothing

  // A run that goes on from a later station replaces its entry; one that
  // ended takes it out; the last one out takes the file.
  const UnfinishedRun further{"Other", At(1717000005), "st 9"};
  EXPECT_TRUE(ReplaceUnfinishedRun(&all[1], &further));
  EXPECT_TRUE(ReplaceUnfinishedRun(&all[0], nullptr));
  EXPECT_EQ(ReadUnfinishedRuns(), (std::vector<UnfinishedRun>{all[2], further}));
  EXPECT_TRUE(ReplaceUnfinishedRun(&all[2], nullptr));
  EXPECT_TRUE(ReplaceUnfinishedRun(&further, nullptr));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::is_empty(dir.File("state")));  // no temp file left
  SetUnfinishedRunsPathForTests("");
}

// A FIFO in the file's place is neither waited on nor taken, and a record
// that cannot be written is counted.
TEST(UnfinishedRuns, FifoInItsPlaceIsRefusedWithoutWaitingAndCounted) {
  testsupport::TempDir dir;
  const std::string path = dir.File("runs");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  SetUnfinishedRunsPathForTests(path);
  const int64_t failed = UnfinishedRunRecordFailures();
  EXPECT_FALSE(RecordUnfinishedRun("Traffichourstatistics2", At(1717167600)));
  EXPECT_EQ(UnfinishedRunRecordFailures(), failed + 1);
  EXPECT_TRUE(ReadUnfinishedRuns().empty());
  SetUnfinishedRunsPathForTests("");
}

// A run that a statement failure ends is recorded from its station and made
// up after the delay, with one try less; the last try leaves it for the
// next start. A make-up that reaches its end takes its entry out. The
// stop's give-up records a run from the first station whose rows it did
// not push and drops what it pushes afterwards.
TEST(JobRuns, FailedRunsAreMadeUpAFewTimesThenLeftAndGivenUpRunsRecorded) {
  testsupport::TempDir dir;
  SetUnfinishedRunsPathForTests(dir.File("runs"));
  SetJobRetryDelaysForTests({std::chrono::milliseconds(1)});
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<UnfinishedRun, int>> madeUp;
  SetJobMakeUp("J", [&](const UnfinishedRun& e, int tries, const dbutils::ServerSession&) {
    std::lock_guard lk(mu);
    madeUp.emplace_back(e, tries);
    cv.notify_all();
  });
  auto nextMakeUp = [&] {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, testsupport::Scaled(std::chrono::seconds(10)), [&] { return !madeUp.empty(); }));
    auto m = madeUp.empty() ? std::pair<UnfinishedRun, int>{} : madeUp.front();
    madeUp.clear();
    return m;
  };
  {
    JobRun run("J", At(1717003600), "");
    int pushed = 0;
    EXPECT_TRUE(run.Push([&] { pushed++; }, "b"));
    run.Failed("c");
    EXPECT_EQ(run.Result(), JobRun::Outcome::kRetrying);
    EXPECT_EQ(pushed, 1);
  }
  auto [e1, t1] = nextMakeUp();
  EXPECT_EQ(e1, (UnfinishedRun{"J", At(1717003600), "c"}));
  EXPECT_EQ(t1, kJobRunTries - 1);
  {
    JobRun run("J", e1.moment, e1.from, e1, 1);  // the last try
    run.Failed("d");
    EXPECT_EQ(run.Result(), JobRun::Outcome::kLeft);
  }
  EXPECT_EQ(ReadUnfinishedRuns(), (std::vector<UnfinishedRun>{{"J", At(1717003600), "d"}}));
  {
    const UnfinishedRun e{"J", At(1717003600), "d"};
    JobRun run("J", e.moment, e.from, e, kJobRunTries);
    run.Finished();
  }
  EXPECT_TRUE(ReadUnfinishedRuns().empty());
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(madeUp.empty());
  }

  JobRun running("J", At(1717007200), "a");
  JobRun done("J", At(1717010800), "");
  done.Finished();
  EXPECT_TRUE(running.Push([] {}, "m"));
  const GivenUpRuns given = GiveUpJobRuns();
  EXPECT_EQ(given.runs, 1);
  EXPECT_EQ(given.recorded, 1);
  int late = 0;
  EXPECT_FALSE(running.Push([&] { late++; }, "x"));
  EXPECT_EQ(late, 0);
  running.Failed("x");  // already recorded
  EXPECT_EQ(ReadUnfinishedRuns(), (std::vector<UnfinishedRun>{{"J", At(1717007200), "m"}}));
  SetJobMakeUp("J", nullptr);
  SetJobRetryDelaysForTests({});
  SetUnfinishedRunsPathForTests("");
}

// The record is untrusted input: a field out of its range (a moment that
// would overflow, one before 2000 or days ahead, a job name that is not a
// name, a resume point past its bound) drops its line, and the lines
// dropped are told in one warning line however many there are.
TEST(UnfinishedRuns, LinesOutOfRangeAndGarbageAreDroppedWithOneLine) {
  testsupport::TempDir dir;
  const std::string path = dir.File("runs");
  SetUnfinishedRunsPathForTests(path);
  const std::string bad[] = {
      "Traffichourstatistics2 9223372036854775807",
      "Traffichourstatistics2 -9223372036854775808",
      "Traffichourstatistics2 99999999999999999999",
      "Traffichourstatistics2 946684799",
      "Traffichourstatistics2 " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count() +
                                                 3 * 86400),
      "Traffic/../x 1717167600",
      "Traffichourstatistics2 1717167600 " + std::string(2 * kRecordFromMost + 2, 'a'),
      std::string(kRecordJobMost + 1, 'J') + " 1717167600",
  };
  {
    std::ofstream out(path);
    for (const auto& l : bad) out << l << "\n";
    out << "Sitefailure 1717167600 6162\n";
    for (int i = 0; i < 20000; i++) out << "\x01garbage \xff" << i << "\n";
  }
  testsupport::LogCapture log;
  EXPECT_EQ(ReadUnfinishedRuns(), (std::vector<UnfinishedRun>{{"Sitefailure", At(1717167600), "ab"}}));
  int warned = 0;
  for (const auto& l : log.Lines()) warned += l.find("lines dropped") != std::string::npos;
  EXPECT_EQ(warned, 1) << log.All();
  EXPECT_NE(log.All().find(": 20008 lines dropped (not a job run record)"), std::string::npos) << log.All();
  SetUnfinishedRunsPathForTests("");
}

// The record's new file has a fresh name each time: a link planted where an
// earlier version wrote its temp file, or at any name, is never written
// through; and no temp file stays behind.
TEST(UnfinishedRuns, LinkAtTheTempNameIsNeverWrittenThrough) {
  testsupport::TempDir dir;
  const std::string path = dir.File("state/runs");
  std::filesystem::create_directories(dir.File("state"));
  {
    std::ofstream(dir.File("outside")) << "keep";
  }
  std::filesystem::create_symlink(dir.File("outside"), path + ".new");
  SetUnfinishedRunsPathForTests(path);
  EXPECT_TRUE(RecordUnfinishedRun("Sitefailure", At(1717167600)));
  EXPECT_TRUE(RecordUnfinishedRun("Sitefailure", At(1717171200)));
  std::ifstream in(dir.File("outside"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
  EXPECT_EQ(ReadUnfinishedRuns().size(), 2u);
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.File("state"))) files += e.is_symlink() ? 0 : 1;
  EXPECT_EQ(files, 1u);  // the record, beside the link
  SetUnfinishedRunsPathForTests("");
}

// Run as root (by hand), the record and a folder it makes take the owner of
// the folder they are made in, so that the service's user, who owns
// state/, reads and replaces them: tried by that user in a child.
TEST(UnfinishedRuns, RecordWrittenByRootIsTheFolderOwners) {
  if (geteuid() != 0) GTEST_SKIP() << "only root writes a record for another user";
  const passwd* pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  const struct {
    const char* name;
    const char* owned;   // made before, given to the user
    const char* record;  // under the temp folder
  } cases[] = {
      {"state/ the user's", "state", "state/runs"},
      {"state/ missing, its parent the user's", "prefix", "prefix/state/runs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_TRUE(std::filesystem::create_directory(dir.File(c.owned)));
    ASSERT_EQ(chown(dir.File(c.owned).c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(dir.File(c.owned).c_str(), 0700), 0);
    const std::string path = dir.File(c.record);
    SetUnfinishedRunsPathForTests(path);
    EXPECT_TRUE(RecordUnfinishedRun("Sitefailure", At(1717167600)));
    EXPECT_TRUE(RecordUnfinishedRun("Traffichourstatistics2", At(1717167600)));  // written anew
    for (const std::string& made : {path, std::filesystem::path(path).parent_path().string()}) {
      struct stat st {};
      ASSERT_EQ(stat(made.c_str(), &st), 0) << made;
      EXPECT_EQ(st.st_uid, uid) << made;
      EXPECT_EQ(st.st_gid, gid) << made;
      EXPECT_EQ(st.st_mode & 0777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << made;
    }
    // The user reads it and may replace it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
      char b[64];
      const int fd = open(path.c_str(), O_RDONLY);
      if (fd < 0 || read(fd, b, sizeof b) <= 0) _exit(3);
      const std::string other = path + ".next";
      const int wfd = open(other.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (wfd < 0 || rename(other.c_str(), path.c_str()) != 0) _exit(4);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    SetUnfinishedRunsPathForTests("");
  }
}

// A record that cannot be written is owed, not counted for the process's
// life: once the run it was for is made up (or the place is mended and the
// next change writes it) nothing is owed at the stop.
TEST(UnfinishedRuns, OwedOnlyWhatTheFileStillLacks) {
  testsupport::TempDir dir;
  {
    std::ofstream(dir.File("blocker")) << "a file where the directory should be";
  }
  SetUnfinishedRunsPathForTests(dir.File("blocker/runs"));
  testsupport::LogCapture log;
  const UnfinishedRun run{"Sitefailure", At(1717167600), ""};
  EXPECT_FALSE(ReplaceUnfinishedRun(nullptr, &run));
  EXPECT_EQ(UnfinishedRunRecordsOwed(), 1);
  // The error names the absolute place, the reason and the mend.
  EXPECT_NE(log.All().find(dir.File("blocker")), std::string::npos) << log.All();
  EXPECT_NE(log.All().find("Not a directory"), std::string::npos) << log.All();
  EXPECT_NE(log.All().find("give the service's user a directory it may write"), std::string::npos) << log.All();
  // Not said to be left for the next start: it is not recorded.
  const std::string left = JobRunsLeftForNextStart();
  EXPECT_EQ(left.find("left for the next start"), std::string::npos) << left;
  EXPECT_NE(left.find("1 job runs not made up at the next start (the record could not be written): Sitefailure of "),
            std::string::npos)
      << left;
  EXPECT_NE(left.find("make " + dir.File("blocker") + " writable by the service's user"), std::string::npos) << left;
  (void)ReplaceUnfinishedRun(&run, nullptr);  // made up: still no file, nothing owed
  EXPECT_EQ(UnfinishedRunRecordsOwed(), 0);
  EXPECT_EQ(JobRunsLeftForNextStart(), "");

  // Mended before the stop: the stop writes what was owed.
  EXPECT_FALSE(ReplaceUnfinishedRun(nullptr, &run));
  std::filesystem::remove(dir.File("blocker"));
  EXPECT_EQ(UnfinishedRunRecordsOwed(), 0);
  EXPECT_EQ(ReadUnfinishedRuns(), std::vector<UnfinishedRun>{run});
  SetUnfinishedRunsPathForTests("");
}

// A record near its size cap (some 120 000 entries): the stop's count of
// what the file lacks, a change and the stop's line take a moment, not
// minutes.
TEST(UnfinishedRuns, LargeRecordIsCountedInLinearTime) {
  testsupport::TempDir dir;
  const std::string path = dir.File("runs");
  constexpr int kEntries = 100000;
  {
    std::ofstream out(path);
    for (int i = 0; i < kEntries; i++) out << "Traffichourstatistics2 " << 1600000000 + int64_t{i} * 60 << "\n";
  }
  SetUnfinishedRunsPathForTests(path);
  ASSERT_EQ(ReadUnfinishedRuns().size(), static_cast<size_t>(kEntries));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(RecordUnfinishedRun("Sitefailure", At(1717167600)));
  EXPECT_EQ(UnfinishedRunRecordsOwed(), 0);
  EXPECT_NE(JobRunsLeftForNextStart().find("100001 job runs left for the next start: "), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5) * testsupport::Slowness());
  SetUnfinishedRunsPathForTests("");
}

// A make-up of a month before the first table that fails for want of its
// table is given up in one line; any other failure, or a month the tables
// cover, is recorded as before.
TEST(JobRuns, RunBeforeTheFirstTableMonthFailingOnAMissingTableIsGivenUp) {
  testsupport::TempDir dir;
  SetUnfinishedRunsPathForTests(dir.File("runs"));
  SetFirstTableMonth("2024_05");
  const UnfinishedRun y2000{"J", At(946684800), ""};  // 2000-01-01
  const UnfinishedRun may{"J", At(1717167600), "a"};  // 2024-05-31
  const utils::Error missing =
      utils::NewError("Error 1146 (42S02): Table 'L.gnss_real_2000_01_3_status' doesn't exist");
  const utils::Error gone = utils::NewError("Error 2013 (HY000): Lost connection to server during query");
  struct Case {
    const char* name;
    UnfinishedRun entry;
    utils::Error err;
    bool givenUp;
  } cases[] = {
      {"no table, before the first month", y2000, missing, true},
      {"connection lost, before the first month", y2000, gone, false},
      {"no table, in a month the tables cover", may, missing, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ReplaceUnfinishedRuns({}, {c.entry}));
    testsupport::LogCapture log;
    {
      JobRun run("J", c.entry.moment, c.entry.from, c.entry, 1);
      NoteJobStatementFailure(c.err);
      run.Failed("z");
      EXPECT_EQ(run.Result(), JobRun::Outcome::kLeft);
    }
    const auto runs = ReadUnfinishedRuns();
    const bool recorded = std::find(runs.begin(), runs.end(), UnfinishedRun{"J", c.entry.moment, "z"}) != runs.end();
    EXPECT_EQ(recorded, !c.givenUp);
    EXPECT_TRUE(std::find(runs.begin(), runs.end(), c.entry) == runs.end());
    EXPECT_EQ(log.All().find("is given up: its month has no tables (they begin with 2024_05)") != std::string::npos,
              c.givenUp)
        << log.All();
  }
  SetFirstTableMonth("");
  SetUnfinishedRunsPathForTests("");
}

// 2 000 entries of jobs that are not made up leave the record in one write
// at the start, told in one line.
TEST(UnfinishedRuns, ManyUnknownJobsAreDroppedAtOnce) {
  testsupport::TempDir dir;
  const std::string path = dir.File("runs");
  {
    std::ofstream out(path);
    for (int i = 0; i < 2000; i++) out << "Gone" << i << " " << 1717167600 + i << "\n";
  }
  SetUnfinishedRunsPathForTests(path);
  testsupport::LogCapture log;
  const auto started = std::chrono::steady_clock::now();
  ResumeUnfinishedJobs();
  EXPECT_LT(std::chrono::steady_clock::now() - started, testsupport::Scaled(std::chrono::seconds(2)));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(log.Lines().size(), 1u) << log.All();
  EXPECT_NE(log.All().find("2000 unfinished runs dropped: no such job made up for (the first: Gone0)"),
            std::string::npos)
      << log.All();
  SetUnfinishedRunsPathForTests("");
}

// Make-ups run a few at a time however many are queued, each once; the
// stop's give-up writes every run it records in one write.
TEST(JobRuns, MakeUpsRunAFewAtATime) {
  testsupport::TempDir dir;
  SetUnfinishedRunsPathForTests(dir.File("runs"));
  std::mutex mu;
  int running = 0, most = 0, ran = 0;
  SetJobMakeUp("K", [&](const UnfinishedRun&, int, const dbutils::ServerSession&) {
    {
      std::lock_guard lk(mu);
      most = std::max(most, ++running);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the work of a make-up
    std::lock_guard lk(mu);
    running--;
    ran++;
  });
  constexpr int kQueued = 200;
  for (int i = 0; i < kQueued; i++) QueueMakeUp({"K", At(1717167600 + i * 3600), ""}, 1, std::chrono::milliseconds(0));
  EXPECT_TRUE(testsupport::Eventually([&] {
    std::lock_guard lk(mu);
    return ran == kQueued;
  }));
  EXPECT_LE(most, kMakeUpsAtOnce);
  EXPECT_EQ(MakeUpsWaiting(), 0u);
  SetJobMakeUp("K", nullptr);
  SetUnfinishedRunsPathForTests("");
}

// A failure met on the run's thread that the work did not pass on (a read
// that failed, a push the queue refused) is the run's: the rows gathered on
// it are not pushed, the run is recorded from the first station it did not
// push and made up, and the walk's later pushes are dropped. One the work
// answered in a scope of its own, or passed on itself, is not.
TEST(JobRuns, FailuresTheWorkDidNotPassOnAreTheRuns) {
  testsupport::TempDir dir;
  SetUnfinishedRunsPathForTests(dir.File("runs"));
  SetJobRetryDelaysForTests({std::chrono::milliseconds(1)});
  std::mutex mu;
  std::vector<UnfinishedRun> madeUp;
  SetJobMakeUp("N", [&](const UnfinishedRun& e, int, const dbutils::ServerSession&) {
    std::lock_guard lk(mu);
    madeUp.push_back(e);
  });
  auto read = [] { utils::NoteFailure(utils::FailureKind::kDatabase, utils::Error("read failed")); };
  auto refuse = [] { utils::NoteFailure(utils::FailureKind::kRefused, utils::Error("queue full")); };
  struct Case {
    const char* name;
    std::function<void(JobRun&, int& pushed)> walk;  // the walk from "a", ending with Finished
    std::string from;                                // recorded from; "-": not recorded
    int pushed;
  };
  const std::vector<Case> cases = {
      {"read failed between pushes",
       [&](JobRun& run, int& pushed) {
         EXPECT_TRUE(run.Push([&] { pushed++; }, "c"));
         read();
         EXPECT_FALSE(run.Push([&] { pushed++; }, "e"));
         EXPECT_TRUE(run.EndBefore("e", "h"));
         EXPECT_FALSE(run.Push([&] { pushed++; }, ""));
         run.Finished();
       },
       "c", 1},
      {"push refused",
       [&](JobRun& run, int& pushed) {
         EXPECT_TRUE(run.Push([&] { pushed++; }, "c"));
         EXPECT_FALSE(run.Push([&] { refuse(); }, "e"));
         EXPECT_FALSE(run.Push([&] { pushed++; }, ""));
         run.Finished();
       },
       "c", 1},
      {"read failed, nothing pushed", [&](JobRun& run, int&) { read(); run.Finished(); }, "a", 0},
      {"read failed after the last push",
       [&](JobRun& run, int& pushed) {
         EXPECT_TRUE(run.Push([&] { pushed++; }, ""));
         read();
         run.Finished();
       },
       "-", 1},
      {"answered in a scope of its own",
       [&](JobRun& run, int& pushed) {
         {
           utils::FailureScope own;
           read();
         }
         EXPECT_TRUE(run.Push([&] { pushed++; }, ""));
         run.Finished();
       },
       "-", 1},
      {"passed on, its rows pushed after",
       [&](JobRun& run, int& pushed) {
         read();
         run.Failed("d");
         EXPECT_TRUE(run.Push([&] { pushed++; }, "d"));
       },
       "d", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(mu);
      madeUp.clear();
    }
    int pushed = 0;
    {
      JobRun run("N", At(1717003600), "a");
      c.walk(run, pushed);
      EXPECT_EQ(run.Result(), c.from == "-" ? JobRun::Outcome::kFinished : JobRun::Outcome::kRetrying);
    }
    EXPECT_EQ(pushed, c.pushed);
    if (c.from == "-") {
      EXPECT_TRUE(UnfinishedRunsNow().empty());
      continue;
    }
    const UnfinishedRun entry{"N", At(1717003600), c.from};
    EXPECT_EQ(UnfinishedRunsNow(), std::vector<UnfinishedRun>{entry});
    EXPECT_TRUE(testsupport::Eventually([&] {
      std::lock_guard lk(mu);
      return madeUp == std::vector<UnfinishedRun>{entry};
    }));
    JobRun(entry.job, entry.moment, entry.from, entry, 1).Finished();
  }
  SetJobMakeUp("N", nullptr);
  SetJobRetryDelaysForTests({});
  SetUnfinishedRunsPathForTests("");
}

}  // namespace
}  // namespace tollgate
