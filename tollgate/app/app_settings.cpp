/*
 * Vets a loaded application configuration before the program serves. The checks that can refuse it
 * hand back the first fault as an error, an empty error meaning none, while unknown members are
 * only logged and counted. For an address, one helper finds the fault and another prepares the
 * text shown with it. Certificate and key go through the same read and load steps as each other.
 * The data-source check asks the registry, so the registry must be filled before it runs.
 */
#include "app_settings.h"

#include <filesystem>
#include <cctype>
#include <string>

#include "config_keys.h"
#include "configfile.h"
#include "datasource.h"
#include "fileutil.h"
#include "logger.h"
#include "prjhttputils.h"
#include "token.h"

namespace tollgate {

// WarnUnknownSettings measures the configuration against this list, so a setting that is read
// somewhere but not listed here is reported as ignored.
const std::vector<std::string_view>& AppSettingKeys() {
  // Built at the first call and kept for the whole run, so the returned reference stays valid; the
  // views point at string literals, which never go away.
  static const std::vector<std::string_view> keys = {
      "http.addr",
      "http.body-limit",
      "http.ssl-certfile",
      "http.ssl-keyfile",
      "token-signing-key",
      "ws-url",
      "public-base-url",
      "sqltext-queue-size",
      "sqltext-queue-bytes",
      "stop-drain-seconds",
      "plug-url",
      "plug-accesstoken",
      "smsReportURL",
      "smsAlarmURL",
      "smsConnectTimeout",
      "smsTimeout",
      "mp-initial-pass",
      "mpinfo-register-per-minute",
      "ws-max-frame-size",
  };
  return keys;
}

// A missing and an empty "http.addr" look alike here, and both pass: only an address that was
// given is checked.
utils::Error CheckStartSettings(const wrapper::SuperValue& conf) {
  // Only the error half of the pair is used; the key itself goes no further.
  if (auto err = TokenSigningKeyOf(conf).second) return err;
  if (const std::string addr = conf.StringByPath("http.addr", ""); !addr.empty()) {
    if (auto err = PrjHttpUtils::CheckHttpAddr(addr)) return err;
  }
  return {};
}

namespace {

// An address that does not parse, shown without its secrets: the user-info
// and every query or fragment value masked; the rest, blanks included, as
// written (escaped).
std::string ShownBadAddress(const std::string& url) {
  std::string s = url;
  const size_t hash = s.find('#');
  // The fragment goes first, because a '?' after '#' belongs to it: "a#b?c=d" becomes "a#***" and
  // leaves no query to split.
  if (hash != std::string::npos) s = s.substr(0, hash + 1) + "***";
  const size_t q = s.find('?');
  std::string query;
  if (q != std::string::npos) {
    const std::string rest = s.substr(q + 1);
    s.resize(q + 1);
    size_t from = 0;
    // The bound is inclusive so that an empty last pair still gets its turn; from then becomes
    // size + 1 and ends the loop. "k=v&z" comes out as "k=***&z".
    while (from <= rest.size()) {
      size_t amp = rest.find('&', from);
      if (amp == std::string::npos) amp = rest.size();
      const std::string pair = rest.substr(from, amp - from);
      const size_t eq = pair.find('=');
      query += eq == std::string::npos ? pair : pair.substr(0, eq + 1) + "***";
      if (amp < rest.size()) query += '&';
      from = amp + 1;
    }
  }
  // The address may be malformed, so "//" can be missing; the search then starts at 0, and
  // "u:p@host" is shown as "***@host".
  size_t start = s.find("//");
  start = start == std::string::npos ? 0 : start + 2;
  const size_t slash = s.find('/', start);
  const size_t at = s.rfind('@', slash == std::string::npos ? std::string::npos : slash);
  if (at != std::string::npos && at >= start) s = s.substr(0, start) + "***" + s.substr(at);
  return utils::LogText(s + query, 256);
}

// What is wrong with an address of the given schemes; "" when nothing.
std::string AddressFault(const std::string& url, const std::vector<std::string_view>& schemes) {
  std::string names;
  for (auto sc : schemes) names += (names.empty() ? "" : " or ") + std::string(sc) + "://";
  for (unsigned char c : url) {
    if (c <= ' ' || c == 0x7f) return "it holds a blank or a control character";
  }
  const size_t sep = url.find("://");
  size_t nameEnd = 0;
  while (nameEnd < url.size() && (std::isalnum(static_cast<unsigned char>(url[nameEnd])) || url[nameEnd] == '+' ||
                                  url[nameEnd] == '-' || url[nameEnd] == '.')) {
    ++nameEnd;
  }
  // The run of scheme characters must end exactly at "://". For "http//host" it ends at 4, where
  // "//" follows, so the missing ':' is named; "localhost:8080" gets the general message.
  if (sep == std::string::npos || sep != nameEnd || nameEnd == 0) {
    if (nameEnd > 0 && url.compare(nameEnd, 2, "//") == 0) return "no ':' between the scheme and \"//\"";
    return "no scheme: it must begin with " + names;
  }
  std::string scheme = url.substr(0, sep);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool known = false;
  for (auto sc : schemes) known = known || scheme == sc;
  if (!known) return "scheme \"" + utils::LogText(scheme, 32) + "\" is not " + names;
  std::string authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  if (authority.empty() || authority[0] == ':') return "no host";
  return "";
}

}  // namespace

// Normalising works on the text alone, so the file need not exist: from /srv, "conf/../a.pem"
// gives "/srv/a.pem". If no absolute path can be made, the path is returned as given.
std::string ShownPath(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

utils::Error CheckStartAddressesAndFiles(const wrapper::SuperValue& conf) {
  struct Address {
    const char* name;
    std::vector<std::string_view> schemes;
  };
  const Address addresses[] = {
      {"ws-url", {"ws", "wss"}},         {"public-base-url", {"http", "https"}}, {"plug-url", {"http", "https"}},
      {"smsAlarmURL", {"http", "https"}}, {"smsReportURL", {"http", "https"}},
  };
  for (const auto& a : addresses) {
    const auto v = conf.ValueByName(a.name);
    if (!v) continue;
    const std::string url = v->String();
    if (url.empty()) continue;
    if (const std::string fault = AddressFault(url, a.schemes); !fault.empty()) {
      return utils::Errorf("setting \"%s\" is not an address the program can use: %s: %s", a.name,
                           ShownBadAddress(url), fault);
    }
  }
  // Each file read and loaded as the server will: one it cannot read (no
  // right, missing, not a regular file) or load would fail every restart.
  const std::string cert = conf.StringByPath("http.ssl-certfile", "");
  const std::string key = conf.StringByPath("http.ssl-keyfile", "");
  if (!cert.empty() && key.empty()) {
    return utils::Errorf("启动HTTPS服务失败:setting \"http.ssl-keyfile\" is missing: \"http.ssl-certfile\" %s needs its key",
                         utils::LogText(ShownPath(cert), 1024));
  }
  // A key without a certificate is not used (plain HTTP): not read.
  if (cert.empty()) return {};
  // The path members are references to cert and key above, which outlive the loop.
  const struct {
    const char* name;
    const std::string& path;
    bool key;
  } files[] = {{"http.ssl-certfile", cert, false}, {"http.ssl-keyfile", key, true}};
  for (const auto& f : files) {
    const std::string shown = ShownPath(f.path);
    auto [pem, err] = utils::ReadRegularFile(shown, utils::kConfigFileMaxBytes);
    // Only a file that was read is checked as PEM, so a read error is kept and reported as it is.
    if (!err) err = PrjHttpUtils::CheckTlsPem(pem, f.key, shown);
    if (err) return utils::Errorf("启动HTTPS服务失败:setting \"%s\": %s", f.name, utils::LogText(err.Text(), 1024));
  }
  return {};
}

// Both names are tried before returning, so one message lists everything missing; file serves the
// message only and is not opened here.
utils::Error CheckNeededDataSources(const std::string& file) {
  std::string missing;
  for (const char* id : {"main", "logs"}) {
    if (PrjConf::GetDataSource(id)) continue;
    missing += std::string(missing.empty() ? "" : ", ") + "\"" + id + "\"";
  }
  if (missing.empty()) return {};
  return utils::Errorf("no data source %s in %s: the program needs \"main\" and \"logs\"", missing,
                       utils::LogText(ShownPath(file), 1024));
}

int WarnUnknownSettings(const wrapper::SuperValue& conf) {
  const auto unknown = PrjConf::UnknownSettings(conf, AppSettingKeys());
  auto log = utils::GlobalLogger();
  for (const auto& u : unknown) {
    // The member's name is text from the file, so it is masked before it is made into log text.
    log->WarnTypef("app", "unknown setting \"%s\" in the application configuration is ignored; nearest known: \"%s\"",
                   utils::LogText(PrjConf::MaskConnString(u.path), 64), u.nearest);
  }
  return static_cast<int>(unknown.size());
}

}  // namespace tollgate
