/*
 * Turns a stored configuration form into the JSON text of a module list by filling "$...$"
 * placeholders in fixed module templates. StoreModuleList reads the form row, hands its text to
 * BuildModuleList, which joins the builders' pieces in a fixed order, and writes the result to
 * sys_conf. Some placeholders stay in the stored list on purpose, and FillStationIds replaces the
 * two station ones later. MergeModuleList works on parsed lists instead of text and matches
 * modules by "id". The only shared state is the public base URL, which is read while a list is
 * built.
 */
#include "config_builder.h"

#include <re2/re2.h>

#include <array>
#include <cstdio>
#include <mutex>
#include <vector>

#include "daohelper.h"
#include "dbrows.h"
#include "logger.h"
#include "strutil.h"
#include "consoletrace.h"

namespace tollgate {
namespace {

// A function-local static is built on first use, so the mutex is ready even if another file's
// static initialiser asks for the URL.
std::mutex& urlMu() {
  static std::mutex mu;
  return mu;
}
// The caller must hold urlMu() for as long as it uses the returned reference.
std::string& urlText() {
  static std::string url = kDefaultPublicBaseURL;
  return url;
}

// Fills placeholder by the JSON-escaped value.
std::string Fill(std::string tpl, std::string_view placeholder, std::string_view value) {
  ReplaceAll(tpl, placeholder, utils::EscapeJsonStrSimple(value));
  return tpl;
}

// The "%s" in "format" is part of the module's own setting and reaches the stored list unchanged,
// since Fill replaces only the named placeholder and no printf runs over this text.
constexpr const char* kLocalLogger =
    R"({"id":"local-logger","type":"core.sflogger.filelogger","conf":{"filename":"$filename$","format":"%s","loglvl":"INFO","loglvlop":">=","maxfilesize":"50M"}})";
constexpr const char* kFatalLog = R"({"id":"fatal-log","type":"core.fatal.log","conf":{"filename":"$filename$"}})";
constexpr const char* kNetLogger =
    R"({"id":"net-logger","type":"core.sflogger.netlogger","conf":{"url":"http://$ip$","post_type":"json","loglvl":"INFO","loglvlop":">="}})";
constexpr const char* kNetLoggerNone = R"({"id":"net-logger","type":"NONE"})";
// The exchange the other modules name as "ex": rawfile, gnss-rtcm, IO-2 and IO-4 take topic RAW
// from it, and gnss-rtcm puts RTCM back on it, which IO-1 takes. Renaming this id means changing
// those templates too.
constexpr const char* kEx = R"({"id":"ex","type":"core.subscriber","conf":{}})";
constexpr const char* kRawfile =
    R"({"id":"rawfile","type":"gnss.rtcm.rawfile","conf":{"input":{"id":"ex","topic":"RAW"},"filename":"$path$"}})";
constexpr const char* kGnssRtcm =
    R"({"id":"gnss-rtcm","type":"gnss.rtcm.filter","conf":{"input":{"id":"ex","topic":"RAW"},"cache-rtcm-sync":1,"cache-size":2048,"output":{"id":"ex","topic":"RTCM"}}})";
constexpr const char* kCoreVeyWsclt =
    R"({"id":"core_vey_wsclt","type":"http.wsclt","caption":"信息采集","conf":{"url":"ws://$ip$/ws/cmd/service"}})";
constexpr const char* kVeyCollector =
    R"({"id":"vey-collector","type":"vey.gnss.collector","conf":{"status_o":{"id":"core_vey_wsclt","topic":"/vey-gnss/status","interval":$interval$}}})";
// "$data$" takes text that is already escaped, so Datarate fills it with ReplaceAll and not with
// Fill, which would double its backslashes.
constexpr const char* kGnssData =
    R"({"id":"gnss-data","type":"comm.serial","conf":{"writestr":"$data$","status_o":{"id":"core_vey_wsclt","topic":"/cmd/status","interval":30}}})";
constexpr const char* kIO1 =
    R"({"id":"IO-1","type":"ntrip.ntripsvr","conf":{"input":{"id":"ex","topic":"RTCM"},"mountpoint":"$mp$","addr":"$ip$","pass":"$pass$","checkRecvTimeOut":30,"status_o":{"id":"core_vey_wsclt","topic":"/cmd/status"}}})";
constexpr const char* kIO2 =
    R"({"id":"IO-2","type":"comm.tcpclt","conf":{"input":{"id":"ex","topic":"RAW"},"remoteaddr":"$ip$"}})";
// "$topic$" stands twice, as the mount point asked for and as the topic the data is put on, so
// both get the same station id from FillStationIds.
constexpr const char* kIO3 =
    R"({"id":"IO-3","type":"ntrip.clt","conf":{"remoteaddr":"$ip$","user":"$user$","pass":"$pass$","mountpoint":"$topic$","output":{"id":"ex","topic":"$topic$"}}})";
constexpr const char* kIO4 =
    R"({"id":"IO-4","type":"comm.tcpsvr","conf":{"input":{"id":"ex","topic":"RAW"},"addr":"$ip$","maxonline":5,"timeout-secs":10,"status_o":{"id":"core-wsclt","topic":"/cmd/status","interval":30},"output":{"id":"ex","topic":"GNSS-CONF"}}})";
constexpr const char* kLocalFilesvr =
    R"({"id":"local-filesvr","type":"http.cmd.filesvr","conf":{"map":[{"url":"/localfiles/","path":"/home/data/"}]}})";

// The path is appended directly to the base URL, so the base should carry no trailing slash.
// "$appuuid$" is not filled here and stays in the stored text. The base is read at build time:
// changing it later leaves lists already stored as they are until they are rebuilt.
std::string DistributionSign() {
  std::string url = publicBaseURL() + "/vey-robot/distribution/sign?appuuid=$appuuid$";
  return R"({"id":"distribution-sign","type":"net.http.clt.notify","conf":{"url":")" +
         utils::EscapeJsonStrSimple(url) + R"(","force-reload":1}})";
}

// The C++ literal yields two backslashes before r and before n. One JSON decoding of the module
// list turns that into the visible characters \r\n, not into a real line break.
void AddLine(std::string& out, const std::string& line) {
  out += line;
  out += "\\\\r\\\\n";
}

void AddLog(std::string& out, const char* prefix, int64_t v) {
  AddLine(out, std::string(prefix) + std::to_string(v));
}

// The form's first item: the first element of an array, the first member's
// value of an object; an empty object otherwise.
wrapper::SuperValue FirstItem(const wrapper::SuperValue& form) {
  if ((form.IsArray() || form.IsObject()) && form.Length() > 0) {
    wrapper::SuperValue v = form.ValueByIndex(0);
    if (!v.IsEmptyHandle()) return v;
  }
  return wrapper::NewSVObject();
}

// A missing member becomes an empty object, so calls can be chained, as in Member(item,
// "net_log").StringByName(...), and end in the given default without a check at each step.
wrapper::SuperValue Member(const wrapper::SuperValue& v, std::string_view key) {
  if (auto m = v.ValueByName(key)) return *m;
  return wrapper::NewSVObject();
}

}  // namespace

// The copy for the caller is made before the lock is released, so a later SetPublicBaseURL cannot
// change it.
std::string publicBaseURL() {
  std::lock_guard<std::mutex> lk(urlMu());
  return urlText();
}

void SetPublicBaseURL(const std::string& url) {
  std::lock_guard<std::mutex> lk(urlMu());
  urlText() = url;
}

// Gives two modules in one string, the logger and the fatal log, both with the same file name. An
// empty file still yields both.
std::string LocalLog(std::string_view file) {
  return Fill(kLocalLogger, "$filename$", file) + "," + Fill(kFatalLog, "$filename$", file);
}

// Without an address the id "net-logger" stays in the list with type NONE. MergeModuleList looks
// only at ids, so such an entry also keeps a merged list from adding its own net-logger.
std::string NetLog(std::string_view address) {
  if (address.empty()) return kNetLoggerNone;
  return Fill(kNetLogger, "$ip$", address);
}

std::string Datastorage(std::string_view path) { return Fill(kRawfile, "$path$", path) + "," + kGnssRtcm; }

// The client and the collector come as a pair, because the collector sends its status through the
// id "core_vey_wsclt". The interval is inserted as it is, outside quotes, so text that is not a
// number would break the JSON of the whole list.
std::string Veycollector(std::string_view address, std::string_view port, std::string_view interval) {
  if (address.empty() || port.empty() || interval.empty()) return "";
  std::string ip = std::string(address) + ":" + std::string(port);
  std::string collector = kVeyCollector;
  ReplaceAll(collector, "$interval$", interval);
  return Fill(kCoreVeyWsclt, "$ip$", ip) + "," + collector;
}

// A negative rate leaves out that system's whole group, while 0 still writes it with "ontime 0".
// The ephemeris lines use eph and stand inside the groups: bd = 1 and eph = 60 give "rtcm1127
// ontime 1" and "rtcm1042 ontime 60". The sign of eph is not checked here; BuildModuleList does
// that before calling.
std::string ReceiverCommandText(int64_t eph, int64_t bd, int64_t glonass, int64_t gps, int64_t gal, int64_t rtk) {
  std::string out;
  for (const char* l : {"unlogall", "CONFIG PSRSMOOTH DISABLE", "CONFIG UNDULATION 0.0", "config msm 64",
                        "CONFIG BD3 Enable", "config rtcmb1cb2a enable"}) {
    AddLine(out, l);
  }
  if (bd >= 0) {
    AddLog(out, "log COM2 rtcm1127 ontime ", bd);
    AddLog(out, "log COM2 rtcm1042 ontime ", eph);
    // The temporary string behind c_str() lives until the end of the full expression, so the
    // pointer is valid throughout the AddLog call.
    for (const char* n : {"29", "30", "31", "32"}) AddLog(out, (std::string("log COM2 igmas") + n + " ontime ").c_str(), eph);
  }
  if (gps >= 0) {
    AddLog(out, "log COM2 rtcm1077 ontime ", gps);
    AddLog(out, "log COM2 rtcm1019 ontime ", eph);
    AddLog(out, "log COM2 igmas33 ontime ", eph);
  }
  if (glonass >= 0) {
    AddLog(out, "log COM2 rtcm1087 ontime ", glonass);
    AddLog(out, "log COM2 rtcm1020 ontime ", eph);
  }
  if (rtk >= 0) {
    AddLog(out, "log COM2 rtcm1005 ontime ", rtk);
    AddLog(out, "log rtcm1006 ontime ", rtk);
    AddLog(out, "log COM2 rtcm1033 ontime ", rtk);
  }
  if (gal >= 0) {
    AddLog(out, "log COM2 rtcm1097 ontime ", gal);
    AddLog(out, "log COM2 rtcm1045 ontime ", eph);
    AddLog(out, "log COM2 rtcm1046 ontime ", eph);
    AddLog(out, "log COM2 igmas34 ontime ", eph);
  }
  AddLine(out, "log COM2 gpgga ontime 10");
  return out;
}

std::string Datarate(int64_t eph, int64_t bd, int64_t glonass, int64_t gps, int64_t gal, int64_t rtk) {
  // The command text is already in its escaped JSON form.
  std::string out = kGnssData;
  ReplaceAll(out, "$data$", ReceiverCommandText(eph, bd, glonass, gps, gal, rtk));
  return out;
}

// An empty pass is filled in as an empty string, but an empty mp leaves "$mp$" standing, so that
// FillStationIds can put in the mount point of each station on delivery.
std::string Ntripsvr(std::string_view, std::string_view address, std::string_view pass, std::string_view mp) {
  std::string out = Fill(Fill(kIO1, "$ip$", address), "$pass$", pass);
  if (!mp.empty()) out = Fill(out, "$mp$", mp);
  return out;
}

std::string Tcpclt(std::string_view address) { return Fill(kIO2, "$ip$", address); }

// Leaves both "$topic$" placeholders in place; they are filled per station on delivery.
std::string Ntripclt(std::string_view, std::string_view address, std::string_view user, std::string_view pass) {
  return Fill(Fill(Fill(kIO3, "$ip$", address), "$user$", user), "$pass$", pass);
}

std::string Tcpsvr(std::string_view address) { return Fill(kIO4, "$ip$", address); }

// Works on its own copy of the view and cuts off what it has matched. For "1.5" the first digits()
// removes "1", the point is removed, the second removes "5" and nothing is left, so it is true.
// "1.", ".5", "-" and "" fail because one digits() call finds nothing.
bool IsDecimalNumber(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  auto digits = [&s] {
    size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') n++;
    s.remove_prefix(n);
    return n;
  };
  if (digits() == 0) return false;
  if (s.empty()) return true;
  if (s.front() != '.') return false;
  s.remove_prefix(1);
  return digits() > 0 && s.empty();
}

// The form text gives the order and the parsed item gives the values. The id built follows the
// entry's type, not its number: an io_1 of type "tcpsvr" becomes IO-4, and IO-1 to IO-3 then get
// NONE forms. An entry without an address or with another type builds nothing.
std::string BuildIOList(std::string_view formText, const wrapper::SuperValue& item) {
  static const RE2 kIoRe("(io_\\d)");
  const wrapper::SuperValue io = Member(item, "io");
  std::string out;
  std::array<bool, 4> built{};
  re2::StringPiece input(formText.data(), formText.size());
  re2::StringPiece match;
  // Each match moves input past itself, which ends the loop. The search sees plain text, so a name
  // occurring twice is handled twice.
  while (RE2::FindAndConsume(&input, kIoRe, &match)) {
    const std::string name(match.data(), match.size());
    // Names have one digit, so comparing them as text is enough: this drops io_0 and io_5 to io_9.
    if (name < "io_1" || name > "io_4") continue;
    const wrapper::SuperValue e = Member(io, name);
    const std::string type = e.StringByName("type", "");
    const std::string addr = e.StringByName("addr", "");
    if (addr.empty()) continue;
    if (type == "ntripsvr") {
      out += Ntripsvr(type, addr, e.StringByName("pass", ""), e.StringByName("fmp", "")) + ",";
      built[0] = true;
    } else if (type == "tcpclt") {
      out += Tcpclt(addr) + ",";
      built[1] = true;
    } else if (type == "ntripclt") {
      out += Ntripclt(type, addr, e.StringByName("user", ""), e.StringByName("pass", "")) + ",";
      built[2] = true;
    } else if (type == "tcpsvr") {
      out += Tcpsvr(addr) + ",";
      built[3] = true;
    }
  }
  // NONE forms follow the ids built, not the text: a value may hold "IO-3".
  for (int i = 0; i < 4; ++i) {
    if (!built[i]) out += R"({"id":"IO-)" + std::to_string(i + 1) + R"(","type":"NONE"},)";
  }
  // Each piece above ends with a comma; cutting the outer ones lets BuildModuleList add its own
  // separators without producing an empty element.
  const size_t b = out.find_first_not_of(',');
  if (b == std::string::npos) return "";
  const size_t e = out.find_last_not_of(',');
  return out.substr(b, e - b + 1);
}

// Any single member may be missing from the form: it reads as an empty object and its module gets
// empty text, a NONE form, or is left out. The result is text and is not parsed again here, so
// each builder must return valid JSON objects joined by commas.
std::pair<std::string, utils::Error> BuildModuleList(std::string_view formText) {
  auto [form, perr] = wrapper::NewSVFromBuf(formText);
  if (perr || !form) return {"", perr ? perr : utils::NewError("form is not JSON")};
  const wrapper::SuperValue item = FirstItem(*form);
  const wrapper::SuperValue vc = Member(item, "vey_collector");
  const std::string vcAddr = vc.StringByName("addr", "");
  const std::string vcPort = vc.StringByName("port", "");
  const std::string vcInterval = vc.StringByName("interval", "");
  // The interval is checked only when address and port are there too. If one of the three is
  // empty, Veycollector builds nothing and the interval is not used.
  if (!vcAddr.empty() && !vcPort.empty() && !vcInterval.empty() && !IsDecimalNumber(vcInterval)) {
    return {"", utils::Errorf("vey_collector interval is not a number: %s", vcInterval)};
  }
  const std::string ioList = BuildIOList(formText, item);
  // One element may hold several modules, as LocalLog, Datastorage and the IO list do, so the size
  // of mods is not the number of modules.
  std::vector<std::string> mods;
  mods.push_back(LocalLog(Member(item, "local_log").StringByName("file", "")));
  mods.push_back(NetLog(Member(item, "net_log").StringByName("net_file", "")));
  mods.emplace_back(kEx);
  mods.push_back(Datastorage(Member(item, "data_storage").StringByName("path", "")));
  if (std::string c = Veycollector(vcAddr, vcPort, vcInterval); !c.empty()) mods.push_back(std::move(c));
  const wrapper::SuperValue dr = Member(item, "data_rate");
  // A negative eph switches the whole gnss-data module off. A missing data_rate gives 0 for all
  // six values, which builds the module with each group at "ontime 0".
  const int64_t eph = dr.IntByName("eph", 0);
  if (eph >= 0) {
    mods.push_back(Datarate(eph, dr.IntByName("bd", 0), dr.IntByName("glonass", 0), dr.IntByName("gps", 0),
                            dr.IntByName("gal", 0), dr.IntByName("rtk", 0)));
  }
  if (!ioList.empty()) mods.push_back(ioList);
  mods.push_back(DistributionSign());
  mods.emplace_back(kLocalFilesvr);
  std::string out = "[";
  for (size_t i = 0; i < mods.size(); ++i) {
    if (i) out += ", ";
    out += mods[i];
  }
  out += "]";
  return {out, {}};
}

// Where both lists have an id, the target's module stays as it is. Target ids A and source ids A,
// B, B end as A, B. Modules without an id all count as the id "", so at most one of them is added.
// An error in mid-list leaves the modules already appended in target.
utils::Error MergeModuleList(const wrapper::SuperValue& target, const wrapper::SuperValue& source) {
  if (!target.IsArray() || !source.IsArray()) return utils::NewError("module list is not an array");
  if (target.Length() == 0) return {};
  const int64_t n = source.Length();
  for (int64_t i = 0; i < n; ++i) {
    const wrapper::SuperValue s = source.ValueByIndex(i);
    const std::string id = s.IsEmptyHandle() ? "" : s.StringByName("id", "");
    bool found = false;
    // Length() is read again on each pass, so modules appended earlier in this call are compared
    // as well.
    for (int64_t j = 0; j < target.Length() && !found; ++j) {
      const wrapper::SuperValue t = target.ValueByIndex(j);
      found = (t.IsEmptyHandle() ? "" : t.StringByName("id", "")) == id;
    }
    if (found) continue;
    if (s.IsEmptyHandle()) return utils::NewError("module list item missing");
    // Appends a copy, so the source list keeps its own module.
    target.ArrayAppendValue(s.Clone());
  }
  return {};
}

// A plain text replacement over the whole list, so it also reaches a "$topic$" or "$mp$" that came
// in through a form value.
std::string FillStationIds(std::string text, std::string_view stationId, std::string_view mp) {
  ReplaceAll(text, "$topic$", utils::EscapeJsonStrSimple(stationId));
  ReplaceAll(text, "$mp$", utils::EscapeJsonStrSimple(mp));
  return text;
}

std::pair<int64_t, utils::Error> StoreModuleList(const std::string& caption, const std::string& table,
                                                 PrjDBUtils::DAOHelper& dao, dbutils::Writer& w) {
  // Must come first, because the connection is dereferenced on the next line.
  if (auto err = dao.PrepareDBConn()) return {0, err};
  dbutils::DBConn& c = *dao.DBConn;
  // A table name cannot be bound to a "?", so it is quoted as an identifier, while the caption is
  // bound.
  const std::string sql = "SELECT fcaption, fconfshow FROM " + dbutils::QuoteIdent(table) + " WHERE fcaption = ?";
  auto [row, qerr] = dbutils::GetFirstRow(c, sql, {caption});
  if (qerr) {
    utils::GlobalLogger()->WarnTypef("SQL", "SQL(%s)执行异常:%s", dbutils::MaskSqlForDiagnostics(sql),
                                     dbutils::MaskSqlErrorForDiagnostics(qerr.Text()));
    return {0, qerr};
  }
  if (!row || row->size() < 2) return {0, {}};
  const std::string fcaption = (*row)[0].AsString("");
  const std::string form = (*row)[1].AsString("");
  // Tested here before building so that a form that is not JSON goes to the console trace, while a
  // form that parses but builds no list is logged as a "conf" warning. Both return no error, so
  // the caller's transaction can go on.
  if (auto [v, perr] = wrapper::NewSVFromBuf(form); perr) {
    utils::ConsoleTrace(perr.Text(), true, utils::kLogTextMax);
    return {0, {}};
  }
  auto [list, berr] = BuildModuleList(form);
  if (berr) {
    utils::GlobalLogger()->WarnTypef("conf", "%s", utils::LogText(berr.Text()));
    return {0, {}};
  }
  const std::string up = "UPDATE sys_conf SET fconf = ? WHERE fcaption = ?";
  // Uses the caption as the form row returned it, not the argument.
  auto [n, uerr] = w.ExecSql(up, {list, fcaption});
  if (uerr) {
    utils::GlobalLogger()->WarnTypef("SQL", "SQL(%s)执行异常:%s", dbutils::MaskSqlForDiagnostics(up),
                                     dbutils::MaskSqlErrorForDiagnostics(uerr.Text()));
    return {0, uerr};
  }
  return {n, {}};
}

// Both from and to must not point into s, whose buffer changes during the loop.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // An empty from would be found at each position again, and the loop would not end.
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Steps over the inserted text, so replacing "a" by "aa" ends and a value containing the
    // placeholder is not expanded again.
    pos += to.size();
  }
}

}  // namespace tollgate
