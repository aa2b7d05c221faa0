// Reading a configuration file, and keeping its secrets out of messages.
//
// ReadConfigFile reads a JSON configuration file: a regular file of at most
// utils::kConfigFileMaxBytes (anything else is refused without waiting, see
// utils::ReadRegularFile). A parse error names the file, the line and the
// column (characters, from 1) and the kind of fault, never the text near it
// (it may hold a password).
//
// Masking never depends on the characters of a password: a password may
// hold blanks, quotes, ':' and '@'. For one connection string or URL
// (MaskConnString) everything from the first ':' of the credentials up to
// the last '@' is masked; of a URL ("scheme://"), the whole user-info and
// every query value. In a JSON text each string is masked so; in other
// text, everything from its first ':' up to its last '@'.
//
// Thread rule: free functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"
#include "supervalue.h"

namespace PrjConf {

// The file's tree, or the error: the read error of the file (refused, when
// given, set when the file is not a regular file or is too large), or
// "解析配置文件[<path>]失败: 第<line>行第<column>列, <kind>".
std::pair<std::optional<wrapper::SuperValue>, utils::Error> ReadConfigFile(const std::string& path,
                                                                            bool* refused = nullptr);
// The text of a configuration file read as ReadConfigFile reads it, a
// leading UTF-8 byte-order mark dropped.
std::pair<std::string, utils::Error> ReadConfigText(const std::string& path, bool* refused = nullptr);

// One connection string, URL or other single text, masked:
//   "u:pw@tcp(h)/db" -> "u:***@tcp(h)/db", "kit@PW@tcp(h)/db" -> "***@tcp(h)/db",
//   "ws://u:p@h/x?token=t&a=1" -> "ws://***@h/x?token=***&a=***".
std::string MaskConnString(std::string_view value);
// A JSON text (whole or cut) with every string in it, member names too,
// masked as MaskConnString masks one.
std::string MaskConnStringsInJSON(std::string_view json);
// Any other text: from its first ':' (or "://") up to its last '@' replaced
// by "***" (from its start when it holds no ':' before that '@' but another
// '@').
std::string MaskConnStrings(std::string_view text);

}  // namespace PrjConf
