// Reading a configuration file, and keeping its secrets out of messages.
//
// ReadConfigFile reads a JSON configuration file: a regular file of at most
// utils::kConfigFileMaxBytes (anything else is refused without waiting, see
// utils::ReadRegularFile). A parse error names the file, the line and the
// column (characters, from 1) and the kind of fault, never the text near it
// (it may hold a password). The maskers of secrets in messages are in
// secretmask.h.
//
// Thread rule: free functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"
#include "secretmask.h"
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
// text without a leading UTF-8 byte-order mark (as ReadConfigText drops it).
std::string_view WithoutByteOrderMark(std::string_view text);

// A value for a warning, by its shape only (a misshaped entry or setting
// may hold a secret under any name, at any depth): an object by its member
// names, each masked as a connection string, with "…" for every value but
// a string member named shownMember (masked); an array as "[…]", a string
// as "\"…\"", anything else as "…". Escaped and cut.
std::string ShownShape(const wrapper::SuperValue& v, std::string_view shownMember = {});

}  // namespace PrjConf
