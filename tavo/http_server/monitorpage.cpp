/*
 * Builds the monitor page by placing two JSON texts, values and captions, into a fixed HTML frame.
 * ResponseMonitorFunc collects the values for each request and turns them into JSON, JSON2TableRec
 * joins the frame and the texts, and ScriptStringLiteral escapes each text on the way in. The
 * browser parses the texts again and draws the table. The captions are the one shared state, so
 * CheckDefaultConfigMonitor has to run before pages are served if names are to be translated.
 */
#include "monitorpage.h"

#include <any>

#include "default_timewheel.h"
#include "fmt.h"
#include "prjhttputils.h"
#include "speed_monitor.h"
#include "time_routines.h"

namespace PrjHttpUtils {

namespace {

// Allocated on first use and never destroyed, so the reference handed out by monitorCaptions stays
// good until the process ends.
std::optional<wrapper::SuperValue>& captionsSlot() {
  static auto* v = new std::optional<wrapper::SuperValue>;
  return *v;
}

// The text stops right after "var confJsonText = ", so a complete script literal must follow it.
// buildTable puts names and values in with createTextNode, which keeps markup inside a value as
// plain text; a name without a caption is shown as it is.
constexpr std::string_view kPageHead =
    R"(<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Transitional//EN" "http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd">
<html xmlns="http://www.w3.org/1999/xhtml">
<head>
<meta http-equiv="Content-Type" content="text/html; charset=utf-8" />
<title></title>
<style type="text/css">
table { margin: 0; padding: 0; border-collapse: collapse; }
td { border-bottom: 1px solid #f0f0f0; padding: 6px 6px 6px 12px; color: #4f6b72; text-align: left; }
td.title { text-align: right; background: #f0f0f0; border-bottom: none; }
</style>
<script type="text/javascript">
function buildTable(targetId, captions, values) {
  var table = document.createElement("table");
  for (var name in values) {
    if (!Object.prototype.hasOwnProperty.call(values, name)) continue;
    var row = table.insertRow(-1);
    var head = row.insertCell(-1);
    head.className = "title";
    var cap = captions ? captions[name] : null;
    head.appendChild(document.createTextNode(cap ? String(cap) : name));
    var cell = row.insertCell(-1);
    var v = values[name];
    cell.appendChild(document.createTextNode(typeof v === "object" && v !== null ? JSON.stringify(v) : String(v)));
  }
  document.getElementById(targetId).appendChild(table);
}
</script>
<script type="text/javascript">
var confJsonText = )";
constexpr std::string_view kPageMid = R"(;
var confTitleText = )";
// The length test treats the two-character text "{}" as no captions, and buildTable then falls
// back to the raw names.
constexpr std::string_view kPageTail = R"(;
var confValues = JSON.parse(confJsonText);
var confCaptions = confTitleText.length > 2 ? JSON.parse(confTitleText) : null;
window.onload = function () { buildTable("data", confCaptions, confValues); };
</script>
</head>
<body>
<div id="data"></div>
</body>
</html>
)";

}  // namespace

const std::optional<wrapper::SuperValue>& monitorCaptions() { return captionsSlot(); }

void CheckDefaultConfigMonitor() {
  auto& slot = captionsSlot();
  if (slot) return;
  auto v = wrapper::NewSVObject();
  // Arguments alternate between name and caption, so additions must come in pairs or the later
  // ones shift.
  v.SetKeyValues("online", "在线数", "max_online_cnt", "最大在线数", "dis_cnt", "断线次数", "con_cnt", "连接次数",
                 "recv_bytes", "接收字节", "send_bytes", "发送字节", "speed_recvbytes", "接收字节(每秒)",
                 "speed_sendbytes", "发送字节(每秒)", "recv_io", "接收IO(次)", "send_io", "发送IO(次)",
                 "speed_recvio", "接收IO(次/s)", "speed_sendio", "发送IO(次/s)", "recvio", "接收IO", "sendio",
                 "发送IO", "recvinfo", "接收信息", "sendinfo", "发送信息", "run-secs", "持续运行时间");
  v.Settle();
  slot = v;
}

std::string ScriptStringLiteral(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\u0022"; break;
      case '\'': out += "\\u0027"; break;
      // Without this a value holding "</script>" would end the script element early, since the
      // HTML parser looks for that tag even inside a string literal.
      case '<': out += "\\u003C"; break;
      case '>': out += "\\u003E"; break;
      case '&': out += "\\u0026"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += utils::Sprintf("\\u%04X", static_cast<int>(c));
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
          // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029, which older script
          // engines take as line ends inside a literal. The other two bytes are skipped because
          // the escape stands for all three.
          out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

void JSON2TableRec(std::string& out, std::string_view captions, std::string_view values) {
  out.append(kPageHead);
  // Values go in before captions, the reverse of the parameter order, because the frame declares
  // confJsonText first.
  out += ScriptStringLiteral(values);
  out.append(kPageMid);
  out += ScriptStringLiteral(captions);
  out.append(kPageTail);
}

void ResponseMonitorFunc(ResponseWriter& w, const std::function<void(const wrapper::SuperValue&)>& extra) {
  auto& mc = utils::DefaultMonitorCenter();
  mc.CheckStartSpeedTask();
  auto values = wrapper::NewSVObject();
  mc.GetInfo([&](const std::any&, const std::string& id, const std::string& kind, const std::any& value) {
    // An id is joined to its kind so that equal kinds from different sources stay apart: id "s1"
    // with kind "online" gives "s1-online".
    values.SetKeyValue(id.empty() ? kind : id + "-" + kind, value);
  });
  if (extra) extra(values);
  values.SetKeyValue("run-secs", utils::HumanTimeStr(runSecs.load()));
  const auto& caps = monitorCaptions();
  std::string capText = caps ? caps->AsJSONString(false) : std::string("{}");
  std::string page;
  JSON2TableRec(page, capText, values.AsJSONString(false));
  w.Write(page);
}

}  // namespace PrjHttpUtils
