// Time values of the server as the pool hands them out: the date and time
// columns of a text result (read from their text) and of a bound result.
// Used inside db_conn only.
//
// Thread rule: none needed (pure functions).
#pragma once

#include <mysql.h>

#include <string_view>

#include "resultrows.h"

namespace dbutils {

bool IsTimeType(int t);
// "YYYY-MM-DD[ hh:mm:ss[.ffffff]]" in loc; a zero date gives the zero time,
// text of another shape stays bytes.
DbValue TextToTime(std::string_view s, const utils::Location& loc);
// A bound time column: a time (parseTime and a date or time-stamp column)
// or its text.
DbValue MysqlTimeValue(const MYSQL_TIME& t, int type, bool parseTime, const utils::Location& loc);

}  // namespace dbutils
