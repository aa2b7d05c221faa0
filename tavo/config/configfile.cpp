/*
 * Loads a configuration file in steps: raw text, byte order mark removed, then JSON parsed into a
 * value tree. When parsing fails, a second read supplies the byte offset, which becomes a line and
 * column for the message. Separately, ShownShape renders a value as an outline in which contents
 * become "…", except one chosen text member.
 */
#include "configfile.h"

#include "fileutil.h"
#include "logger.h"
#include "strutil.h"
#include "json_reader.h"

namespace PrjConf {

namespace {

// Line and column (characters) of a byte offset, both from 1.
std::pair<int64_t, int64_t> LineColumn(std::string_view text, size_t offset) {
  if (offset > text.size()) offset = text.size();
  int64_t line = 1, col = 1;
  for (size_t i = 0; i < offset; ++i) {
    // UTF-8 continuation bytes do not advance the column, so a two-byte letter counts once: offset
    // 3 in "éb", the end of the text, gives column 3.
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

}  // namespace

std::pair<std::string, utils::Error> ReadConfigText(const std::string& path, bool* refused) {
  auto [data, err] = utils::ReadRegularFile(path, utils::kConfigFileMaxBytes, refused);
  // The size difference is the length of the mark, 3 or 0, so the text is trimmed in place.
  if (!err) data.erase(0, data.size() - WithoutByteOrderMark(data).size());
  return {std::move(data), std::move(err)};
}

std::string_view WithoutByteOrderMark(std::string_view text) {
  // substr shortens its result for texts under three bytes, so these simply compare unequal.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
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
  // If this second read reports no error there is no place to name, and the message carries the
  // path alone.
  if (auto [again, perr] = jexsvalue::NewValueFromJsonPlaced(in, place); !perr)
    return {std::nullopt, utils::Errorf("解析配置文件[%s]失败", path)};
  auto [line, col] = LineColumn(in, place.Offset);
  return {std::nullopt, utils::Errorf("解析配置文件[%s]失败: 第%d行第%d列, %s", path, line, col, place.Reason)};
}

// Goes one level deep: nested objects and arrays inside v show as "…". With shownMember "url",
// {"url":"x","n":1} becomes {"url":"x","n":…}, provided masking leaves these texts unchanged.
std::string ShownShape(const wrapper::SuperValue& v, std::string_view shownMember) {
  std::string out;
  if (v.IsObject()) {
    out = "{";
    v.Range([&](std::string_view key, const wrapper::SuperValue& member) {
      // A length above 1 means a member already follows the brace.
      if (out.size() > 1) out += ',';
      out += '"';
      utils::AppendEscapeJsonStrSimple(out, MaskConnString(key));
      out += "\":";
      // An empty shownMember selects nothing, not even a member whose key is empty.
      if (!shownMember.empty() && key == shownMember && member.IsString()) {
        out += '"';
        utils::AppendEscapeJsonStrSimple(out, MaskConnString(member.String()));
        out += '"';
      } else {
        out += "…";
      }
      return true;
    });
    out += '}';
  } else if (v.IsArray()) {
    out = "[…]";
  } else if (v.IsString()) {
    out = "\"…\"";
  } else {
    out = "…";
  }
  return utils::LogText(out);
}

}  // namespace PrjConf
