// The numeric settings of the application configuration, all read one way.
// A setting's rule gives its default and the range it is used in; the value
// used is:
//   - absent: the default, without a word;
//   - not a number (a text, even "30"; true; null; an object), not finite,
//     a fraction where only whole numbers are taken, or below `least`: the
//     default;
//   - from `least` up to below `floor`: the floor;
//   - above `ceiling`: the ceiling;
//   - otherwise the value as given.
// Every value not used as given is warned about once, at its reading, with
// the value used; the value given is shown masked (MaskConnStringsInJSON),
// escaped and cut, never raw; an object by its member names only, an array
// as "[…]" (ShownShape).
//
// Thread rule: free functions, any thread; the tree is only read.
#pragma once

#include <cstdint>
#include <string_view>

#include "supervalue.h"

namespace PrjConf {

struct NumericSettingRule {
  std::string_view path;  // "ws-max-frame-size", "http.body-limit"
  double def;
  double least;    // smaller values are no value of the setting
  double floor;    // smaller values (from least) are raised to it
  double ceiling;  // larger values are lowered to it
  bool whole = true;  // only whole numbers are taken
  std::string_view logType = "app";
};

// The value to use under rule (see above).
double NumericSetting(const wrapper::SuperValue& conf, const NumericSettingRule& rule);
// The same for a rule of whole numbers whose bounds fit int64.
int64_t WholeSetting(const wrapper::SuperValue& conf, const NumericSettingRule& rule);

}  // namespace PrjConf
