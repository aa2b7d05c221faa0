#include "configfile.h"

#include <algorithm>
#include <cctype>

#include "fileutil.h"
#include "json_reader.h"

namespace PrjConf {

namespace {

// Line and column (characters) of a byte offset, both from 1.
std::pair<int64_t, int64_t> LineColumn(std::string_view text, size_t offset) {
  if (offset > text.size()) offset = text.size();
  int64_t line = 1, col = 1;
  for (size_t i = 0; i < offset; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      line++;
      col = 1;
    } else if ((c & 0xC0) != 0x80) {
      col++;
    }
  }
  return {line, col};
}

// The length of a leading "scheme://"; 0 without one.
size_t SchemeLength(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && (std::isalnum(static_cast<unsigned char>(v[i])) || v[i] == '+' || v[i] == '-' ||
                          v[i] == '.')) {
    i++;
  }
  if (i == 0 || !std::isalpha(static_cast<unsigned char>(v[0])) || !v.substr(i).starts_with("://")) return 0;
  return i + 3;
}

// A query with each value replaced by "***" (an item without "=" is a value).
void AppendMaskedQuery(std::string& out, std::string_view q) {
  while (true) {
    size_t amp = q.find('&');
    std::string_view item = q.substr(0, amp);
    if (size_t eq = item.find('='); eq != std::string_view::npos) {
      out.append(item.substr(0, eq + 1));
      if (eq + 1 < item.size()) out += "***";
    } else if (!item.empty()) {
      out += "***";
    }
    if (amp == std::string_view::npos) return;
    out += '&';
    q.remove_prefix(amp + 1);
  }
}

}  // namespace

std::pair<std::string, utils::Error> ReadConfigText(const std::string& path, bool* refused) {
  auto [data, err] = utils::ReadRegularFile(path, utils::kConfigFileMaxBytes, refused);
  if (!err && data.size() > 2 && std::string_view(data).substr(0, 3) == "\xEF\xBB\xBF") data.erase(0, 3);
  return {std::move(data), std::move(err)};
}

std::pair<std::optional<wrapper::SuperValue>, utils::Error> ReadConfigFile(const std::string& path, bool* refused) {
  auto [data, rerr] = ReadConfigText(path, refused);
  if (rerr) return {std::nullopt, rerr};
  std::string_view in(data);
  if (auto [v, err] = jexsvalue::NewValueFromJson(in, true, false); !err && v)
    return {wrapper::SuperValue(std::move(v)), {}};
  // The reader's error quotes the text where it stopped: read again for the
  // place alone.
  jexsvalue::JsonFailurePlace place;
  if (auto [again, perr] = jexsvalue::NewValueFromJsonPlaced(in, place); !perr)
    return {std::nullopt, utils::Errorf("解析配置文件[%s]失败", path)};
  auto [line, col] = LineColumn(in, place.Offset);
  return {std::nullopt, utils::Errorf("解析配置文件[%s]失败: 第%d行第%d列, %s", path, line, col, place.Reason)};
}

std::string MaskConnString(std::string_view v) {
  const size_t scheme = SchemeLength(v);
  std::string out(v.substr(0, scheme));
  size_t rest = scheme;
  // The address follows the last '@': whatever the password holds lies
  // before it. A user name never holds ':', so the first ':' starts the
  // password; without one, credentials holding '@' are masked whole.
  if (size_t at = v.rfind('@'); at != std::string_view::npos && at >= scheme) {
    std::string_view cred = v.substr(scheme, at - scheme);
    size_t colon = cred.find(':');
    if (scheme > 0 || (colon == std::string_view::npos && cred.find('@') != std::string_view::npos)) {
      out += "***";
    } else if (colon != std::string_view::npos) {
      out.append(cred.substr(0, colon + 1));
      out += "***";
    } else {
      out.append(cred);
    }
    rest = at;
  }
  std::string_view tail = v.substr(rest);
  size_t q = scheme > 0 ? tail.find('?') : std::string_view::npos;
  out.append(tail.substr(0, q));
  if (q != std::string_view::npos) {
    out += '?';
    AppendMaskedQuery(out, tail.substr(q + 1));
  }
  return out;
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
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  size_t colon = text.find(':');
  // "ws://user:password@host": the scheme's colon starts the user-info.
  if (colon < at && text.substr(colon).starts_with("://")) colon += 2;
  if (colon < at) return std::string(text.substr(0, colon + 1)) + "***" + std::string(text.substr(at));
  if (text.find('@') < at) return "***" + std::string(text.substr(at));
  return std::string(text);
}

}  // namespace PrjConf
