/*
 * Takes a connection string apart into a ConnConfig. ParseConnString finds the database's slash
 * with DatabaseSlash, reads credentials and address from the text before it, and options from the
 * first '?' after it. ConnWithoutDatabase and ConnCredentialsLackColon cut at the same slash, so
 * they agree with the parser on where the parts lie. The userWithoutColon flag set while parsing
 * tells MaskRefusedLogin later whether a refused login's user name must be hidden.
 */
#include "connstring.h"

#include <charconv>
#include <cstdint>

namespace dbutils {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX and "+" as in a URL query; false on a broken escape.
bool QueryUnescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both hex digits must lie within the input: "%4" is refused, while "%41" has i + 2 = 2
      // below its size 3 and gives "A".
      if (i + 2 >= in.size()) return false;
      int hi = HexDigit(in[i + 1]), lo = HexDigit(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

bool ParseBool(std::string_view v, bool& out) {
  if (v == "1" || v == "true" || v == "TRUE" || v == "True") return out = true, true;
  if (v == "0" || v == "false" || v == "FALSE" || v == "False") return out = false, true;
  return false;
}

bool ParseSeconds(std::string_view v, unsigned& out) {
  auto [d, err] = utils::Duration::Parse(v);
  if (err || d.Nanoseconds() < 0) return false;
  // Rounded up, so that a fraction of a second does not become 0, which means no timeout was
  // given: "1500ms" is (1500000000 + 999999999) / 1000000000 = 2.
  int64_t s = (d.Nanoseconds() + 999999999) / 1000000000;
  // The bound of 365 days also keeps the cast to unsigned within range.
  if (s > 86400 * 365) return false;
  out = static_cast<unsigned>(s);
  return true;
}

utils::Error Bad(std::string_view what) {
  return utils::Errorf("invalid connection string: %s", what);
}

utils::Error ParseAddress(std::string_view net, std::string_view addr, ConnConfig& c) {
  if (net.empty() || net == "tcp") {
    c.unixSocket = false;
    if (addr.empty()) return {};
    std::string_view host = addr, port;
    if (addr.front() == '[') {
      // The brackets keep the address's own colons apart from the port's: "[::1]:3307" has close =
      // 4, host "::1" and rest ":3307".
      size_t close = addr.find(']');
      if (close == std::string_view::npos) return Bad("unterminated IPv6 address");
      host = addr.substr(1, close - 1);
      std::string_view rest = addr.substr(close + 1);
      if (!rest.empty()) {
        if (rest.front() != ':') return Bad("malformed address");
        port = rest.substr(1);
      }
    } else if (size_t colon = addr.rfind(':'); colon != std::string_view::npos) {
      host = addr.substr(0, colon);
      port = addr.substr(colon + 1);
    }
    if (!host.empty()) c.host = std::string(host);
    if (!port.empty()) {
      unsigned p = 0;
      auto r = std::from_chars(port.data(), port.data() + port.size(), p);
      // from_chars stops at the first character that is no digit, so the end it reached is checked
      // too: "33x" yields 33 but is refused.
      if (r.ec != std::errc() || r.ptr != port.data() + port.size() || p == 0 || p > 65535) {
        return Bad("malformed port");
      }
      c.port = p;
    }
    return {};
  }
  if (net == "unix") {
    if (addr.empty()) return Bad("missing socket path");
    c.unixSocket = true;
    c.socket = std::string(addr);
    return {};
  }
  return Bad("unknown network type");
}

utils::Error ParseOption(std::string_view key, std::string_view raw, ConnConfig& c) {
  std::string v;
  if (!QueryUnescape(raw, v)) return Bad("malformed option value");
  if (key == "charset") {
    // A list means "the first the server knows"; every entry must be a
    // UTF-8 charset, because the session always runs as utf8mb4.
    size_t start = 0;
    // start may equal the size, so that an empty value, or the empty entry after a trailing comma,
    // is still looked at and refused: "utf8," comes round again with start = 5.
    while (start <= v.size()) {
      size_t comma = v.find(',', start);
      std::string_view cs = std::string_view(v).substr(start, comma == std::string::npos ? std::string::npos
                                                                                        : comma - start);
      if (cs != "utf8mb4" && cs != "utf8" && cs != "utf8mb3") return Bad("unsupported charset (utf8mb4 only)");
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else if (key == "parseTime") {
    if (!ParseBool(v, c.parseTime)) return Bad("malformed parseTime");
  } else if (key == "loc") {
    if (v == "UTC" || v.empty()) c.loc = utils::Location::UTC();
    else if (v == "Local") c.loc = utils::Location::Local();
    else return Bad("unsupported loc (UTC or Local)");
  } else if (key == "timeout") {
    if (!ParseSeconds(v, c.connectTimeoutSec)) return Bad("malformed timeout");
  } else if (key == "readTimeout") {
    if (!ParseSeconds(v, c.readTimeoutSec)) return Bad("malformed readTimeout");
  } else if (key == "writeTimeout") {
    if (!ParseSeconds(v, c.writeTimeoutSec)) return Bad("malformed writeTimeout");
  }
  return {};
}

// The credentials: the text before the last '@' of the part before the
// database's '/' (passwords and socket paths may hold "/" and '@'); npos
// for none.
size_t CredentialsEnd(std::string_view text) {
  size_t slash = DatabaseSlash(text);
  return text.substr(0, slash).rfind('@');
}

}  // namespace

size_t DatabaseSlash(std::string_view text) {
  constexpr auto npos = std::string_view::npos;
  // Goes from the last slash leftwards. In "u:p/w@tcp(h)/db?x=a/b" the last slash has a '?'
  // between it and the ')' and is passed over; the next one follows the ')' and is returned. The
  // scan must stop at p == 0, because p - 1 would wrap round to npos and start again from the end.
  for (size_t p = text.rfind('/'); p != npos; p = p == 0 ? npos : text.rfind('/', p - 1)) {
    const std::string_view head = text.substr(0, p);
    const size_t close = head.rfind(')');
    // Searched only from the last ')' on, so a '?' in a password before a bracketed address does
    // not rule the slash out.
    if (head.substr(close == npos ? 0 : close).find('?') != npos) continue;  // within the options
    if (head.ends_with(')')) return p;
    const size_t at = head.rfind('@');
    const std::string_view where = at == npos ? head : head.substr(at + 1);
    if (where.empty() || where == "tcp" || where == "unix") return p;
  }
  return text.rfind('/');
}

std::string ConnWithoutDatabase(std::string_view text) {
  const size_t slash = DatabaseSlash(text);
  if (slash == std::string_view::npos) return std::string(text);
  const size_t query = text.find('?', slash);
  // The slash itself stays, since ParseConnString refuses a string without one:
  // "u:p@tcp(h)/db?loc=UTC" becomes "u:p@tcp(h)/?loc=UTC".
  return std::string(text.substr(0, slash + 1)) +
         std::string(query == std::string_view::npos ? std::string_view() : text.substr(query));
}

bool ConnCredentialsLackColon(std::string_view text) {
  size_t at = CredentialsEnd(text);
  if (at == std::string_view::npos) return false;
  std::string_view cred = text.substr(0, at);
  // For "kit@PW@tcp(h)/db" the last '@' is at 6, so cred is "kit@PW": an '@' but no ':', hence
  // true.
  return cred.find(':') == std::string_view::npos && cred.find('@') != std::string_view::npos;
}

utils::Error MaskRefusedLogin(const ConnConfig& cfg, utils::Error err) {
  if (!err || !cfg.userWithoutColon) return err;
  const std::string_view text = err.Text();
  constexpr std::string_view kHead = "Error 1045 (";
  const size_t msgAt = text.find("): ");
  if (!text.starts_with(kHead) || msgAt == std::string_view::npos) return err;
  std::string out(text.substr(0, msgAt + 3));
  const std::string_view msg = text.substr(msgAt + 3);
  const std::string quoted = "Access denied for user '" + cfg.user + "'@";
  out += "Access denied for user '***'";
  // The - 1 keeps the '@' that ends quoted, so the host part follows the masked name. When the
  // message does not begin with the expected name, its rest is dropped, because it could show the
  // name in another form.
  if (msg.starts_with(quoted)) out.append(msg.substr(quoted.size() - 1));
  out += kNoColonNote;
  return utils::NewError(std::move(out));
}

std::pair<ConnConfig, utils::Error> ParseConnString(std::string_view text) {
  ConnConfig c;
  // Passwords and socket paths may hold "/", options' values too.
  size_t slash = DatabaseSlash(text);
  // Searched from the slash on, so a '?' in the password is not taken for the start of the
  // options.
  size_t query = text.find('?', slash == std::string_view::npos ? 0 : slash);
  if (slash == std::string_view::npos) return {c, Bad("missing the slash before the database name")};
  std::string_view head = text.substr(0, slash);
  std::string_view db = text.substr(slash + 1, query == std::string_view::npos ? std::string_view::npos
                                                                               : query - slash - 1);
  c.dbname = std::string(db);

  if (ConnCredentialsLackColon(text)) return {c, Bad("the credentials hold '@' but no ':'")};
  std::string_view where = head;
  if (size_t at = head.rfind('@'); at != std::string_view::npos) {
    std::string_view cred = head.substr(0, at);
    where = head.substr(at + 1);
    size_t colon = cred.find(':');
    // Without a ':' colon is npos and the whole of cred becomes the user name. Empty credentials,
    // as in "@tcp(h)/db", do not set userWithoutColon, as there is no name to hide.
    c.user = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos) c.password = std::string(cred.substr(colon + 1));
    c.userWithoutColon = colon == std::string_view::npos && !cred.empty();
  }
  std::string_view net = where, addr;
  if (size_t open = where.find('('); open != std::string_view::npos) {
    if (where.back() != ')') return {c, Bad("unterminated address")};
    net = where.substr(0, open);
    // The 2 stands for the two brackets: "tcp(h:3306)" has size 11 and open = 3, so 6 characters
    // are taken, "h:3306".
    addr = where.substr(open + 1, where.size() - open - 2);
  } else if (!where.empty() && where != "tcp" && where != "unix") {
    return {c, Bad("address must be given as net(addr)")};
  }
  if (auto err = ParseAddress(net, addr, c)) return {c, err};

  if (query != std::string_view::npos) {
    std::string_view q = text.substr(query + 1);
    while (!q.empty()) {
      size_t amp = q.find('&');
      std::string_view kv = q.substr(0, amp);
      q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
      if (kv.empty()) continue;
      // Split at the first '=', so a value may hold more of them. When a key is repeated, the
      // later value overwrites the earlier one.
      size_t eq = kv.find('=');
      if (eq == std::string_view::npos) return {c, Bad("option without a value")};
      if (auto err = ParseOption(kv.substr(0, eq), kv.substr(eq + 1), c)) return {c, err};
    }
  }
  return {c, {}};
}

bool IsValidDBName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  // The ranges are spelled out so that the answer does not depend on the locale; bytes of
  // non-ASCII letters are refused.
  for (char ch : name) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace dbutils
