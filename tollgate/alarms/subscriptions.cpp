/*
 * Keeps two registries of alarm subscriptions in step with their database tables and subscribes
 * the loaded records on the matching alarm centre. A reload reads the whole table first, then,
 * under that registry's lock, marks the records present, updates or creates one per row, and
 * sweeps those still marked. A message arriving on a centre goes through the record's callback to
 * an installed hook, so this code settles who is subscribed and not what is done with a message.
 * Hooks and data source name sit behind one mutex and are copied out before use.
 */
#include "subscriptions.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "daohelper.h"
#include "dbrows.h"
#include "logger.h"
#include "process.h"
#include "subscribe_center.h"
#include "consoletrace.h"

namespace tollgate {

utils::GSyncMapGroup<WarningRecPtr, std::string> warningSubMap;
utils::GSyncMapGroup<WarningRecPtr, std::string> reportSubMap;

namespace {

using dbutils::SqlRow;
using dbutils::SqlValue;

// mu guards the four functions and source. The reload locks are separate from it and from each
// other, so a long reload blocks neither the callbacks' hook lookup nor the other registry's
// reload.
struct Hooks {
  std::mutex mu;
  WarningRecvHook instant;
  WarningRecvHook report;
  std::function<void(const WarningRecPtr&)> crontask;
  std::function<void(const WarningRecPtr&)> stop;
  std::string source = "main";
  std::mutex instantReload;  // mark to sweep of warningSubMap
  std::mutex reportReload;   // mark to sweep of reportSubMap
};

Hooks& TheHooks() {
  static auto* h = new Hooks;  // used by reloads and callbacks until exit
  return *h;
}

// Returns a copy so that the hook runs after mu is released; a hook may then take mu itself.
template <class F>
F HookCopy(F Hooks::*m) {
  std::lock_guard lk(TheHooks().mu);
  return TheHooks().*m;
}

const SqlValue& Col(const SqlRow& row, size_t i) {
  static const SqlValue null;
  return i < row.size() ? row[i] : null;
}
std::string Text(const SqlRow& row, size_t i) { return Col(row, i).AsString(""); }

// A decimal integer text (optional sign, digits only); else def.
int64_t ParseDecimal(std::string_view s, int64_t def) {
  if (s.empty()) return def;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  // A lone sign has no digits. At most 18 digits are taken, which always fit in int64_t, so the
  // loop below cannot overflow.
  if (i == s.size() || s.size() - i > 18) return def;
  int64_t v = 0;
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return def;
    v = v * 10 + (s[k] - '0');
  }
  return s[0] == '-' ? -v : v;
}
int Int(const SqlRow& row, size_t i) { return static_cast<int>(ParseDecimal(Text(row, i), 0)); }

// The column order is a contract with the indexes used in Reload: 1 is the receiver, 2 the
// project, 3 the devices, 4 the category. The report query only appends ftime as 7.
constexpr std::string_view kInstantSql =
    "SELECT fid, fcondet, fpro, fequ, fcate, fmetinfo, falert FROM gnss_sub_management";
constexpr std::string_view kReportSql =
    "SELECT fid, fcondet, fpro, fequ, fcate, fmetinfo, falert, ftime FROM gnss_sub_management_from";

// The callback holds the record weakly, so a subscription does not keep a swept record alive. The
// hook is looked up at each message, so one installed after subscribing still takes effect; with
// none set the result is false.
utils::SubscribeFunc CallbackOf(const WarningRecPtr& rec, bool report) {
  std::weak_ptr<WarningRec> weak = rec;
  return [weak, report](const utils::Any&, const std::string& channel, const utils::Key&, const utils::Any& data,
                        const utils::Any&, bool&) {
    auto r = weak.lock();
    if (!r) return false;
    auto hook = HookCopy(report ? &Hooks::report : &Hooks::instant);
    return hook ? hook(r, channel, data) : false;
  };
}

utils::Error Reload(bool report) {
  auto& map = report ? reportSubMap : warningSubMap;
  auto& center = report ? reportAlarmCenter() : instantAlarmCenter();
  std::string source;
  {
    std::lock_guard lk(TheHooks().mu);
    source = TheHooks().source;
  }
  auto dao = PrjDBUtils::NewDAOHelper(source);
  utils::Error err = dao->PrepareDBConn();
  if (!err) err = dao->DBConn->Ping();
  if (err) {
    utils::GlobalLogger()->ErrTypef("DB", "重载数据库配置时出现了异常：%s", err.Text());
    dao->Close();
    return err;
  }
  // The rows first: a failed query changes nothing.
  std::vector<SqlRow> rows;
  auto [n, qerr] = dao->RangeRowsEx(std::string(report ? kReportSql : kInstantSql),
                                    [&](int64_t, const SqlRow& row, const dbutils::ColumnNames&,
                                        const utils::Error& rowErr) {
                                      if (rowErr) return false;
                                      rows.push_back(row);
                                      return true;
                                    });
  (void)n;
  dao->Close();
  if (qerr) return qerr;

  auto crontask = HookCopy(&Hooks::crontask);
  auto stop = HookCopy(&Hooks::stop);
  std::lock_guard reloadLock(report ? TheHooks().reportReload : TheHooks().instantReload);
  // Mark: whatever no row sets back to 1 is removed by the sweep.
  map.Range([](const std::string&, const WarningRecPtr& r) {
    r->loadflag = -1;
    return true;
  });
  for (const auto& row : rows) {
    const std::string fid = Text(row, 0);
    auto rec = report ? CheckGetWarningReportRec(fid) : CheckGetWarningRec(fid);
    // Edits a copy, since readers may hold the current snapshot, which must not change under them.
    auto f = std::make_shared<WarningFields>(*rec->Fields());
    const std::string channel = MsgTypeStr(Int(row, 4));
    if (report) f->key = ParseDecimal(fid, 0);
    f->devices = Text(row, 3);
    f->project = Text(row, 2);
    f->receiver = Text(row, 1);
    f->warningtype = Int(row, 5);
    f->name = Text(row, 6);
    if (report) {
      const std::string ftime = Text(row, 7);
      if (ftime.empty()) {
        rec->loadflag = -1;  // a new record too: swept below
        continue;
      }
      f->time = dealtime(ftime);
    }
    f->msgtype = channel;
    rec->SetFields(std::move(f));
    rec->loadflag = 1;
    // A new record's msgtype is empty, so it only subscribes. A category going from 2 to 3 leaves
    // "msgtype2" and joins "msgtype3"; an unchanged one keeps its subscription. The fields are
    // already set, so a first message finds them loaded.
    if (channel != rec->msgtype) {
      if (!rec->msgtype.empty()) center.UnsubscribeChannel(rec->msgtype, rec->SubscriberId());
      rec->msgtype = channel;
      center.SubscribeChannel(channel, rec->SubscriberId(), CallbackOf(rec, report));
    }
    // Runs for each loaded row, changed or not, with the reload lock held: a hook that reloaded
    // this registry would deadlock.
    if (report && crontask) crontask(rec);
  }
  // Collected first, so the map is not altered while it is ranged over. The pointers also keep
  // each record alive until it is unsubscribed, as its subscriber id is made from its address.
  std::vector<std::pair<std::string, WarningRecPtr>> swept;
  map.Range([&](const std::string& k, const WarningRecPtr& r) {
    if (r->loadflag == -1) swept.emplace_back(k, r);
    return true;
  });
  for (auto& [k, r] : swept) {
    utils::ConsoleTrace("取消订阅的是key:" + k);
    if (!r->msgtype.empty()) center.UnsubscribeChannel(r->msgtype, r->SubscriberId());
    if (report && stop) stop(r);
    map.Remove(k);
  }
  return {};
}

}  // namespace

WarningRecPtr NewWarningRec(const std::string& id) { return std::make_shared<WarningRec>(id); }

WarningRecPtr CheckGetWarningRec(const std::string& id) {
  return warningSubMap.LoadOrStoreFunc(id, [&] { return NewWarningRec(id); });
}
WarningRecPtr CheckGetWarningReportRec(const std::string& id) {
  return reportSubMap.LoadOrStoreFunc(id, [&] { return NewWarningRec(id); });
}

// Each item gets a trailing comma and the last is cut off. Empty items count as 0: "" gives
// "00:00:00" and "8," gives "08:00:00,00:00:00". Blanks are not trimmed, so " 12" is 0 too.
std::string dealtime(std::string_view s) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    std::string_view item = s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // The longest item, a sign and 18 digits plus ":00:00,", takes 26 characters and the
    // terminator.
    char buf[32];
    // Whole 64-bit hours: one beyond the day is the schedule's to refuse.
    std::snprintf(buf, sizeof buf, "%02lld:00:00,", static_cast<long long>(ParseDecimal(item, 0)));
    out += buf;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

std::string MsgTypeStr(int t) { return "msgtype" + std::to_string(t); }

utils::Error ReloadWarningSubscrible() { return Reload(false); }
utils::Error ReloadWarningReportSubscrible() { return Reload(true); }

void SetInstantRecvHook(WarningRecvHook h) {
  std::lock_guard lk(TheHooks().mu);
  TheHooks().instant = std::move(h);
}
void SetReportRecvHook(WarningRecvHook h) {
  std::lock_guard lk(TheHooks().mu);
  TheHooks().report = std::move(h);
}
void SetReportCronHooks(std::function<void(const WarningRecPtr&)> crontask,
                        std::function<void(const WarningRecPtr&)> stop) {
  std::lock_guard lk(TheHooks().mu);
  TheHooks().crontask = std::move(crontask);
  TheHooks().stop = std::move(stop);
}
// Read at the start of a reload, so a change applies from the next one.
void SetWarningDataSource(const std::string& id) {
  std::lock_guard lk(TheHooks().mu);
  TheHooks().source = id;
}

}  // namespace tollgate
