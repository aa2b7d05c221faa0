// The settings of app.config.json that the program reads, in one list, and
// the start-up check that names every other member (a misspelt setting
// would otherwise be ignored without a word).
//
// To add a setting: add its path to kAppSettings in app_settings.cpp (a
// member of an object by its path, e.g. "http.addr").
//
// Thread rule: the list is constant; the check runs on the starting thread.
#pragma once

#include <string_view>
#include <vector>

#include "error.h"
#include "supervalue.h"

namespace tollgate {

// The settings the start-up refuses (status 1): a "token-signing-key" that
// is not a string, an "http.addr" without a port of 1 to 65535. The error
// names the setting, never a key.
utils::Error CheckStartSettings(const wrapper::SuperValue& conf);

// The address settings ("ws-url", "public-base-url", "plug-url",
// "smsAlarmURL", "smsReportURL") and the certificate files
// ("http.ssl-certfile", "http.ssl-keyfile"), refused at start-up (status 1)
// when an address is not "scheme://host…" of its schemes or holds a blank,
// or a file cannot be read as the program's user (no right, missing, not a
// regular file of at most 4 MiB) or loaded as the server loads it, or a
// certificate has no key. The error names the setting and what is wrong
// (a file's, "启动HTTPS服务失败:setting …", as the server's own failure
// begins); an address is shown with its user-info and query values masked,
// a path made absolute. An empty or missing setting is left to its default.
utils::Error CheckStartAddressesAndFiles(const wrapper::SuperValue& conf);

// The data sources the program uses ("main", "logs"): an error naming those
// the registry lacks, and the file (as given) that should hold them.
utils::Error CheckNeededDataSources(const std::string& file);

// A path as a message shows it: absolute (from the working directory) and
// normalised.
std::string ShownPath(const std::string& path);

// Every setting the program reads.
const std::vector<std::string_view>& AppSettingKeys();

// Logs one warning for each member of conf that is not a setting, naming the
// nearest one; the number of warnings.
int WarnUnknownSettings(const wrapper::SuperValue& conf);

}  // namespace tollgate
