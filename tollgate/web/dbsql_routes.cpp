#include "proj.dbsql.comtroller.h"

#include <mutex>

#include "proj.dbcomm.http.comm.h"
#include "time_routines.h"

namespace tollgate {
namespace {

struct Last {
  std::mutex mu;
  LastWsMessage m;
};

Last& TheLast() {
  static auto* l = new Last;  // written by collector tasks until exit
  return *l;
}

}  // namespace

void SetLastWsMessage(const std::string& topic, const std::string& msg, const utils::Time& at) {
  std::string t = utils::DateTimeString2(at.Local());
  std::lock_guard lk(TheLast().mu);
  TheLast().m = LastWsMessage{topic, msg, std::move(t)};
}

LastWsMessage GetLastWsMessage() {
  std::lock_guard lk(TheLast().mu);
  return TheLast().m;
}

std::pair<int, utils::Error> OnHttpDBsql(const SysUserRec*, PrjHttpUtils::HttpRec& rec) {
  LastWsMessage last = GetLastWsMessage();
  rec.Resp.SetKeyValues(std::string("topic"), last.topic, std::string("msg"), last.msg, std::string("time"),
                        last.time);
  rec.ResponseAsJSON();
  return {0, utils::Error()};
}

void Registerdbsql() { ProjHandleFunc("/gnss/dbsql", OnHttpDBsql); }

}  // namespace tollgate
