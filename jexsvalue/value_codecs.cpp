// The codec entry points of JexValue: documents read into a node and nodes
// written out, through the readers and writers of each format.
#include "bson.h"
#include "jexvalue.h"
#include "json_reader.h"
#include "msgpack.h"
#include "valuecache.h"
#include "yaml_reader.h"

namespace jexsvalue {

namespace {

// Clear may rewind the node's slab: input that lives there is read from a
// copy.
std::string_view OwnInput(JexValue* v, std::string_view data, std::string& own) {
  jexsvalue::ValueCache* c = v->ValueCache();
  if (c && c->HoldsText(data.data())) return own.assign(data);
  return data;
}

}  // namespace

// A settled node stays settled: what a load reads in is settled after it.

utils::Error JexValue::LoadFromJson(std::string_view data, bool share) {
  std::string own;
  data = OwnInput(this, data, own);
  Clear();
  utils::Error err = parseJson2Value(this, data, share);
  SettleNew(this);
  return err;
}

utils::Error JexValue::LoadFromMsgPack(std::string_view data, bool share) {
  std::string own;
  data = OwnInput(this, data, own);
  Clear();
  utils::Error err = parseMsgPack2Value(this, data, share);
  SettleNew(this);
  return err;
}

std::string& JexValue::ToMsgPack(std::string& buf) { return Value2MsgPack(this, buf); }

utils::Error JexValue::LoadFromBson(std::string_view data, bool share) {
  std::string own;
  data = OwnInput(this, data, own);
  Clear();
  utils::Error err = parseBsonDocument(data, ValueCache(), share, this).err;
  SettleNew(this);
  return err;
}

std::string& JexValue::ToBson(std::string& buf) { return Value2Bson(this, buf); }

utils::Error JexValue::LoadFromYaml(std::string_view data) {
  if (IsShared()) {
    // Read all the same (for the error), into nothing.
    JexRef scratch = NewObject();
    return scratch->LoadFromYaml(data);
  }
  std::string own;
  data = OwnInput(this, data, own);
  Clear();
  const size_t first = data.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  data.remove_prefix(first);
  Reset(data[0] == '-' ? TypeArray : TypeObject);
  std::unique_ptr<yamlParser> p = newyamParser();
  p->usecache = false;
  p->root = JexRef(this);
  p->fparentCache = ValueCache();
  p->parseData = data;
  p->fParsingValues.push_back({false, -1, JexRef(this)});
  utils::Error err = p->parse();
  freeyamlParser(std::move(p));
  SettleNew(this);
  return err;
}

}  // namespace jexsvalue
