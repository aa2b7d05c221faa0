// Settings of the application configuration that a program does not read,
// so that a misspelt one is named at start-up instead of passing silently.
//
// Thread rule: a plain function over a tree no other thread writes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "supervalue.h"

namespace PrjConf {

struct UnknownSetting {
  std::string path;     // "http.adrr": members of objects joined with "."
  std::string nearest;  // the known setting nearest to it
};

// The members of conf (an object; members of nested objects by their path)
// that are neither a known setting nor an object holding known settings, in
// the file's order. known holds full paths ("http.addr", "ws-url"). The
// nearest is the known path fewest single-byte edits away (the first of
// those in the list).
std::vector<UnknownSetting> UnknownSettings(const wrapper::SuperValue& conf, const std::vector<std::string_view>& known);

}  // namespace PrjConf
