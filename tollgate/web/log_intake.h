// What the two log intakes ("/sys/log/add" of the stations,
// "/sys/log/ntripcaster" of the casters) can store: each line's values
// against the columns of the monthly tables they go to, checked before
// anything is queued, so that a post the database would refuse is refused
// at the route (its failure reply) and not dropped after a success.
//
// The month's table of a post is looked up before its lines are queued
// (LogTableFault): a missing one fails the post at the route too.
//
// Thread rule: none needed (no state of their own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace dbutils {
class DBConn;
}

namespace tollgate {

// The bounded columns of a monthly log table, in characters (a utf8
// table's: no character beyond three bytes), as the table's definition
// gives them; fglogdata and fsrc are text columns (kLogTextBytes bytes).
struct LogColumns {
  size_t name;   // fname: the station's or the caster's id
  size_t grade;  // fgrade: the line's "lvl"
};
// gnss_receiver_<month>_<shard>_log (its side tables are wider).
inline constexpr LogColumns kReceiverLogColumns{20, 30};
// gnss_stream_server_<month>_<shard>_log
inline constexpr LogColumns kCasterLogColumns{20, 10};
inline constexpr size_t kLogTextBytes = 65535;

// Why the id cannot be stored (none when it can).
std::optional<std::string> LogIdFault(std::string_view id, const LogColumns& cols);
// Why a line of those values cannot be stored: the first value too long
// or not storable in its column, or a time ("t", seconds since 1970) whose
// local date the datetime column cannot hold. None when it can.
std::optional<std::string> LogLineFault(const LogColumns& cols, int64_t t, std::string_view lvl, std::string_view src,
                                        std::string_view msg);

// Whether the month's table of a post can be seen on c (of "logs"): the
// made tables come from the start and the month job, so a missing one, or
// one that cannot be looked up, fails the post (the error's text for its
// failure reply, logged with the lines held back while it lasts). what
// names the table's kind in the texts.
utils::Error LogTableFault(dbutils::DBConn& c, const std::string& table, std::string_view what);

}  // namespace tollgate
