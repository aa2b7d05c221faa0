/*
 * Turns a tree node into a plain variant by switching on its type. Each filled case names its
 * alternative outright, so no implicit conversion can pick another one. A missing node and a null
 * both give the empty alternative, so a caller cannot tell them apart.
 */
#include "valuevariant.h"

#include "jsonwriter.h"

namespace wrapper {

using namespace jexsvalue;

ValueVariant VariantOf(JexValue* v) {
  if (!v) return {};
  switch (v->Type()) {
    case TypeNull: return {};
    case TypeObject:
    case TypeArray: return ValueVariant(std::in_place_type<std::string>, Value2Json(v, EscapeNone, false));
    case TypeInt: return ValueVariant(std::in_place_type<int64_t>, v->simpleV.i);
    // Widening keeps the float's rounding: 0.1f comes out as about 0.10000000149.
    case TypeFloat: return ValueVariant(std::in_place_type<double>, static_cast<double>(v->simpleV.f));
    case TypeDouble: return ValueVariant(std::in_place_type<double>, v->simpleV.d);
    case TypeDateTime: return ValueVariant(std::in_place_type<utils::Time>, TDateTime(v->simpleV.d).ToTime());
    case TypeBinary: {
      const std::string_view b = v->bin().view();
      return ValueVariant(std::in_place_type<Bytes>, b.begin(), b.end());
    }
    case TypeTrue: return ValueVariant(std::in_place_type<bool>, true);
    case TypeFalse: return ValueVariant(std::in_place_type<bool>, false);
    default: return ValueVariant(std::in_place_type<std::string>, v->String());
  }
}

}  // namespace wrapper
