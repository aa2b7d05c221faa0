// SuperValue: writes by key, path and position, appending and removal.
#include "json_reader.h"
#include "supervalue.h"

namespace wrapper {

using jexsvalue::JexValue;

void SuperValue::SetKeyString(std::string_view key, std::string_view text) const {
  if (val_) val_->SetKeyString(key, text);
}

void SuperValue::SetKeyInt(std::string_view key, int64_t n) const {
  if (val_) val_->SetKeyInt(key, n);
}

void SuperValue::SetKeyDouble(std::string_view key, double d) const {
  if (val_) val_->SetKeyDouble(key, d);
}

void SuperValue::SetKeyBool(std::string_view key, bool b) const {
  if (val_) val_->SetKeyBool(key, b);
}

// Takes alternating keys and values. An odd count throws before anything is written; a pair whose
// key KeyText rejects is skipped together with its value, and the later pairs are still set.
SuperValue SuperValue::SetKeyValues(std::span<const std::any> kv) const {
  if (kv.size() % 2 != 0) throw utils::Panic("kv Pairs 长度必须是双数");
  for (size_t i = 0; i < kv.size(); i += 2) {
    std::string_view key;
    if (plain::KeyText(kv[i], key)) SetKeyValue(key, kv[i + 1]);
  }
  return *this;
}

// ---- By dotted path ----

void SuperValue::SetString(std::string_view path, std::string_view text) const {
  if (JexValue* v = ForceByPath(path).Val()) v->SetString(text);
}

void SuperValue::SetInt(std::string_view path, int64_t n) const {
  if (JexValue* v = ForceByPath(path).Val()) v->SetInt(n);
}

void SuperValue::SetDouble(std::string_view path, double d) const {
  if (JexValue* v = ForceByPath(path).Val()) v->SetDouble(d);
}

void SuperValue::SetFloat(std::string_view path, float f) const {
  if (JexValue* v = ForceByPath(path).Val()) v->SetFloat(f);
}

void SuperValue::SetKeyRecord(std::string_view path, const SuperValue& other) const {
  // Tested before ForceByPath, so an empty handle on either side returns without touching the
  // path.
  if (!val_ || !other.val_) return;
  if (JexValue* v = ForceByPath(path).Val()) v->CopyFrom(other.val_.get(), val_->ValueCache());
}

// ---- Appending ----

SuperValue SuperValue::AppendObject() const {
  if (!val_) return SuperValue();
  return SuperValue(val_->Append(jexsvalue::TypeObject));
}

// The text is parsed before the handle is looked at, so malformed JSON gives its error even on an
// empty or shared handle. With valid text such a handle gets nothing appended and no error.
utils::Error SuperValue::AppendObjectFromByte(std::string_view data) const {
  auto [root, err] = jexsvalue::NewValueFromJson(data, true, false);
  if (err) return err;
  if (!val_ || val_->IsShared()) return {};
  if (root) {
    val_->SetIndexValue(-1, root.get());
    return {};
  }
  // Input the reader takes for no value at all: a missing element (null).
  if (val_->Type() != jexsvalue::TypeArray) val_->Reset(jexsvalue::TypeArray);
  val_->arr().Append(jexsvalue::ValRef{});
  return {};
}

// ---- Removal ----

void SuperValue::RemoveKey(std::string_view key) const {
  if (val_) val_->RemoveKey(key);
}

void SuperValue::RemoveIndex(int64_t i) const {
  if (val_) val_->RemoveIndex(i);
}

// Names are split at commas and semicolons, and empty pieces are skipped: "a,,b;c" returns 3. The
// result counts the names passed to RemoveKey, whether or not the key was there. Spaces are not
// trimmed.
int64_t SuperValue::RemoveFields(std::string_view names) const {
  if (names.empty() || !val_) return 0;
  int64_t n = 0;
  size_t start = 0;
  // Runs one step past the end so that the last name is closed like the others: for "ab;c", i=2
  // takes substr(0, 2) and i=4 takes substr(3, 1).
  for (size_t i = 0; i <= names.size(); i++) {
    if (i < names.size() && names[i] != ',' && names[i] != ';') continue;
    if (i > start) {
      val_->RemoveKey(names.substr(start, i - start));
      n++;
    }
    start = i + 1;
  }
  return n;
}

void SuperValue::Reset() const {
  if (!val_ || val_->IsShared()) return;
  // Saved across the reset and put back, so the node keeps both its type and its simple value.
  const JexValue::Simple number = val_->simpleV;
  val_->Reset(val_->Type());
  val_->simpleV = number;
  if (val_->IsSettled()) val_->Settle();  // emptied: nothing to walk
}

}  // namespace wrapper
