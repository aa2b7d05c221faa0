// Shared helpers of the SuperValue tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "supervalue.h"

namespace svtest {

// The one JSON value in json (a test failure when it does not parse).
inline wrapper::SuperValue Parse(std::string_view json) {
  auto [sv, err] = wrapper::NewSVFromBuf(json);
  EXPECT_FALSE(err) << err.Text() << " in " << json;
  return sv ? *sv : wrapper::SuperValue();
}

// Compact JSON, everything beyond ASCII escaped.
inline std::string Compact(const wrapper::SuperValue& sv) { return sv.AsJSONString(true); }

}  // namespace svtest
