// The codec entry points of JexValue: documents read into a node and nodes
// written out, through the readers and writers of each format.
#include "jexvalue.h"
#include "json_reader.h"

namespace jexsvalue {

utils::Error JexValue::LoadFromJson(std::string_view data, bool share) {
  Clear();
  return parseJson2Value(this, data, share);
}

}  // namespace jexsvalue
