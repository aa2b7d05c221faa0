#include "configfile.h"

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

// Blanks and quotes bound a connection string in a message; any other
// character may be part of its password.
bool EndsToken(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\''; }

// Whether text[i] ends a token; a quote escaped inside a JSON text does not.
bool EndsTokenAt(std::string_view text, size_t i) {
  return EndsToken(text[i]) && !(text[i] == '"' && i > 0 && text[i - 1] == '\\');
}

}  // namespace

std::pair<std::optional<wrapper::SuperValue>, utils::Error> ReadConfigFile(const std::string& path) {
  auto [v, err] = wrapper::NewSVFromFile(path);
  if (!err) return {std::move(v), {}};
  // The reader's error quotes the text where it stopped: read again for the
  // place alone. A file that cannot be read keeps its own error.
  auto [data, rerr] = utils::ReadFile(path);
  if (rerr) return {std::nullopt, err};
  std::string_view in(data);
  if (in.size() > 2 && in.substr(0, 3) == "\xEF\xBB\xBF") in.remove_prefix(3);
  jexsvalue::JsonFailurePlace place;
  if (auto [again, perr] = jexsvalue::NewValueFromJsonPlaced(in, place); !perr)
    return {std::nullopt, utils::Errorf("解析配置文件[%s]失败", path)};
  auto [line, col] = LineColumn(in, place.Offset);
  return {std::nullopt, utils::Errorf("解析配置文件[%s]失败: 第%d行第%d列, %s", path, line, col, place.Reason)};
}

std::string MaskConnStrings(std::string_view text) {
  std::string out;
  size_t done = 0;
  size_t at = text.find('@');
  while (at != std::string_view::npos) {
    size_t start = at;
    while (start > done && !EndsTokenAt(text, start - 1)) start--;
    size_t end = at;
    while (end < text.size() && !EndsTokenAt(text, end)) end++;
    size_t colon = text.find(':', start);
    // "ws://user:password@host": the scheme's colon is not the user's.
    if (colon < at && text.substr(colon).starts_with("://")) colon = text.find(':', colon + 3);
    if (colon == std::string_view::npos || colon >= at) {
      at = text.find('@', at + 1);
      continue;
    }
    // The password ends at the connection's "@tcp(" or "@unix(", else at
    // the token's last "@" (a password may hold "@").
    size_t pwEnd = at;
    for (size_t a = at; a < end; a = text.find('@', a + 1)) {
      pwEnd = a;
      std::string_view after = text.substr(a + 1);
      if (after.starts_with("tcp(") || after.starts_with("unix(")) break;
    }
    out.append(text.substr(done, colon + 1 - done));
    out += "***";
    done = pwEnd;
    at = text.find('@', pwEnd + 1);
  }
  if (done == 0) return std::string(text);
  out.append(text.substr(done));
  return out;
}

}  // namespace PrjConf
