// Upper-case hexadecimal of byte strings: two digits per byte, high half first.
#pragma once

#include <string>
#include <string_view>

namespace JexCommonLib {

// Appends the digits of bytes to dst and returns dst.
std::string& Binary2Hex(std::string_view bytes, std::string& dst);
std::string Bin2Hex(std::string_view bytes);

}  // namespace JexCommonLib
