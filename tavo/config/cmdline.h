// The process-wide command line: string options registered by name before
// it is parsed, then read by name. Options are given as "-name value",
// "-name=value" or with two dashes; parsing stops at "--" or the first
// argument that is not an option. "-h" and "-help" (either dash form), when
// not registered, ask for the usage: Parse returns kHelpRequested; likewise
// "-version" asks for the version: kVersionRequested.
//
// Thread rule: registration and parsing happen on the starting thread
// before other tasks start; reads may come from any thread afterwards. A
// mutex guards it all the same.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace PrjConf {

class FlagSet {
 public:
  // Registers a string option; registering a name twice is a Panic.
  void String(std::string_view name, std::string_view def, std::string_view usage);
  // An unknown option or a missing value: "flag provided but not defined:
  // -name" or "flag needs an argument: -name". Arguments without the
  // program name.
  utils::Error Parse(const std::vector<std::string>& args);
  static constexpr std::string_view kHelpRequested = "flag: help requested";
  static bool IsHelp(const utils::Error& err) { return err && err.Text() == kHelpRequested; }
  static constexpr std::string_view kVersionRequested = "flag: version requested";
  static bool IsVersion(const utils::Error& err) { return err && err.Text() == kVersionRequested; }
  // One "  -name string" line per option in name order, each followed by
  // "    \t<usage>" when it has one.
  std::string Defaults() const;
  // The value (the default until given); none for an unregistered name.
  std::optional<std::string> Lookup(std::string_view name) const;
  bool IsRegistered(std::string_view name) const { return Lookup(name).has_value(); }
  // Arguments left after the options.
  std::vector<std::string> Args() const;

 private:
  struct Flag {
    std::string value;
    std::string usage;
  };
  mutable std::mutex mu_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> rest_;
};

FlagSet& CommandLine();

}  // namespace PrjConf
