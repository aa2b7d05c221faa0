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

// Every setting the program reads.
const std::vector<std::string_view>& AppSettingKeys();

// Logs one warning for each member of conf that is not a setting, naming the
// nearest one; the number of warnings.
int WarnUnknownSettings(const wrapper::SuperValue& conf);

}  // namespace tollgate
