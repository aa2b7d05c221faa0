/*
 * Keeps parsed JSON definitions in one process-wide map, looked up by id. Registration parses the
 * text, settles the value and only then stores it; lookup asks the map with an empty handle as the
 * default. Since unparsable text is never stored, an empty handle coming back means the id is
 * absent.
 */
#include "dbcomm_service.h"

#include "logger.h"
#include "syncmap_group.h"

namespace tollgate {
namespace {

// Settled definitions; never an empty handle.
utils::GSyncMapGroup<wrapper::SuperValue, std::string>& qryResMap() {
  static utils::GSyncMapGroup<wrapper::SuperValue, std::string> m;
  return m;
}

}  // namespace

const char* const kBasicGoodsRes = R"({
  "$sel": {
    "fields": "*",
    "sql": "select $fields$ from $table$",
    "args": {"$id$": "id='$id$'"},
    "jsonfields": "",
    "table": "*",
    "sqlwhile": "select $fields$ from $table$ where time between '$sta_time$' and '$end_time$'",
    "fieldwhile": "time,rovere,rovern,roveru"
  },
  "$update": {
    "table": "site_info",
    "keyfields": "id",
    "#ignoreupdatefields": "fcreatetime"
  }
})";

void RegisterDBResStr(const std::string& id, const std::string& text) {
  auto [v, err] = wrapper::NewSVFromBuf(text);
  if (err || !v) {
    utils::GlobalLogger()->WarnTypef("STATE", "注册qry[%s]异常:%s, data:%s", utils::LogText(id),
                                     utils::LogText(err ? err.Text() : std::string("no value")), utils::LogText(text));
    // Without this removal an earlier definition would stay in use after its replacement failed to
    // parse.
    qryResMap().Remove(id);
    return;
  }
  // Settled before Set, because another thread can fetch the value once it is in the map.
  v->Settle();
  qryResMap().Set(id, std::move(*v));
}

std::optional<wrapper::SuperValue> GetDBRes(const std::string& id) {
  wrapper::SuperValue v = qryResMap().Get(id, wrapper::SuperValue());
  if (v.IsEmptyHandle()) return std::nullopt;
  return v;
}

}  // namespace tollgate
