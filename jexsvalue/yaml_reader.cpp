/*
 * Reads indented, line-based YAML text into a JexValue tree. parse sets the alias budgets and
 * indexes the anchors, then parseLines feeds each line to parseLine, which compares its indent
 * with the previous line's, closes levels on the stack fParsingValues and passes the rest to
 * parseArray or parseObject. These attach a node to the stack's top entry and usually push it for
 * the lines below. Scalars get their type in parseStringValue, while aliases and merges pass
 * through copySource, which bounds how much they may copy. Parsers come from a pool and go back
 * through freeyamlParser, which empties them.
 */
#include "yaml_reader.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "jsonwriter.h"
#include "numparse.h"
#include "valuecache.h"

namespace jexsvalue {

namespace {

constexpr size_t kInitialRoom = 32;
// Parsers whose anchor list grew beyond this are not kept in the pool.
constexpr size_t kMaxPooledAnchors = 1024;

// Tabs are not trimmed; the carriage return is, so CR LF input gives the same values as LF input.
bool spaceTrim(char c) { return c == ' ' || c == '\n' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && spaceTrim(s.front())) s.remove_prefix(1);
  while (!s.empty() && spaceTrim(s.back())) s.remove_suffix(1);
  return s;
}

utils::Error Invalid(std::string_view text) { return utils::Errorf(kYamlFormatError, text); }

// Views into the text that was split, valid as long as that text is.
struct KeyValue {
  std::string_view key;
  std::string_view value;
  bool pair = false;
};

// "key: value" or "key:"; anything else is no pair and stands whole as key.
KeyValue splitKv(std::string_view text) {
  text = Trim(text);
  // Only the first colon decides. "a: 1" gives key a and value 1, "a:" gives key a with no value,
  // and "12:30" is no pair because no blank follows the colon.
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return {text, {}, false};
  if (colon + 1 == text.size()) return {Trim(text.substr(0, colon)), {}, true};
  if (text[colon + 1] == ' ') return {Trim(text.substr(0, colon)), Trim(text.substr(colon + 2)), true};
  return {text, {}, false};
}

// The name after "*" up to the first blank.
std::string_view AliasName(std::string_view text) {
  std::string_view name = text.substr(1);
  // Without a blank, find returns npos and substr keeps the whole name.
  return name.substr(0, name.find(' '));
}

struct ParserPool {
  std::mutex mu;
  std::vector<std::unique_ptr<yamlParser>> idle;
};

ParserPool& Pool() {
  static ParserPool* pool = new ParserPool();  // never destroyed
  return *pool;
}

}  // namespace

std::unique_ptr<yamlParser> newyamParser() {
  {
    auto& pool = Pool();
    std::lock_guard lk(pool.mu);
    if (!pool.idle.empty()) {
      std::unique_ptr<yamlParser> p = std::move(pool.idle.back());
      pool.idle.pop_back();
      return p;
    }
  }
  auto p = std::make_unique<yamlParser>();
  p->fParsingValues.reserve(kInitialRoom);
  p->useageValues.reserve(kInitialRoom);
  return p;
}

// Drops the tree, stack and anchor references first, so an idle parser keeps no document alive and
// nothing is freed under the pool's lock.
void freeyamlParser(std::unique_ptr<yamlParser> p) {
  if (!p) return;
  p->parseData = {};
  p->root = nullptr;
  p->fparentCache = nullptr;
  p->fParsingValues.clear();
  p->useageValues.clear();
  p->ifFirstObjEle = false;
  // clear leaves the capacity as it was, so this still shows how far the list once grew. The
  // parser is then destroyed on return.
  if (p->useageValues.capacity() > kMaxPooledAnchors) return;
  auto& pool = Pool();
  std::lock_guard lk(pool.mu);
  pool.idle.push_back(std::move(p));
}

// The entry owns a reference, so the node stays valid on the stack even if a later line replaces
// it in the tree.
void yamlParser::push(bool marked, int64_t indent, JexValue* v) {
  fParsingValues.push_back({marked, indent, JexRef(v)});
}

// The index holds positions in useageValues, not pointers, so the list may grow freely.
JexValue* yamlParser::findAnchor(std::string_view name) const {
  auto it = anchorIndex_.find(name);
  return it == anchorIndex_.end() ? nullptr : useageValues[it->second].v.get();
}

// A name set again replaces the value in its old position; aliases read earlier keep their copies,
// later ones see the new node.
void yamlParser::setAnchor(std::string_view name, JexValue* v) {
  auto [it, added] = anchorIndex_.try_emplace(name, useageValues.size());
  if (added)
    useageValues.push_back({name, JexRef(v)});
  else
    useageValues[it->second].v = JexRef(v);
}

void yamlParser::newRoot(ValueType t) {
  if (usecache) {
    CacheRef c = getCache();
    root = c->getValue(t);
    // A plain pointer: c ends with this block, and from then on the handle in root keeps the slab
    // alive.
    fparentCache = c.get();
  } else {
    root = getValue(nullptr, t);
    fparentCache = nullptr;
  }
  // Indent -1 lies below that of any line, so the loop in parseLine that pops by indent does not
  // remove the root.
  push(false, -1, root.get());
}

// Returns the child of t under key with the given type, creating, retyping or replacing it. A t
// that is neither an object nor an array addressed by a number becomes an object first.
JexValue* yamlParser::setMember(JexValue* t, std::string_view key, ValueType type) {
  if (t->IsShared()) return t->SetKeyCached(key, type, fparentCache);
  if (t->Type() == TypeArray) {
    const int64_t i = JexCommonLib::StrToIntDef(key, -1);
    if (i != -1) {
      // The key addresses an element, which may be retyped.
      JexValue* prev = t->ValueByIndex(i);
      if (prev && prev->Type() == TypeObject && type != TypeObject) forgetMembers(prev);
      return t->SetKeyCached(key, type, fparentCache);
    }
  }
  if (t->Type() != TypeObject) t->Reset(TypeObject);
  VObject& o = t->obj();
  // Keys are plain text here, not JSON escapes: an object the reader starts
  // is marked so that lookups and writers take them as they are.
  if (o.Count() == 0) o.UnEscapestrs();
  if (!o.keysUnescaped()) return t->SetKeyCached(key, type, fparentCache);

  auto child = [&]() -> ValRef {
    // Parent and child share the slab, so the birth reference goes straight to the member and is
    // not counted as one from outside.
    if (fparentCache && fparentCache == t->Slab()) return ValRef::SameSlab(fparentCache->TakeRecord(type));
    return ValRef::Adopt(t, getValue(fparentCache, type));
  };
  const int64_t at = findMember(t, key);
  if (at < 0) {
    ValRef r = child();
    strkv& kv = o.getKv();
    kv.K.Set(key);
    kv.V = r;
    return r.get();
  }
  ValRef& slot = o.At(static_cast<size_t>(at)).V;
  JexValue* v = slot.get();
  // A shared child is replaced instead of retyped, so its other holders do not see it change.
  if (!v || v->IsShared()) {
    ValRef r = child();
    slot.Drop();
    slot = r;
    return r.get();
  }
  if (v->Type() != type) {
    if (v->Type() == TypeObject) forgetMembers(v);
    v->Reset(type);
  }
  return v;
}

// Returns the member's position or a negative number. Small objects are searched directly, larger
// ones through an index kept per object for the length of the parse.
int64_t yamlParser::findMember(JexValue* t, std::string_view k) {
  VObject& o = t->obj();
  if (o.Count() <= KeyIndex::kLinear) return o.indexByName(k);
  std::unique_ptr<MemberIndex>& e = memberIndexes_[t];
  // The index holds a reference to t, so its address, the map's key, cannot pass to another node.
  // Fewer members than last seen means the object was emptied in between, and the index is built
  // anew.
  if (!e || e->seen > o.Count()) e = std::make_unique<MemberIndex>(MemberIndex{JexRef(t), KeyIndex(o), 0});
  const int64_t at = e->keys.Find(k);
  // A member is appended right after a miss.
  e->seen = o.Count() + (at < 0 ? 1 : 0);
  return at;
}

// Must run before an indexed object is reset or overwritten: refilled to its old count, it would
// pass the check in findMember with outdated keys.
void yamlParser::forgetMembers(const JexValue* v) {
  if (!memberIndexes_.empty()) memberIndexes_.erase(v);
}

// Returns the node to copy from, after charging its size to the budgets of the whole parse. Call
// it when target already exists, since it must find out whether target lies inside src.
std::pair<JexRef, utils::Error> yamlParser::copySource(JexValue* src, JexValue* target) {
  // Walks src without recursion: its nodes, text bytes and how many
  // containers deep it goes, giving up as soon as one is over its bound.
  const size_t open = std::min(fParsingValues.size(), static_cast<size_t>(kMaxNestingDepth));
  const size_t room = static_cast<size_t>(kMaxNestingDepth) - open;
  std::vector<std::pair<JexValue*, size_t>> todo{{src, 1}};
  size_t nodes = 0, bytes = 0;
  bool inside = false;
  // Compares the total including this copy, but charges nothing until the walk has succeeded.
  auto over = [&](size_t copies) {
    return aliasNodes_ + copies * nodes > nodeBudget_ || aliasBytes_ + copies * bytes > byteBudget_;
  };
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    nodes++;
    inside = inside || v == target;
    const ValueType t = v->Type();
    if (t == TypeString || t == TypeRawString)
      bytes += v->str().size();
    else if (t == TypeBinary || t == TypeExt)
      bytes += v->bin().size();
    if (t == TypeObject || t == TypeArray) {
      if (depth > room) return {nullptr, Invalid(content_)};
      for (int64_t i = 0, n = v->Count(); i < n; i++) {
        JexValue* c;
        if (t == TypeObject) {
          const strkv& kv = v->obj().At(static_cast<size_t>(i));
          bytes += kv.K.size();
          c = kv.Value();
        } else {
          c = v->arr().At(static_cast<size_t>(i)).get();
        }
        if (c) todo.push_back({c, depth + 1});
      }
    }
    // Checked after each node, so a huge source stops the walk early.
    if (over(1)) return {nullptr, Invalid(content_)};
  }
  // A target inside the source gets the source as it stood before the copy:
  // a snapshot, so the copy is made twice.
  const size_t copies = inside ? 2 : 1;
  if (over(copies)) return {nullptr, Invalid(content_)};
  aliasNodes_ += copies * nodes;
  aliasBytes_ += copies * bytes;
  // For "a: &x" followed by "  b: *x", b is already a member of a when a is walked: 2 nodes,
  // charged twice as 4. Copying from the clone keeps the source from growing while it is read.
  if (inside) return {src->Clone(false), {}};
  return {JexRef(src), {}};
}

void yamlParser::copyInto(JexValue* target, JexValue* src) {
  forgetMembers(target);
  target->CopyFrom(src, fparentCache);
}

// Empty input succeeds and leaves root as it was. The working state is cleared after errors as
// well, since memberIndexes_ would otherwise keep nodes alive.
utils::Error yamlParser::parse() {
  const std::string_view data = parseData;
  if (data.empty()) return {};
  lastSpaceCount = -1;
  lastOpifMerge = false;
  aliasNodes_ = 0;
  aliasBytes_ = 0;
  // The budget grows with the input, so a short text cannot expand into a huge tree through nested
  // aliases.
  byteBudget_ = kYamlAliasFactor * data.size() + kYamlAliasAllowance;
  nodeBudget_ = std::min(kMaxYamlAliasNodes, byteBudget_);
  // Anchors set before the reading count too; the first of a name is found.
  for (size_t i = 0; i < useageValues.size(); i++) anchorIndex_.try_emplace(useageValues[i].name, i);
  utils::Error err = parseLines();
  memberIndexes_.clear();
  anchorIndex_.clear();
  content_ = {};
  return err;
}

utils::Error yamlParser::parseLines() {
  const std::string_view data = parseData;
  size_t pos = 0;
  while (pos < data.size()) {
    const size_t nl = data.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? data.size() : nl;
    const std::string_view line = data.substr(pos, end - pos);
    // Without a final line feed, pos ends one past the size and the loop stops.
    pos = end + 1;
    if (line.size() < 2) continue;
    int64_t indent = 0;
    while (static_cast<size_t>(indent) < line.size() && line[static_cast<size_t>(indent)] == ' ') indent++;
    if (utils::Error err = parseLine(line, indent)) return err;
  }
  return {};
}

utils::Error yamlParser::parseLine(std::string_view line, int64_t indent) {
  std::string_view content = line.substr(static_cast<size_t>(indent));
  // A blank line (a CR LF line end included) is no content.
  if (Trim(content).empty() || content[0] == '#') return {};
  content = content.substr(0, content.find('#'));
  content_ = content;

  int64_t ref = lastSpaceCount;
  // After "- a: 1" the members of the item line up two columns right of the dash. A following "
  // b: 2" therefore counts as a sibling of a, while another "-" at column 0 counts as less
  // indented.
  if (ifFirstObjEle && !fParsingValues.empty() && fParsingValues.back().isMapArrayNode) ref += 2;
  auto& stack = fParsingValues;
  if (indent < ref) {
    // A smaller indent closes at least the previous line's node and its container. For a at 0, b
    // at 2, then c at 0, the stack root, a, b shrinks to root, where c belongs.
    stack.resize(stack.size() < 2 ? 0 : stack.size() - 2);
    while (stack.size() > 1 && stack.back().spaceCount >= indent) stack.pop_back();
  } else if (indent == ref && !stack.empty()) {
    // Same indent: the previous sibling goes and their common container is on top again.
    stack.pop_back();
  }

  utils::Error err;
  // A line opens at most two levels.
  if (stack.size() + 2 > static_cast<size_t>(kMaxNestingDepth))
    err = Invalid(content);
  else if (content[0] == '-')
    err = parseArray(content.substr(1), indent);
  else
    err = parseObject(content, indent);
  // Set last, because parseArray and parseObject still compare against the indent of the line
  // before.
  lastSpaceCount = indent;
  return err;
}

// text is what follows the dash. A dash glued to its text is refused unless the line is indented
// deeper than the one before.
utils::Error yamlParser::parseArray(std::string_view text, int64_t indent) {
  if (!text.empty() && text[0] != ' ' && lastSpaceCount >= indent) return Invalid(text);
  text = Trim(text);
  if (fParsingValues.empty()) newRoot(TypeArray);
  JexValue* parent = fParsingValues.back().v.get();
  // A key without a value starts as an empty object; the first "-" line below it shows that it is
  // a list.
  if (parent->Type() == TypeObject) {
    forgetMembers(parent);
    parent->Reset(TypeArray);
  }
  if (parent->Type() != TypeArray) {
    // The item folds into the scalar above it.
    if (!text.empty()) parent->SetString(parent->String() + " " + std::string(text));
    return {};
  }
  // Both types are provisional: a deeper "key: value" line turns the empty array into an object,
  // and a scalar gets its real type in parseStringValue.
  JexValue* elem = parent->SetIndexCached(parent->Count(), text.empty() ? TypeArray : TypeString, fparentCache);
  push(false, indent, elem);
  if (text.empty()) return {};

  const KeyValue kv = splitKv(text);
  if (!kv.pair) return parseStringValue(elem, text, true);
  if (kv.key.empty()) return Invalid(text);
  elem->Reset(TypeObject);
  // Both the item and its first member are marked, so the two-column shift applies whichever of
  // them is on top: the member for lines nested below it, the item for its siblings.
  fParsingValues.back().isMapArrayNode = true;
  ifFirstObjEle = true;
  JexValue* m = setMember(elem, kv.key, kv.value.empty() ? TypeNull : TypeString);
  if (!kv.value.empty())
    if (utils::Error err = parseStringValue(m, kv.value, true)) return err;
  push(true, indent, m);
  return {};
}

utils::Error yamlParser::parseObject(std::string_view content, int64_t indent) {
  const bool wasEmpty = fParsingValues.empty();
  if (wasEmpty) newRoot(TypeObject);
  const yamlNode& top = fParsingValues.back();
  JexValue* t = top.v.get();
  // The indent at which this line continues the container on top. It must be computed before
  // ifFirstObjEle is cleared, and top must not be used after a push, which may move the stack.
  const int64_t s = lastSpaceCount + ((ifFirstObjEle && top.isMapArrayNode) ? 2 : 0);
  ifFirstObjEle = false;

  const KeyValue kv = splitKv(content);
  if (wasEmpty && (!kv.pair || kv.key.empty())) return Invalid(content);

  // A member read as a scalar, or an empty object for no value.
  auto plainMember = [&](JexValue*& m) -> utils::Error {
    if (kv.value.empty()) {
      m = setMember(t, kv.key, TypeObject);
      return {};
    }
    m = setMember(t, kv.key, TypeString);
    return parseStringValue(m, kv.value, true);
  };
  // The merge step; a merge pushes t itself.
  auto merge = [&](bool& merged) -> utils::Error {
    auto [done, err] = mergeObject(t, content, kv.key, kv.value);
    // A merge has no child of its own, yet the next line at this indent pops one entry; pushing t
    // again keeps the container below it.
    if (done) push(false, indent, t);
    merged = done;
    return err;
  };

  JexValue* m = nullptr;
  bool merged = false;
  if (indent == s) {
    if (!kv.pair || kv.key.empty()) return Invalid(content);
    if (utils::Error err = merge(merged); err || merged) return err;
    if (utils::Error err = plainMember(m)) return err;
  } else if (indent > s) {
    if (kv.key.empty()) {
      if (t->Type() == TypeObject || t->Type() == TypeArray) return Invalid(content);
      // The text goes on with a colon: "x" followed by a deeper ": y" becomes "x :y".
      t->SetString(t->String() + " :" + std::string(kv.value));
      return {};
    }
    // Deeper keys override what the line above gave: "a: 1" followed by "  b: 2" makes a an object
    // holding b.
    if (t->Type() != TypeObject) t->Reset(TypeObject);
    if (utils::Error err = merge(merged); err || merged) return err;
    const std::string_view value = kv.value;
    if (value.empty()) {
      m = setMember(t, kv.key, TypeObject);
    } else if (value[0] == '&') {
      m = setMember(t, kv.key, TypeObject);
      // The anchor names the node itself, which the following lines fill; an alias copies what it
      // holds by then.
      setAnchor(value.substr(1), m);
    } else if (value[0] == '*') {
      // Looked up before the member is made, so that the member can start with the anchor's type.
      JexValue* anchor = findAnchor(value.substr(1));
      m = setMember(t, kv.key, anchor ? anchor->Type() : TypeString);
      if (!anchor) {
        m->SetString(value);
      } else {
        auto [src, err] = copySource(anchor, m);
        if (err) return err;
        copyInto(m, src.get());
      }
    } else {
      m = setMember(t, kv.key, TypeString);
      if (utils::Error err = parseStringValue(m, value, true)) return err;
    }
  } else {
    // Back at a shallower indent, the line must continue an object that is still open.
    if (!kv.pair || kv.key.empty() || t->Type() != TypeObject) return Invalid(content);
    if (!kv.value.empty())
      if (utils::Error err = merge(merged); err || merged) return err;
    if (utils::Error err = plainMember(m)) return err;
  }
  push(false, indent, m);
  return {};
}

// Returns whether a merge took place. "<<" with anything but an alias to a known object gives
// false without an error, and the caller stores it as an ordinary member; an empty value is an
// error.
std::pair<bool, utils::Error> yamlParser::mergeObject(JexValue* t, std::string_view content,
                                                      std::string_view key, std::string_view value) {
  if (key != "<<") return {false, {}};
  if (value.empty()) return {false, Invalid(content)};
  if (value[0] != '*') return {false, {}};
  JexValue* anchor = findAnchor(AliasName(value));
  if (!anchor || anchor->Type() != TypeObject) return {false, {}};
  auto [src, err] = copySource(anchor, t);
  if (err) return {false, err};
  if (t->Type() != TypeObject) t->Reset(TypeObject);
  t->AddFrom(src.get(), fparentCache);
  return {true, {}};
}

// Gives node its final type and value from text, which must not be empty, as its first and last
// characters are read unchecked. The order matters: booleans and numbers are tried before the text
// is kept as a string.
utils::Error yamlParser::parseStringValue(JexValue* node, std::string_view text, bool anchors) {
  if (text == "true" || text == "false") {
    node->Reset(text == "true" ? TypeTrue : TypeFalse);
    return {};
  }
  if (auto [d, err] = JexCommonLib::ParseFloat(text); !err) {
    node->SetDouble(d);
    return {};
  }
  if ((text.front() == '{' && text.back() == '}') || (text.front() == '[' && text.back() == ']')) return {};
  if (text[0] == '&') {
    if (!anchors) {
      node->SetString(text);
      return {};
    }
    node->SetString("");
    const size_t blank = text.find(' ');
    if (blank == std::string_view::npos) return {};
    // Set before the rest is read. In "&n 5" the same node then becomes 5 in place, so a later
    // "*n" yields 5.
    setAnchor(text.substr(1, blank - 1), node);
    const std::string_view rest = Trim(text.substr(blank + 1));
    if (rest.empty()) return {};
    // Passing false allows one anchor per value: in "&a &b 1" the rest "&b 1" is stored as text,
    // and the recursion ends after one step.
    return parseStringValue(node, rest, false);
  }
  if (text[0] == '*') {
    JexValue* anchor = findAnchor(AliasName(text));
    if (!anchor) {
      // An alias to an unknown name stays in the tree as its own text, star included.
      node->SetString(text);
      return {};
    }
    auto [src, err] = copySource(anchor, node);
    if (err) return err;
    copyInto(node, src.get());
    return {};
  }
  node->SetString(text);
  return {};
}

}  // namespace jexsvalue
