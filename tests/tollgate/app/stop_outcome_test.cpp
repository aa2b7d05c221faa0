// The stop's outcome line: what was left, what ran out and the real wait.
#include <gtest/gtest.h>

#include <string>

#include "graceful_stop.h"

namespace tollgate {
namespace {

StopLeft Left(bool collectorRanOut, bool drainRanOut) {
  StopLeft l;
  l.collectorLimit = 5 * utils::Second;
  l.collectorRanOut = collectorRanOut;
  l.drain = 30 * utils::Second;
  l.drainRanOut = drainRanOut;
  return l;
}

TEST(StopOutcomeLine, NamesWhatRanOutWithTheRealWait) {
  StopLeft drained = Left(false, false);
  drained.tookMs = 812;
  EXPECT_EQ(StopOutcomeLine(drained), "stop: queues drained; the stop took 812ms");

  // Refusals the stop wrote out are named, each kind once, but were never
  // taken: the status stays 0.
  StopLeft refusedOnly = drained;
  refusedOnly.refusedReports = 11046;
  refusedOnly.refusedTexts = 3;
  refusedOnly.refusedTableTexts = 5;
  refusedOnly.droppedTexts = 4;
  refusedOnly.refusedCalls = 2;
  refusedOnly.skippedDumps = 1;
  EXPECT_EQ(StopOutcomeLine(refusedOnly),
            "stop: queues drained; the stop took 812ms; 11046 reports refused by the collector's full lanes since "
            "their last line; 3 SQL texts refused by full queues since their last line; 5 SQL texts refused for "
            "their table's waiting texts since their last line; 4 SQL texts dropped since their last line; 2 "
            "callbacks refused by full queues since their last line; 1 failure dumps skipped since their last line");
  // Texts refused for their table alone: no queue was full.
  StopLeft tableOnly = drained;
  tableOnly.refusedTableTexts = 7;
  EXPECT_EQ(StopOutcomeLine(tableOnly), "stop: queues drained; the stop took 812ms; 7 SQL texts refused for their "
                                        "table's waiting texts since their last line");
  EXPECT_EQ(StopExitStatus(refusedOnly), 0);

  // Requests the HTTP server left in their handlers: told, no queued write.
  StopLeft handlers = drained;
  handlers.handlersLeft = 3;
  EXPECT_EQ(StopOutcomeLine(handlers),
            "stop: queues drained; the stop took 812ms; 3 requests left in their handlers at the HTTP server's end "
            "(no reply)");
  EXPECT_EQ(StopExitStatus(handlers), 0);

  // A flood the collector's lanes did not end: the queues were written, the
  // reports left in the lanes were never handled, and those handled after
  // the queues closed were refused.
  StopLeft flood = Left(true, false);
  flood.tookMs = 5512;
  flood.lostReports = 6944;
  flood.refused = 8;
  EXPECT_EQ(StopOutcomeLine(flood),
            "stop: not written after 5512ms, the collector's limit of 5s ran out: 0 SQL statements of \"main\", "
            "0 of \"logs\", 0 callbacks of \"main\", 0 of \"logs\"; 6944 reports received and never handled (left "
            "in the collector's lanes); 8 pushes refused after their queue closed");
  EXPECT_EQ(StopExitStatus(flood), kExitStopLeftWork);
  StopLeft lanesOnly = Left(true, false);
  lanesOnly.lostReports = 1;
  EXPECT_FALSE(lanesOnly.AllWritten());

  StopLeft away = Left(false, true);
  away.tookMs = 32004;
  away.mainTexts = 1200;
  away.logsCalls = 3;
  EXPECT_EQ(StopOutcomeLine(away),
            "stop: not written after 32004ms, the drain bound of 30s (\"stop-drain-seconds\") ran out: 1200 SQL "
            "statements of \"main\", 0 of \"logs\", 0 callbacks of \"main\", 3 of \"logs\"");

  StopLeft both = Left(true, true);
  both.tookMs = 32010;
  both.logsTexts = 4;
  both.refused = 2;
  both.jobRuns = 1;
  both.inTime = false;
  EXPECT_EQ(StopOutcomeLine(both),
            "stop: not written after 32010ms, the collector's limit of 5s and the drain bound of 30s "
            "(\"stop-drain-seconds\") ran out: 0 SQL statements of \"main\", 4 of \"logs\", 0 callbacks of "
            "\"main\", 0 of \"logs\"; 2 pushes refused after their queue closed; 1 job runs still running (what "
            "they write later is lost); passes still running at the bound are lost if not committed");

  // Texts a pass took and still held at the bound are counted apart from
  // those queued: they may have been written.
  StopLeft held = Left(false, true);
  held.tookMs = 33100;
  held.mainInPass = 24;
  held.inTime = false;
  EXPECT_FALSE(held.AllWritten());
  EXPECT_EQ(StopOutcomeLine(held),
            "stop: not written after 33100ms, the drain bound of 30s (\"stop-drain-seconds\") ran out: 0 SQL "
            "statements of \"main\", 0 of \"logs\", 0 callbacks of \"main\", 0 of \"logs\"; 24 SQL statements of "
            "\"main\" and 0 of \"logs\" taken by passes still running at the bound, unwritten unless committed");

  // Refused with no limit run out (a request answered past its grace); the
  // refusals written out come last.
  StopLeft late = Left(false, false);
  late.tookMs = 40;
  late.refused = 1;
  late.refusedTexts = 7;
  EXPECT_EQ(StopOutcomeLine(late),
            "stop: not written after 40ms: 0 SQL statements of \"main\", 0 of \"logs\", 0 callbacks of \"main\", 0 "
            "of \"logs\"; 1 pushes refused after their queue closed; 7 SQL texts refused by full queues since their "
            "last line");
}

}  // namespace
}  // namespace tollgate
