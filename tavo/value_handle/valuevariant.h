// ValueVariant: a node of a value tree as the plain value it holds: nothing
// (absent or null), a signed 64-bit integer, a 64-bit float, a boolean, a
// text (an object or array as its compact JSON text, nothing escaped), a
// point in time (local time) or bytes.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "jexvalue.h"
#include "timeutil.h"

namespace wrapper {

using Bytes = std::vector<uint8_t>;

using ValueVariant = std::variant<std::monostate, int64_t, double, bool, std::string, utils::Time, Bytes>;

// The plain value of v (none gives std::monostate). Writing an object or
// array brings its keys into unescaped form (a settled tree's already are).
ValueVariant VariantOf(jexsvalue::JexValue* v);

inline bool IsNone(const ValueVariant& v) { return std::holds_alternative<std::monostate>(v); }

}  // namespace wrapper
