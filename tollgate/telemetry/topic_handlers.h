// The handlers of the remaining collector topics: the data speed of the
// "gnss-data" plug-in ("/cmd/status"), the casters' status
// ("/vey-gnss/caster/status"), the modem replies for IMEI, ICCID and
// operator ("/cmd/imei/status", "/cmd/ccid/status", "/cmd/cops/status")
// and the receiver board's version ("/logversion/status"). Each turns one
// message into at most two rows; a message that fails its handler's
// condition writes and logs nothing.
//
// The modem replies and the version go into gnss_status as one statement
// that inserts the row or, when its fid exists, writes the given columns
// over it, so a station without a row gets one.
//
// Thread rule: each handler runs on its own topic's lane, one message at a
// time; station records are read under their locks. The env's rule is that
// of proj.mpstatushandler.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mp_status_handler.h"
#include "supervalue.h"

namespace tollgate {

void veycollector2(const wrapper::SuperValue& msg);
void veycollector2(const TelemetryEnv& env, const wrapper::SuperValue& msg);
void ntripcasterstatus(const wrapper::SuperValue& msg);
void ntripcasterstatus(const TelemetryEnv& env, const wrapper::SuperValue& msg);
void deviceimeimessage(const wrapper::SuperValue& msg);
void deviceimeimessage(const TelemetryEnv& env, const wrapper::SuperValue& msg);
void deviceccidmessage(const wrapper::SuperValue& msg);
void deviceccidmessage(const TelemetryEnv& env, const wrapper::SuperValue& msg);
void devicecopsmessage(const wrapper::SuperValue& msg);
void devicecopsmessage(const TelemetryEnv& env, const wrapper::SuperValue& msg);
void logversion(const wrapper::SuperValue& msg);
void logversion(const TelemetryEnv& env, const wrapper::SuperValue& msg);

// What the handlers take from a text.
// The leftmost run of the digits 0-9; "" when there is none.
std::string FirstDigitRun(std::string_view text);
// The characters after "UB4B0," in the first match of
// "UB4B0,[0-9a-zA-Z.]+"; nullopt without a match.
std::optional<std::string> BoardVersion(std::string_view data);

}  // namespace tollgate
