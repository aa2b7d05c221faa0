// The resource definitions of "/api/web/dbcomm/qry" and
// "/api/web/dbcomm/update" (qryResMap), separate from the generic database
// API's own map. A definition is a JSON object with "$sel" (sql, fields,
// table, countsql, args, jsonfields) and "$update" (table, keyfields,
// ignoreupdatefields); names and texts in it come from code, never from a
// request.
//
// Thread rule: register during start-up; GetDBRes may run on any thread at
// any time (the map has its own lock, a definition is not changed once
// stored).
#pragma once

#include <optional>
#include <string>

#include "supervalue.h"

namespace tollgate {

// Parses text and stores it under id, replacing an earlier one. A text that
// does not parse is logged ("STATE" warning) and the id becomes absent.
void RegisterDBResStr(const std::string& id, const std::string& text);

// The definition of id, or none.
std::optional<wrapper::SuperValue> GetDBRes(const std::string& id);

// The built-in definition "basic.goods" as registered at start-up.
extern const char* const kBasicGoodsRes;

}  // namespace tollgate
