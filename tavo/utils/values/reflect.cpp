/*
 * Reads values out of field tags and turns C++ type information into readable names. LookupTag()
 * scans the pairs from left to right and stops at the first match or malformed pair. AnyTypeName()
 * adds the empty case to TypeName().
 */
#include "reflect.h"

#include <cxxabi.h>

#include <cstdlib>

namespace utils {

std::string LookupTag(std::string_view tag, std::string_view key) {
  size_t i = 0;
  while (i < tag.size()) {
    while (i < tag.size() && tag[i] == ' ') i++;
    size_t k = i;
    while (i < tag.size() && static_cast<unsigned char>(tag[i]) > ' ' && tag[i] != ':' &&
           tag[i] != '"' && tag[i] != 0x7f)
      i++;
    if (i == k || i + 1 >= tag.size() || tag[i] != ':' || tag[i + 1] != '"') return {};
    std::string_view name = tag.substr(k, i - k);
    i += 2;
    std::string value;
    bool closed = false;
    while (i < tag.size()) {
      char c = tag[i++];
      if (c == '"') {
        closed = true;
        break;
      }
      // A backslash keeps the next character as it is, so an escaped quote joins the value instead
      // of ending it.
      if (c == '\\' && i < tag.size()) c = tag[i++];
      value.push_back(c);
    }
    if (!closed) return {};
    if (name == key) return value;
  }
  return {};
}

namespace reflect {

std::string TypeName(const std::type_info& t) {
  int status = 0;
  // The returned buffer comes from malloc, hence the free below, which also accepts the null of a
  // failed demangle.
  char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : t.name();
  std::free(d);
  return out;
}

std::string AnyTypeName(const std::any& v) {
  if (!v.has_value()) return "<nil>";
  return TypeName(v.type());
}

}  // namespace reflect
}  // namespace utils
