// The service manager's readiness protocol (systemd Type=notify): one
// datagram with a state text such as "READY=1" or "STOPPING=1" to the unix
// socket named by $NOTIFY_SOCKET, an abstract one when the name begins with
// '@'. Without the variable nothing is sent.
//
// Thread rule: any thread; nothing is kept between calls.
#pragma once

#include <string_view>

namespace tollgate {

// True when the datagram went out; false without $NOTIFY_SOCKET or when it
// could not be sent (never waits, never ends the process).
bool NotifyServiceManager(std::string_view state);

}  // namespace tollgate
