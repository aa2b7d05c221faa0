/*
 * Keeps one mutex-guarded table of string options: registration fills it with defaults, parsing
 * overwrites values in place, and lookups hand out copies. Options must be registered before Parse
 * runs, because it looks each name up and stops with an error at one it does not find. Values set
 * before such an error stay set.
 */
#include "cmdline.h"

namespace PrjConf {

void FlagSet::String(std::string_view name, std::string_view def, std::string_view usage) {
  std::lock_guard lk(mu_);
  if (flags_.count(name)) throw utils::Panic::Format("flag redefined: %s", name);
  flags_.emplace(std::string(name), Flag{std::string(def), std::string(usage)});
}

utils::Error FlagSet::Parse(const std::vector<std::string>& args) {
  std::lock_guard lk(mu_);
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-" ends the options and stays among the remaining arguments, while "--" is dropped.
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    std::string_view name = a, value;
    bool hasValue = false;
    // Only the first '=' splits: "-a=b=c" sets a to "b=c", and "-a=" sets an empty value without
    // taking the next argument.
    if (size_t eq = a.find('='); eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end() && (name == "h" || name == "help")) return utils::NewError(std::string(kHelpRequested));
    if (it == flags_.end() && name == "version") return utils::NewError(std::string(kVersionRequested));
    if (it == flags_.end()) return utils::Errorf("flag provided but not defined: -%s", name);
    if (!hasValue) {
      if (i + 1 >= args.size()) return utils::Errorf("flag needs an argument: -%s", name);
      // The next argument is taken whatever it looks like, so "-a -b" sets a to "-b".
      value = args[++i];
    }
    it->second.value = std::string(value);
  }
  // Here i is the first unconsumed argument: for "-a 1 -- x" it is 3, leaving "x".
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::optional<std::string> FlagSet::Lookup(std::string_view name) const {
  std::lock_guard lk(mu_);
  auto it = flags_.find(name);
  if (it == flags_.end()) return std::nullopt;
  return it->second.value;
}

std::string FlagSet::Defaults() const {
  std::lock_guard lk(mu_);
  std::string out;
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name + " string\n";
    if (!flag.usage.empty()) out += "    \t" + flag.usage + "\n";
  }
  return out;
}

std::vector<std::string> FlagSet::Args() const {
  std::lock_guard lk(mu_);
  return rest_;
}

FlagSet& CommandLine() {
  static auto* set = new FlagSet;  // never destroyed: read by detached tasks
  return *set;
}

}  // namespace PrjConf
