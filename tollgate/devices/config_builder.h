// The station configuration builder: the configuration form (sys_conf
// fconfshow) turned into the module list the station runs (sys_conf fconf),
// the merge of module lists by module "id", and the filling of the
// per-station placeholders on delivery.
//
// Every text that fills a placeholder standing inside a JSON string is
// written JSON-escaped, so a quote or backslash in a form value cannot
// break the list; "$interval$" stands outside quotes and takes only a
// decimal number.
//
// Thread rule: the builders are pure functions. publicBaseURL is set by the
// start-up before any request runs and guarded by a mutex all the same.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "supervalue.h"

namespace PrjDBUtils {
class DAOHelper;
}
namespace dbutils {
class Writer;
}

namespace tollgate {

// This system's own address as stations reach it (scheme, host, port);
// "public-base-url" of the configuration replaces the default.
inline constexpr const char* kDefaultPublicBaseURL = "http://127.0.0.1:6109";
std::string publicBaseURL();
void SetPublicBaseURL(const std::string& url);

// Module builders; text arguments are raw form values.
std::string LocalLog(std::string_view file);
std::string NetLog(std::string_view address);
std::string Datastorage(std::string_view path);
// Empty when any of the three is empty. The interval must be a decimal
// number (IsDecimalNumber); the caller checks it.
std::string Veycollector(std::string_view address, std::string_view port, std::string_view interval);
std::string Datarate(int64_t eph, int64_t bd, int64_t glonass, int64_t gps, int64_t gal, int64_t rtk);
// The receiver command text of Datarate, each line followed by \\r\\n.
std::string ReceiverCommandText(int64_t eph, int64_t bd, int64_t glonass, int64_t gps, int64_t gal, int64_t rtk);
std::string Ntripsvr(std::string_view type, std::string_view address, std::string_view pass, std::string_view mp);
std::string Tcpclt(std::string_view address);
std::string Ntripclt(std::string_view type, std::string_view address, std::string_view user, std::string_view pass);
std::string Tcpsvr(std::string_view address);

// An optional '-', one or more ASCII digits, then optionally '.' and one or
// more digits ("30", "1.5", "-2"): a number as JSON writes it, without an
// exponent.
bool IsDecimalNumber(std::string_view s);

// The IO list of the form text (io_1..io_4 in text order, then the NONE
// form of each IO id not built, outer commas removed). item is the form's
// first item.
std::string BuildIOList(std::string_view formText, const wrapper::SuperValue& item);

// The module list text of a form text; an error when the form is not JSON
// or its interval is not a number.
std::pair<std::string, utils::Error> BuildModuleList(std::string_view formText);

// Appends to target every source module whose "id" no target module has
// (appended ones included). A target without items receives nothing. An
// error when either is not an array.
utils::Error MergeModuleList(const wrapper::SuperValue& target, const wrapper::SuperValue& source);

// Every "$topic$" by the station id and every "$mp$" by the mount point,
// both JSON-escaped.
std::string FillStationIds(std::string text, std::string_view stationId, std::string_view mp);

// Rebuilds and stores in sys_conf (through w, the Writer of the caller's
// transaction on dao's connection) the module list of the configuration
// with that caption, read from the form table: the rows changed, or the failure
// that keeps the list from being stored (the connection's, the form
// query's, whatever its class, or the store's). A form row missing, not JSON
// or building no list stores nothing and is no failure (0, none).
std::pair<int64_t, utils::Error> StoreModuleList(const std::string& caption, const std::string& table,
                                                 PrjDBUtils::DAOHelper& dao, dbutils::Writer& w);

// Replaces every occurrence of from in s, left to right; replaced text is
// not searched again.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to);

}  // namespace tollgate
