// Builds value trees for the tests through the model's own constructors, the
// way a reader does: members appended with getKv, keys stored as given.
#pragma once

#include <string_view>

#include "jexvalue.h"

namespace jexsvalue::testing {

inline JexRef Text(std::string_view s, ValueType t = TypeString) {
  JexRef v = NewValue(t);
  v->str().Set(s);
  return v;
}

inline JexRef Num(int64_t i) {
  JexRef v = NewValue(TypeInt);
  v->simpleV.i = i;
  return v;
}

inline JexRef Dbl(double d, ValueType t = TypeDouble) {
  JexRef v = NewValue(t);
  v->simpleV.d = d;
  return v;
}

inline JexRef Flt(float f) {
  JexRef v = NewValue(TypeFloat);
  v->simpleV.f = f;
  return v;
}

// Appends (key, v) to an object; the key is stored exactly as given.
inline JexValue* Put(JexValue* obj, std::string_view key, JexRef v) {
  strkv& kv = obj->obj().getKv();
  kv.K.Set(key);
  kv.V = ValRef::Adopt(obj, std::move(v));
  return kv.V.get();
}

inline JexValue* Push(JexValue* arr, JexRef v) {
  arr->arr().Append(ValRef::Adopt(arr, std::move(v)));
  return arr->arr().At(arr->arr().Count() - 1).get();
}

}  // namespace jexsvalue::testing
