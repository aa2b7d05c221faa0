/*
 * Turns messages of several collector topics into database rows: a handler checks its message,
 * picks values out of the text, fills a RecUpdateUpbuilder and hands the work to the callbacks in
 * TelemetryEnv. The modem replies share ReadModemReply for their fields and PushStatus for the
 * write, which queues finished SQL text. Speed, caster and version rows go through pushMainExec
 * instead, under a key of table name and id. The overloads without an environment run the same
 * code with DefaultTelemetryEnv.
 */
#include "topic_handlers.h"

#include <cstdint>
#include <memory>
#include <utility>

#include "logger.h"
#include "registry.h"
#include "status_handler.h"
#include "table_names.h"
#include "timeutil.h"

namespace tollgate {
namespace {

// Go-style layout: the digits stand for year, month, day, hour, minute and second, so they are
// format codes and not a date.
constexpr const char* kTimeLayout = "2006-01-02 15:04:05";

std::string RecvTime(const TelemetryEnv& env) { return utils::Now(*env.clock).Format(kTimeLayout); }

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsVersionChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.';
}

// A modem reply: id, grab-text, grab-t.
struct ModemReply {
  std::string id;
  std::string text;
  std::string t;
  std::shared_ptr<GnssDevice> dev;
};

ModemReply ReadModemReply(const TelemetryEnv& env, const wrapper::SuperValue& msg) {
  ModemReply r{msg.StringByName("id", ""), msg.StringByName("grab-text", ""), msg.StringByName("grab-t", ""), nullptr};
  // The record first, so a reply of an unknown station starts its load.
  r.dev = env.registries->CheckGetDevice(r.id);
  return r;
}

// The SQL text is empty when the row holds no fid, and such a row is dropped; so is any row when
// the environment has no pushMain.
void PushStatus(const TelemetryEnv& env, dbutils::RecUpdateUpbuilder& row) {
  std::string sql = BuildGnssStatusUpsert(row);
  if (env.pushMain && !sql.empty()) env.pushMain(std::move(sql));
}

}  // namespace

// b stops at the first digit and e at the first non-digit after it: "GSN 8612 OK 34" gives "8612".
// Without a digit both reach the end and the result is empty.
std::string FirstDigitRun(std::string_view text) {
  size_t b = 0;
  while (b < text.size() && !IsDigit(text[b])) ++b;
  size_t e = b;
  while (e < text.size() && IsDigit(text[e])) ++e;
  return std::string(text.substr(b, e - b));
}

std::optional<std::string> BoardVersion(std::string_view data) {
  constexpr std::string_view kHead = "UB4B0,";
  for (size_t at = data.find(kHead); at != std::string_view::npos; at = data.find(kHead, at + 1)) {
    size_t b = at + kHead.size();
    size_t e = b;
    while (e < data.size() && IsVersionChar(data[e])) ++e;
    // An empty run is no match, so the search moves on: "UB4B0,;UB4B0,1.2R;" fails at the first
    // head and yields "1.2R" at the second.
    if (e > b) return std::string(data.substr(b, e - b));
  }
  return std::nullopt;
}

void veycollector2(const wrapper::SuperValue& msg) { veycollector2(DefaultTelemetryEnv(), msg); }

void veycollector2(const TelemetryEnv& env, const wrapper::SuperValue& msg) {
  if (msg.StringByName("plugid", "") != "gnss-data") return;
  const std::string id = msg.StringByName("uuid", "");
  dbutils::RecUpdateUpbuilder row;
  row.SetValues("fid", id, "ftime", RecvTime(env), "fspeed", msg.Float32ByName("recv-speed", 0));
  // The same row serves twice: as an insert text for the log queue and as an upsert into
  // gnss_speed keyed by fid.
  if (env.pushLog) env.pushLog(row.BuildInsert(DeviceHash(id)));
  if (env.pushMainExec) env.pushMainExec("gnss_speed|" + id, UpsertCallback(row, "fid", "gnss_speed"));
}

void ntripcasterstatus(const wrapper::SuperValue& msg) { ntripcasterstatus(DefaultTelemetryEnv(), msg); }

void ntripcasterstatus(const TelemetryEnv& env, const wrapper::SuperValue& msg) {
  const std::string id = msg.StringByName("uuid", "");
  // Called for its effect on the registry; the result is not used and the row is written either
  // way.
  env.registries->CheckCasterRec(id);
  dbutils::RecUpdateUpbuilder row;
  row.SetValues("fuuid", id, "fntripclt", msg.IntByName("ntripclt_n", 0), "fntripsvr", msg.IntByName("ntripsvr_n", 0),
                "fplugid", msg.StringByName("plugid", ""), "frunsecs", msg.Float64ByName("runsecs", 0), "ftime",
                RecvTime(env));
  if (env.pushMainExec) env.pushMainExec("gnss_caster_status|" + id, UpsertCallback(row, "fuuid", "gnss_caster_status"));
}

void deviceimeimessage(const wrapper::SuperValue& msg) { deviceimeimessage(DefaultTelemetryEnv(), msg); }

void deviceimeimessage(const TelemetryEnv& env, const wrapper::SuperValue& msg) {
  const ModemReply r = ReadModemReply(env, msg);
  if (!Contains(r.text, "AT+GSN")) return;
  const std::string digits = FirstDigitRun(r.text);
  // "AT+GSN" holds no digit, so an echo of the command before the answer does not disturb the
  // first run. Lengths 10 to 19 pass; 20, where the ICCID handler starts, is refused.
  if (digits.size() < 10 || digits.size() > 19) return;
  dbutils::RecUpdateUpbuilder row;
  row.SetValues("fid", r.id, "fimei", digits, "fimei_t", r.t);
  PushStatus(env, row);
}

void deviceccidmessage(const wrapper::SuperValue& msg) { deviceccidmessage(DefaultTelemetryEnv(), msg); }

void deviceccidmessage(const TelemetryEnv& env, const wrapper::SuperValue& msg) {
  const ModemReply r = ReadModemReply(env, msg);
  if (!Contains(r.text, "AT+ICCID")) return;
  std::string digits = FirstDigitRun(r.text);
  if (digits.size() < 20) return;
  bool ct = false;
  {
    // cops is compared under the station's lock, which ends with this block, so the SQL is built
    // and queued without holding it.
    auto lk = r.dev->Lock();
    ct = r.dev->cops == "CHN-CT";
  }
  // The last digit is replaced, not followed by the letter: a run ending in 0123 is stored ending
  // in 012B, its length unchanged.
  if (ct) digits.back() = 'B';
  dbutils::RecUpdateUpbuilder row;
  row.SetValues("fid", r.id, "fccid", digits, "fccid_t", r.t);
  PushStatus(env, row);
}

void devicecopsmessage(const wrapper::SuperValue& msg) { devicecopsmessage(DefaultTelemetryEnv(), msg); }

void devicecopsmessage(const TelemetryEnv& env, const wrapper::SuperValue& msg) {
  const ModemReply r = ReadModemReply(env, msg);
  if (!Contains(r.text, "AT+COPS")) return;
  std::string cops;
  // A text naming both operators counts as CHN-CT, which is tested first. The name goes into the
  // row only; the station record's cops is not set here.
  if (Contains(r.text, "CHN-CT")) {
    cops = "CHN-CT";
  } else if (Contains(r.text, "CHINA MOBILE")) {
    cops = "CHINA MOBILE";
  } else {
    return;
  }
  dbutils::RecUpdateUpbuilder row;
  row.SetValues("fid", r.id, "fcops", cops, "fcops_t", r.t);
  PushStatus(env, row);
}

void logversion(const wrapper::SuperValue& msg) { logversion(DefaultTelemetryEnv(), msg); }

void logversion(const TelemetryEnv& env, const wrapper::SuperValue& msg) {
  const std::string id = msg.StringByName("uuid", "");
  auto ver = BoardVersion(msg.StringByName("data", ""));
  if (!ver) return;
  dbutils::RecUpdateUpbuilder row;
  row.SetValues("fid", id, "flogversion", *ver);
  // Status reports write the same row from another lane: one statement,
  // not a look-up and a write.
  std::string sql = BuildGnssStatusUpsert(row);
  if (!env.pushMainExec) return;
  // The callback owns its SQL text, so it does not depend on this handler's locals when it runs.
  env.pushMainExec("gnss_status|" + id, [sql = std::move(sql)](dbutils::Writer& c) {
    auto [res, err] = c.Exec(sql);
    (void)res;
    if (err) LogExecFailure("gnss_status", sql, err);
  });
}

}  // namespace tollgate
