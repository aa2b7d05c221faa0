// Reading a configuration file, and keeping its secrets out of messages.
//
// ReadConfigFile reads a JSON configuration file. A parse error names the
// file, the line and the column (characters, from 1) and the kind of fault,
// never the text near it (it may hold a password). MaskConnStrings masks the
// password of everything in a text shaped like a connection string or a URL
// with credentials ("user:***@tcp(…)", "ws://user:***@host"): every
// "user:password@", whatever follows the "@".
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

// The file's tree, or the error: the read error of the file, or
// "解析配置文件[<path>]失败: 第<line>行第<column>列, <kind>".
std::pair<std::optional<wrapper::SuperValue>, utils::Error> ReadConfigFile(const std::string& path);

// text with the password of each "user:password@" replaced by "***".
std::string MaskConnStrings(std::string_view text);

}  // namespace PrjConf
