// SuperValue: handle, navigation and JSON text.
#include "supervalue.h"

#include <vector>

#include "fileutil.h"
#include "jsonwriter.h"

namespace wrapper {

using jexsvalue::JexRef;
using jexsvalue::JexValue;

namespace {

// Calls fn with the segments of a dotted path (every "." splits, empty
// segments stay); short paths need no allocation.
template <class F>
auto WithSegments(std::string_view path, F&& fn) {
  // Paths of up to 16 segments stay in the array on the stack; the vector is filled only beyond
  // that.
  constexpr size_t kInline = 16;
  std::string_view inl[kInline];
  std::vector<std::string_view> more;
  size_t n = 0;
  for (size_t start = 0;;) {
    const size_t dot = path.find('.', start);
    const std::string_view seg =
        dot == std::string_view::npos ? path.substr(start) : path.substr(start, dot - start);
    if (n < kInline) {
      inl[n] = seg;
    } else {
      // On the 17th segment the first 16 are copied over, so that more holds the whole path in
      // order and can be passed as one span.
      if (n == kInline) more.assign(inl, inl + kInline);
      more.push_back(seg);
    }
    n++;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // The span points into this frame and the segments into path, so fn must finish with them before
  // it returns and must not hand them out.
  return fn(n <= kInline ? std::span<const std::string_view>(inl, n) : std::span<const std::string_view>(more));
}

}  // namespace

// ---- Navigation ----

std::optional<SuperValue> SuperValue::ValueByName(std::string_view key) const {
  JexValue* v = Member(key);
  if (!v) return std::nullopt;
  return SuperValue(v);
}

// Walks the path one segment at a time without collecting the segments, so a lookup needs no list.
// The result is a bare pointer that holds no reference; callers that keep the node wrap it in a
// SuperValue.
JexValue* SuperValue::innerFindByPath(std::string_view path) const {
  JexValue* cur = val_.get();
  if (!cur) return nullptr;
  for (size_t start = 0;;) {
    const size_t dot = path.find('.', start);
    cur = cur->ValueByName(dot == std::string_view::npos ? path.substr(start) : path.substr(start, dot - start));
    // One return serves both ends: null when a step is missing, otherwise the node of the last
    // segment.
    if (!cur || dot == std::string_view::npos) return cur;
    start = dot + 1;
  }
}

std::optional<SuperValue> SuperValue::ValueByPath(std::string_view path) const {
  JexValue* v = innerFindByPath(path);
  if (!v) return std::nullopt;
  return SuperValue(v);
}

std::optional<SuperValue> SuperValue::ValueByPathEx(std::span<const std::string_view> segments) const {
  // An empty handle gives nullopt even for an empty segment list, as there is no node to return.
  JexValue* v = val_ ? val_->ValueByPath(segments) : nullptr;
  if (!v) return std::nullopt;
  return SuperValue(v);
}

SuperValue SuperValue::ValueByIndex(int64_t i) const { return SuperValue(Element(i)); }

// Shared by ForceByPath and ForceArrayByPath, which differ only in the kind given to the last
// step. The handle is made inside the callback, while the segments are still alive. On an empty
// handle nothing is created and an empty handle comes back.
SuperValue SuperValue::Force(std::string_view path, jexsvalue::ValueType t) const {
  if (!val_) return SuperValue();
  return WithSegments(path, [&](std::span<const std::string_view> segs) { return SuperValue(val_->ForcePath(t, segs)); });
}

SuperValue SuperValue::ForceByPath(std::string_view path) const { return Force(path, jexsvalue::TypeObject); }

SuperValue SuperValue::ForceArrayByPath(std::string_view path) const { return Force(path, jexsvalue::TypeArray); }

bool SuperValue::Exists(std::string_view key) const { return Member(key) != nullptr; }

std::string SuperValue::KeyNameByIndex(int64_t i) const { return val_ ? val_->KeyNameByIndex(i) : std::string(); }

// ---- JSON text ----

std::string SuperValue::AsJSONBytes(bool escapeAll) const {
  std::string out;
  // An empty handle gives an empty text, which is not valid JSON, rather than "null".
  if (!val_) return out;
  if (escapeAll) {
    jexsvalue::Value2Json(val_.get(), jexsvalue::EscapeAll, true, out);
  } else {
    jexsvalue::Value2FormatJson(val_.get(), jexsvalue::EscapeControl, true, out);
  }
  return out;
}

std::string SuperValue::String() const { return val_ ? val_->String() : std::string(); }

utils::Error SuperValue::SaveFile(const std::string& path, bool) const {
  // An empty handle passes null, so the file is still created or truncated and ends up with no
  // content.
  return Value2File(val_.get(), path, false, false, false);
}

utils::Error SuperValue::SaveFile2(const std::string& path, bool, bool escapeAll) const {
  return Value2File(val_.get(), path, false, escapeAll, false);
}

utils::Error Value2File(JexValue* v, const std::string& path, bool writeBOM, bool escapeAll, bool indented) {
  std::string text;
  // The mark goes in before the JSON, which the writers add to the same string; with a null v it
  // is all the file holds.
  if (writeBOM) text = "\xEF\xBB\xBF";
  if (v) {
    const auto style = escapeAll ? jexsvalue::EscapeAll : jexsvalue::EscapeControl;
    if (indented) {
      jexsvalue::Value2FormatJson(v, style, true, text);
    } else {
      jexsvalue::Value2Json(v, style, true, text);
    }
  }
  // The text is built in full before the file is touched, and only the error half of the result is
  // passed on.
  return utils::NewFileData(path, text).second;
}

}  // namespace wrapper
