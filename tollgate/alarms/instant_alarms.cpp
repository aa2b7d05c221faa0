/*
 * Matches one alarm message against one instant subscription and sends the SMS when they fit. The
 * subscription's msgtype decides which message type OnRecv unpacks; Wanted then tests the same
 * field snapshot that goes on to SendMsgSMS. InitInstantAlarms sets the hook through which
 * messages arrive.
 */
#include "instant_alarms.h"

#include <memory>
#include <utility>
#include <vector>

#include "sms.h"

namespace tollgate {

namespace {

// Compares whole items: "A1" is not found in "A10,A2". Looking for "A2" in "A1,A2", the comma is
// at 2, start becomes 3 and the rest is the last item. An empty list counts as one empty item.
bool InList(std::string_view list, std::string_view text) {
  size_t start = 0;
  while (true) {
    size_t comma = list.find(',', start);
    if (list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start) == text)
      return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

// Whether a message concerns the subscription.
bool Wanted(const WarningFields& f, const DeviceMsg& m) {
  if (m.msgtype != f.msgtype) return false;
  if (f.warningtype != 4 || f.receiver.empty()) return false;
  if (!strproject(f.project, m.project)) return false;
  return f.devices.empty() || f.devices == "*" || strdevice(f.devices, m.deviceid);
}

}  // namespace

bool OnRecv(const WarningRecPtr& rec, const std::string&, const utils::Any& data) {
  const auto f = rec->Fields();
  if (f->msgtype == "msgtype1") {
    if (auto* m = std::any_cast<DeviceWarningMsgPtr>(&data); m && *m && Wanted(*f, **m)) SendMsgSMS(*f, **m);
  } else if (f->msgtype == "msgtype2") {
    if (auto* m = std::any_cast<DeviceFaultMsgPtr>(&data); m && *m && Wanted(*f, **m)) SendMsgSMS(*f, **m);
  }
  return true;
}

bool strproject(std::string_view list, std::string_view text) { return InList(list, text); }
bool strdevice(std::string_view list, std::string_view text) { return InList(list, text); }

void InitInstantAlarms() { SetInstantRecvHook(OnRecv); }

}  // namespace tollgate
