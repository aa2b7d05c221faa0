// The 20-member JSON reply both load-test servers build per request.
#pragma once

#include <string>

#include "supervalue.h"

inline wrapper::SuperValue Json20Fill(const wrapper::SuperValue& v) {
  for (int i = 0; i < 20; ++i) {
    std::string k = "member" + std::to_string(i);
    // The remainder picks text, integer or fraction: member3 is "值 3", member4 is 4000012 and
    // member5 is 1.25. The members go into the caller's tree.
    if (i % 3 == 0) {
      v.SetKeyValue(k, "值 " + std::to_string(i));
    } else if (i % 3 == 1) {
      v.SetKeyValue(k, int64_t{i} * 1000003);
    } else {
      v.SetKeyValue(k, i * 0.25);
    }
  }
  return v;
}

inline std::string Json20Reply() { return Json20Fill(wrapper::NewSVObject()).AsJSONBytes(true); }
