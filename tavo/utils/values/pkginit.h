// Package-level values of the utilities, made once on first use and never
// destroyed: the machine id and the factory registry; and the MD5 digest the
// machine id is taken from.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace utils {

// Three bytes: the start of the MD5 digest of the host name, or random bytes
// when the host name cannot be read. When neither can be had the process
// stops with "cannot get hostname: %v; %v".
const std::array<uint8_t, 3>& MachineId();

// MD5 of the bytes as 32 lower-case hex digits.
std::string MD5(std::string_view s);

using t_createfun = std::function<std::pair<std::any, Error>(const std::vector<std::any>&)>;

// A registry of named values and creation functions; callers lock it.
struct FactoryRegistry {
  std::shared_mutex lock;
  std::map<std::string, std::any> beanMap;
  std::map<std::string, t_createfun> createMap;
};

FactoryRegistry& CreateFactory();

}  // namespace utils
