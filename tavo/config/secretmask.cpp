#include "secretmask.h"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace PrjConf {

namespace {

constexpr std::string_view kMasked = "***";

bool SchemeByte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Whether v begins with "scheme://".
bool HasScheme(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && SchemeByte(v[i])) i++;
  return i > 0 && std::isalpha(static_cast<unsigned char>(v[0])) && v.substr(i).starts_with("://");
}

// Items separated by sep ("k=v&k2=v2", ";k=v"), each value replaced by
// "***"; an item without '=' is a value. Empty values stay empty.
void AppendMaskedItems(std::string& out, std::string_view items, char sep) {
  while (true) {
    const size_t end = items.find(sep);
    const std::string_view item = items.substr(0, end);
    if (size_t eq = item.find('='); eq != std::string_view::npos) {
      out.append(item.substr(0, eq + 1));
      if (eq + 1 < item.size()) out += kMasked;
    } else if (!item.empty()) {
      out += kMasked;
    }
    if (end == std::string_view::npos) return;
    out += sep;
    items.remove_prefix(end + 1);
  }
}

// A path with the parameters of each segment (";k=v") masked.
void AppendMaskedPath(std::string& out, std::string_view path) {
  while (!path.empty()) {
    const size_t slash = path.find('/', 1);
    const std::string_view segment = path.substr(0, slash);
    const size_t semi = segment.find(';');
    out.append(segment.substr(0, semi));
    if (semi != std::string_view::npos) {
      out += ';';
      AppendMaskedItems(out, segment.substr(semi + 1), ';');
    }
    if (slash == std::string_view::npos) return;
    path.remove_prefix(slash);
  }
}

// Whether what follows the last '@' of a text is the address part of a
// connection string: "net(addr)…", "tcp", "unix" or nothing before the
// "/db"; at the end of a cut text, the start of "tcp(" or "unix(".
bool IsConnAddress(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && (std::isalnum(static_cast<unsigned char>(s[n])) || s[n] == '_')) n++;
  const std::string_view name = s.substr(0, n), rest = s.substr(n);
  if (rest.starts_with('(')) return true;
  if ((name.empty() || name == "tcp" || name == "unix") && (rest.empty() || rest.starts_with('/'))) return true;
  return rest.empty() && (std::string_view("tcp(").starts_with(name) || std::string_view("unix(").starts_with(name));
}

// Other text: from its first ':' up to its last '@' masked.
std::string MaskCredentialsInText(std::string_view text) {
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const size_t colon = text.find(':');
  if (colon < at) return std::string(text.substr(0, colon + 1)).append(kMasked).append(text.substr(at));
  if (text.find('@') < at) return std::string(kMasked).append(text.substr(at));
  return std::string(text);
}

// Bytes that end a URL in other text: blanks, controls, bytes beyond ASCII
// and characters that a URL never holds unescaped.
bool EndsUrl(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b <= 0x20 || b >= 0x7F || std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos;
}

}  // namespace

std::string MaskUrl(std::string_view text) {
  if (!HasScheme(text)) return std::string(kMasked);
  const auto parsed = boost::urls::parse_uri(boost::urls::string_view(text.data(), text.size()));
  if (!parsed || !parsed->has_authority()) return std::string(kMasked);
  const boost::urls::url_view& u = *parsed;
  const std::string_view path(u.encoded_path().data(), u.encoded_path().size());
  // After the authority a path is empty or begins with '/'; the parser
  // takes "h:x/p" as host "h" and path "x/p", where "x/p" may be part of a
  // password.
  if (!path.empty() && path.front() != '/') return std::string(kMasked);
  std::string out(u.scheme().data(), u.scheme().size());
  out += "://";
  if (u.has_userinfo()) out.append(kMasked).append("@");
  out.append(u.encoded_host_and_port().data(), u.encoded_host_and_port().size());
  AppendMaskedPath(out, path);
  if (u.has_query()) {
    out += '?';
    AppendMaskedItems(out, std::string_view(u.encoded_query().data(), u.encoded_query().size()), '&');
  }
  if (u.has_fragment()) {
    out += '#';
    AppendMaskedItems(out, std::string_view(u.encoded_fragment().data(), u.encoded_fragment().size()), '&');
  }
  return out;
}

std::string MaskConnString(std::string_view v) {
  if (HasScheme(v)) return MaskUrl(v);
  // The address follows the last '@': whatever the password holds lies
  // before it. A user name never holds ':', so the first ':' starts the
  // password; without one, the credentials may be a password whose ':' is
  // missing.
  if (const size_t at = v.rfind('@'); at != std::string_view::npos) {
    if (!IsConnAddress(v.substr(at + 1))) return std::string(kMasked);
    const std::string_view cred = v.substr(0, at);
    const size_t colon = cred.find(':');
    std::string out(colon == std::string_view::npos ? std::string_view() : cred.substr(0, colon + 1));
    return out.append(kMasked).append(v.substr(at));
  }
  if (!IsConnAddress(v) && v.find_first_of("?#;") != std::string_view::npos) return std::string(kMasked);
  return std::string(v);
}

std::string MaskConnStringsInJSON(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  size_t i = 0;
  while (i < json.size()) {
    size_t open = json.find('"', i);
    if (open == std::string_view::npos) {
      out.append(json.substr(i));
      break;
    }
    out.append(json.substr(i, open + 1 - i));
    size_t close = open + 1;
    while (close < json.size() && json[close] != '"') close += json[close] == '\\' ? 2 : 1;
    close = std::min(close, json.size());
    out += MaskConnString(json.substr(open + 1, close - open - 1));
    if (close < json.size()) out += '"';
    i = close + 1;
  }
  return out;
}

std::string MaskConnStrings(std::string_view text) {
  std::string out;
  size_t done = 0;  // text before it is in out
  size_t from = 0;
  while (true) {
    const size_t sep = text.find("://", from);
    if (sep == std::string_view::npos) break;
    size_t start = sep;
    while (start > done && SchemeByte(text[start - 1])) start--;
    while (start < sep && !std::isalpha(static_cast<unsigned char>(text[start]))) start++;
    if (start == sep) {
      from = sep + 3;
      continue;
    }
    size_t end = sep + 3;
    // A user-info holding a blank or a quote runs to the last '@'.
    if (const size_t at = text.rfind('@'); at != std::string_view::npos && at > end) end = at;
    while (end < text.size() && !EndsUrl(text[end])) end++;
    // "(url)", "[url]", "'url'": the closing mark is the text's.
    if (start > 0 && end > sep + 3) {
      const char open = text[start - 1], last = text[end - 1];
      if ((open == '(' && last == ')') || (open == '[' && last == ']') || (open == '\'' && last == '\'')) end--;
    }
    out += MaskCredentialsInText(text.substr(done, start - done));
    out += MaskUrl(text.substr(start, end - start));
    done = from = end;
  }
  out += MaskCredentialsInText(text.substr(done));
  return out;
}

}  // namespace PrjConf
