// The YAML reader of the value tree: a line-by-line reader of a small subset
// of YAML's block style (mappings, sequences, plain scalars, "#" comments,
// anchors, aliases and the merge key "<<") that builds nodes straight into a
// JexValue tree. Flow collections, quoted and block scalars, tags and
// document markers get no treatment of their own; indentation counts blanks.
// Scalars: "true" and "false" become booleans, numbers 64-bit floats, a flow
// value ({...} or [...]) an empty text, anything else the text as written.
//
// Use: take a parser (newyamParser), set parseData, root and fparentCache,
// push the first nesting entry (false, -1, root), call parse, and give the
// parser back (freeyamlParser) whatever parse returned. The input must stay
// alive until parse returns; keys and texts are copied into the nodes.
//
// Every failure reads "无效的Yaml格式：%s" with the offending text. Nodes
// built before a failure stay in the tree. Open levels are capped at
// kMaxNestingDepth, and aliases may not copy a tree deeper than that. The
// copies that aliases make in one reading are bounded by the size of the
// input: in nodes and in bytes of text (keys, texts, bytes) each at most
// kYamlAliasFactor times the input's bytes plus kYamlAliasAllowance, and
// never more than kMaxYamlAliasNodes nodes; a copy beyond that fails with the
// content of its line.
//
// Members of an object are found by key through an index once the object
// has more than KeyIndex::kLinear members, and anchors by name through an
// index of useageValues, so a mapping of many keys or anchors reads in linear
// time; the first member with a key is the one found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error.h"
#include "jexvalue.h"
#include "keyindex.h"

namespace jexsvalue {

inline constexpr std::string_view kYamlFormatError = "无效的Yaml格式：%s";
// Bounds of the copies that aliases make in one reading (see above).
inline constexpr size_t kMaxYamlAliasNodes = size_t{1} << 20;
inline constexpr size_t kYamlAliasFactor = 8;
inline constexpr size_t kYamlAliasAllowance = 4096;

// One open level: the node that the following deeper lines fill.
struct yamlNode {
  bool isMapArrayNode = false;  // belongs to an object a sequence item opened
  int64_t spaceCount = -1;      // indentation of the line that pushed it
  JexRef v;
};

// An anchor: its name (a view into the input) and the node it marks.
struct yamlAnchor {
  std::string_view name;
  JexRef v;
};

struct yamlParser {
  bool ifFirstObjEle = false;
  bool lastOpifMerge = false;
  // Where a new root comes from when every open level has been closed: a
  // pooled ValueCache when set, a standalone node when clear.
  bool usecache = false;
  int64_t lastSpaceCount = -1;
  JexRef root;
  jexsvalue::ValueCache* fparentCache = nullptr;  // new nodes come from here
  std::string_view parseData;
  std::vector<yamlNode> fParsingValues;  // bottom first
  std::vector<yamlAnchor> useageValues;

  // Reads the whole of parseData into the tree; the first error of a line.
  utils::Error parse();

 private:
  // The key index of an object that the reading fills.
  struct MemberIndex {
    JexRef node;  // keeps the node, and so its address, for the reading
    KeyIndex keys;
    size_t seen;  // members when last used: fewer now means a new content
  };

  utils::Error parseLines();
  utils::Error parseLine(std::string_view line, int64_t indent);
  utils::Error parseArray(std::string_view text, int64_t indent);
  utils::Error parseObject(std::string_view content, int64_t indent);
  // (merged, error) for a line whose key may be the merge key.
  std::pair<bool, utils::Error> mergeObject(JexValue* t, std::string_view content,
                                            std::string_view key, std::string_view value);
  // Reads one trimmed, non-empty scalar into node.
  utils::Error parseStringValue(JexValue* node, std::string_view text, bool anchors);

  void push(bool marked, int64_t indent, JexValue* v);
  JexValue* findAnchor(std::string_view name) const;
  void setAnchor(std::string_view name, JexValue* v);
  // A new root of type t when the stack has run empty.
  void newRoot(ValueType t);
  // Member key of t with the kind, made the way the reader keeps keys (the
  // rule of SetKeyCached).
  JexValue* setMember(JexValue* t, std::string_view key, ValueType type);
  // Position of the first member of object t with key k, or -1.
  int64_t findMember(JexValue* t, std::string_view k);
  // Call before the content of v is replaced or v stops being an object.
  void forgetMembers(const JexValue* v);
  // What an alias copies into target: the anchored node, or a snapshot of it
  // when target lies inside it; an error when the copy would be too deep or
  // go beyond the budgets.
  std::pair<JexRef, utils::Error> copySource(JexValue* anchor, JexValue* target);
  // target becomes a copy of src (from copySource).
  void copyInto(JexValue* target, JexValue* src);

  std::string_view content_;  // of the line being read
  size_t aliasNodes_ = 0, aliasBytes_ = 0;
  size_t nodeBudget_ = 0, byteBudget_ = 0;
  std::unordered_map<const JexValue*, std::unique_ptr<MemberIndex>> memberIndexes_;
  std::unordered_map<std::string_view, size_t> anchorIndex_;  // name -> place in useageValues
};

// A parser from the process-wide pool (any thread), or a new one with room
// for 32 levels and 32 anchors; empty input, root, cache, stack and anchors.
std::unique_ptr<yamlParser> newyamParser();
// Empties the parser (keeping the room of its lists) and pools it.
void freeyamlParser(std::unique_ptr<yamlParser> p);

}  // namespace jexsvalue
