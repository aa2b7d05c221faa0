// The monitor page rendered by headless Chromium: the table is built by
// the page's script, values with markup in them stay text.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "default_timewheel.h"
#include "monitorpage.h"
#include "server_fixture.h"
#include "speed_monitor.h"
#include "temp_dir.h"

using namespace PrjHttpUtils;

namespace {

// Reads the command's standard output until end of file, then waits for the command in pclose. Its
// exit status is dropped, so a command that is absent, fails or is cut short shows only as empty
// or partial text, which the caller has to notice.
std::string RunCapture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace

TEST(MonitorPage, RendersTheTableInChromium) {
  CheckDefaultConfigMonitor();
  auto m = utils::NewMonitorSpeedNTimeRec();
  // Closes a script element early and sets the title if what follows is ever run, so both a broken
  // page and an executed value leave a trace in the DOM.
  m->Id = "</script><script>document.title='owned'</script>\"'";
  utils::DefaultMonitorCenter().AddMonitorRec(utils::Key("evil"), m);
  testsupport::RunningServer srv([](ResponseWriter& w, HttpRequest&) {
    ResponseMonitorFunc(w, [](const wrapper::SuperValue& v) { v.SetKeyValue("online", 5); });
  });
  testsupport::TempDir profile;
  std::string cmd = "timeout 90 chromium --headless --no-sandbox --disable-gpu --disable-dev-shm-usage "
                    "--no-first-run --user-data-dir=" +
                    profile.path() + " --dump-dom http://127.0.0.1:" + std::to_string(srv.Port()) +
                    "/monitor/status 2>/dev/null";
  std::string dom = RunCapture(cmd);
  ASSERT_NE(dom.find("<table>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<td class=\"title\">在线数</td><td>5</td>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<td class=\"title\">持续运行时间</td>"), std::string::npos) << dom;
  // Serialized text has its angle brackets as entities but its quotes as they are. The monitor has
  // had no Delta, hence the zeros.
  EXPECT_NE(dom.find("&lt;/script&gt;&lt;script&gt;document.title='owned'&lt;/script&gt;\"'-io</td><td>0(s) 0</td>"),
            std::string::npos)
      << dom;
  // The dump shows the DOM after the scripts ran, so an executed id would appear here as the
  // title.
  EXPECT_EQ(dom.find("owned</title>"), std::string::npos);
  // Rows in the values' order: the monitor, the extra member, the uptime.
  size_t evil = dom.find("-io</td>"), online = dom.find(">在线数<"), up = dom.find(">持续运行时间<");
  EXPECT_LT(evil, online);
  EXPECT_LT(online, up);
}
