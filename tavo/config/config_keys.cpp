/*
 * Walks a configuration tree depth first and collects the paths that no known setting covers, each
 * paired with the closest known path by edit distance. A path that is itself known is accepted
 * together with whatever lies below it. An object is entered only when some known path continues
 * beneath it; otherwise it is reported once, without its members.
 */
#include "config_keys.h"

#include <algorithm>
#include <cstddef>

namespace PrjConf {
namespace {

size_t EditDistance(std::string_view a, std::string_view b) {
  // One row serves the whole table: before round i, row[j] is the distance from the first i-1
  // bytes of a to the first j bytes of b.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) row[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    // Holds the previous round's row[j-1], which is already overwritten when row[j] needs it for a
    // match or substitution.
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); j++) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

std::string Nearest(std::string_view path, const std::vector<std::string_view>& known) {
  std::string_view best;
  size_t bestDist = static_cast<size_t>(-1);
  for (auto k : known) {
    const size_t d = EditDistance(path, k);
    // Strictly less, so the earlier path wins a tie; an empty list gives an empty name.
    if (d < bestDist) {
      bestDist = d;
      best = k;
    }
  }
  return std::string(best);
}

// A known setting lies under path.
bool HoldsKnown(const std::string& path, const std::vector<std::string_view>& known) {
  return std::any_of(known.begin(), known.end(), [&](std::string_view k) {
    // The dot keeps "http" from being held by "https.addr"; the size test keeps the index in
    // range.
    return k.size() > path.size() && k.starts_with(path) && k[path.size()] == '.';
  });
}

void Walk(const wrapper::SuperValue& obj, const std::string& prefix, const std::vector<std::string_view>& known,
          std::vector<UnknownSetting>& out) {
  obj.Range([&](std::string_view key, const wrapper::SuperValue& v) {
    const std::string path = prefix.empty() ? std::string(key) : prefix + "." + std::string(key);
    if (std::find(known.begin(), known.end(), path) != known.end()) return true;
    if (v.IsObject() && HoldsKnown(path, known)) {
      Walk(v, path, known, out);
    } else {
      out.push_back({path, Nearest(path, known)});
    }
    return true;
  });
}

}  // namespace

std::vector<UnknownSetting> UnknownSettings(const wrapper::SuperValue& conf, const std::vector<std::string_view>& known) {
  std::vector<UnknownSetting> out;
  if (conf.IsObject()) Walk(conf, "", known, out);
  return out;
}

}  // namespace PrjConf
