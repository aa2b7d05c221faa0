/*
 * Turns one configuration value into a usable number. NumericSetting first sorts out the type,
 * then tests the number against the rule from the lowest bound up, and logs one warning when a
 * test fails. WholeSetting takes the same path and casts the result. A bad value raises no error,
 * so the caller learns of it only from the log.
 */
#include "numeric_setting.h"

#include <cmath>
#include <string>

#include "configfile.h"
#include "logger.h"

namespace PrjConf {
namespace {

// A bound or a value as the warning shows it: whole numbers without a
// fraction or an exponent.
std::string NumberText(double d) {
  // The 1e18 limit keeps the cast inside int64_t, whose range ends near 9.2e18.
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e18) return std::to_string(static_cast<int64_t>(d));
  return utils::Sprint(d);
}

}  // namespace

double NumericSetting(const wrapper::SuperValue& conf, const NumericSettingRule& rule) {
  auto v = conf.ValueByPath(rule.path);
  if (!v) return rule.def;
  double d = 0;
  bool number = false;
  switch (v->Val()->Type()) {
    case jexsvalue::TypeInt:
      d = static_cast<double>(v->Int());
      number = true;
      break;
    case jexsvalue::TypeFloat:
    case jexsvalue::TypeDouble:
      d = v->Double();
      number = std::isfinite(d);
      break;
    default:
      break;
  }
  // The first test that matches decides, so least must be tried before floor: with least 1, floor
  // 10 and ceiling 100, a 0 gives the default, 5 gives 10 and 500 gives 100.
  const char* why = nullptr;
  double used = d;
  if (!number) {
    why = rule.whole ? "is not a whole number" : "is not a number";
    used = rule.def;
  } else if (rule.whole && d != std::floor(d)) {
    why = "is not a whole number";
    used = rule.def;
  } else if (d < rule.least) {
    why = "is below its least value";
    used = rule.def;
  } else if (d < rule.floor) {
    why = "is below its floor";
    used = rule.floor;
  } else if (d > rule.ceiling) {
    why = "is above its ceiling";
    used = rule.ceiling;
  }
  if (why != nullptr) {
    // An object or array by its shape: its values may be anything.
    const std::string given = v->IsObject() || v->IsArray()
                                  ? ShownShape(*v)
                                  : utils::LogText(MaskConnStringsInJSON(v->AsJSONBytes(true)), 64);
    utils::GlobalLogger()->WarnTypef(std::string(rule.logType), "setting \"%s\" %s (%s to %s): %s; %s used",
                                     std::string(rule.path), why, NumberText(rule.floor), NumberText(rule.ceiling),
                                     given, NumberText(used));
  }
  return used;
}

int64_t WholeSetting(const wrapper::SuperValue& conf, const NumericSettingRule& rule) {
  // Under a whole rule the cast has no fraction to cut, provided the default and the bounds are
  // whole as well.
  return static_cast<int64_t>(NumericSetting(conf, rule));
}

}  // namespace PrjConf
