// libFuzzer target: YAML text read into a pooled and into a standalone root;
// both must give the same error or the same tree, written back as JSON, and
// the tree may not outgrow the lines read plus the alias copy budget.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "jsonwriter.h"
#include "yaml_reader.h"

namespace {

using namespace jexsvalue;

size_t Nodes(JexValue* v) {
  if (!v) return 0;
  size_t n = 1;
  for (int64_t i = 0; i < v->Count(); i++) n += Nodes(v->Items(i).second);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t lines = 1;
  for (char c : in) lines += c == '\n';
  std::string first;
  for (bool pooled : {true, false}) {
    JexRef root = NewObject(pooled);
    utils::Error err = root->LoadFromYaml(in);
    std::string got = Value2Json(root.get(), EscapeControl, true);
    if (err) got += "\nerror: " + err.Text();
    if (pooled) first = got;
    if (got != first) std::abort();
    if (Nodes(root.get()) > 2 * lines + 1 + kYamlAliasFactor * size + kYamlAliasAllowance) std::abort();
    root->LoadFromYaml(in);  // again into the same root
  }
  return 0;
}
