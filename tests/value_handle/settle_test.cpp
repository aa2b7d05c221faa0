// Settled trees: reads write nothing, so threads may read one tree at once;
// writes keep a settled tree settled.
#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "generic_setters.h"
#include "jexvalue.h"
#include "jsonwriter.h"
#include "supervalue.h"
#include "sv_testutil.h"

using namespace wrapper;
using jexsvalue::JexValue;
using svtest::Parse;

namespace {

// Escaped texts (long ones too, held outside the node), escaped keys, texts
// without escapes, nested objects and arrays, literals.
constexpr std::string_view kDoc = R"({
  "name": "\u7ad9\u70b9 one\\two \"quoted\" text that is longer than the inline room",
  "k\u0031": "escaped key",
  "plain": "no escapes in this text, but long enough to live outside the node",
  "port": 2101, "ratio": 0.5, "on": true, "off": false, "none": null,
  "num_text": "42", "yes_text": "yes", "when": "2024-05-06 07:08:09",
  "nested": {"a\tb": [1, "x\"y", {"deep\/key": "v\\u0041", "t\u0065xt": "\u00e9t\u00e9"}],
             "list": ["one", "tw\u006f", 3.25, null]},
  "arr": [{"id": 1, "n": "first"}, {"id": 2, "n": "sec\u006fnd"}],
  "empty_obj": {}, "empty_arr": []
})";

// The document with a date-time and bytes added; not settled.
SuperValue MakeTree() {
  SuperValue sv = Parse(kDoc);
  sv.Val()->SetKeyTime("stamp", utils::Time::FromUnix(1700000000, 0, utils::Location::UTC()));
  // The length is passed explicitly and the last byte, 0xfe, is not valid UTF-8, so the blob
  // cannot pass for ordinary text.
  sv.Val()->SetKey("blob", jexsvalue::TypeBinary)->SetBinary(std::string_view("\x01\x02\xfe", 3), true);
  // A second time sits below the root, so settling and reading have to reach nested nodes too;
  // ReadAll fetches it as nested.at.
  sv.Val()->ValueByName("nested")->SetKeyTime("at", utils::Time::FromUnix(86400, 0, utils::Location::UTC()));
  return sv;
}

// The prefix keeps kinds apart in the transcript: the text "42" becomes "s:42" and the number 42
// becomes "n:42...", so a read that returns the wrong kind shows even when the digits agree.
std::string VarText(const ValueVariant& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return "none";
        else if constexpr (std::is_same_v<T, std::string>) return "s:" + x;
        else if constexpr (std::is_same_v<T, utils::Time>) return "t:" + std::to_string(x.UnixMilli());
        else if constexpr (std::is_same_v<T, Bytes>) return "b:" + std::string(x.begin(), x.end());
        else return "n:" + std::to_string(x);
      },
      v);
}

// Every kind of read on the tree, as one transcript. twin: an equal tree.
std::string ReadAll(const SuperValue& sv, const SuperValue& twin) {
  std::string out;
  auto put = [&](const std::string& s) {
    out += s;
    out += '\n';
  };
  // The epoch in UTC is the fallback for times, so a date that cannot be read appears as 0 in the
  // transcript.
  const utils::Time def = utils::Time::FromUnix(0, 0, utils::Location::UTC());
  // By name: hits, misses (a miss is what unescapes keys), keys in read form.
  put(sv.StringByName("name", "-"));
  put(sv.StringByName("k1", "-") + sv.StringByName("k\\u0031", "-") + sv.StringByName("missing", "-"));
  put(std::to_string(sv.IntByName("port", -1)) + std::to_string(sv.AsInt("num_text", -1)) +
      std::to_string(sv.IntByName("name", -1)));
  put(std::to_string(sv.Float32ByName("ratio", -1)) + std::to_string(sv.Float64ByName("num_text", -1)));
  put(std::to_string(sv.BoolByName("yes_text", false)) + std::to_string(sv.AsBool("on", false)) +
      std::to_string(sv.BoolByName("none", true)));
  put(std::to_string(sv.DateTimeByName("when", def).UnixMilli()) +
      std::to_string(sv.DateTimeByName("stamp", def).UnixMilli()));
  put(VarText(sv.VarByName("name")) + VarText(sv.VarByName("blob")) + VarText(sv.VarByName("stamp")));
  put(std::to_string(sv.Exists("k1")) + std::to_string(sv.Exists("nope\\n")));
  // By path and by position.
  put(sv.StringByPath("nested.a\tb.2.deep/key", "-") + sv.StringByPath("nested.a\tb.2.text", "-"));
  // Path segments that are numbers count from zero: arr.1.n is the "n" of the second record. The
  // element nested.list.2 holds 3.25 and is read both as an integer and as a double.
  put(sv.StringByPath("arr.1.n", "-") + std::to_string(sv.IntByPath("arr.1.id", -1)) +
      std::to_string(sv.Int64ByPath("nested.list.2", -1)) + std::to_string(sv.Float64ByPath("nested.list.2", -1)));
  put(std::to_string(sv.AsFloatByPath("ratio", -1)) + std::to_string(sv.BoolByPath("on", false)) +
      std::to_string(sv.DateTimeByPath("nested.at", def).UnixMilli()));
  put(VarText(sv.VarByPath("nested.list")) + VarText(sv.VarByPath("nested.a\tb.1")));
  put(std::to_string(sv.ExistsByPath("nested.a\tb.2.deep/key")) + std::to_string(sv.ExistsByPath("nested.x.y")));
  if (auto v = sv.ValueByPathEx("nested", "list", "1")) put(v->String());
  sv.CheckStrFunc("nested.a\tb.1", [&](const std::string& s) { put(s); });
  const SuperValue list = sv.ValueByName("nested")->ValueByName("list").value_or(SuperValue());
  put(list.AsStringByIndex(1, "-") + std::to_string(list.AsIntByIndex(2, -1)) + VarText(list.VarByIdx(3)) +
      std::to_string(list.AsFloat64ByIndex(2, -1)) + std::to_string(list.AsBoolByIndex(0, true)));
  for (int64_t i = 0; i < sv.Count(); i++) put(sv.KeyNameByIndex(i) + "=" + sv.ValueByIndex(i).String());
  // The whole node: variants and writers.
  put(VarText(sv.Variant()));
  put(sv.AsJSONString(true));
  put(sv.ToString());
  put(sv.String());
  // One buffer serves both binary formats and is emptied in between, so the second encoding starts
  // from an empty string.
  std::string buf;
  put(sv.Val()->ToMsgPack(buf));
  buf.clear();
  put(sv.Val()->ToBson(buf));
  put(jexsvalue::Value2Json(sv.Val(), jexsvalue::EscapeNone, false));
  // Comparison.
  put(std::to_string(sv.Val()->Equal(twin.Val())) + std::to_string(jexsvalue::Equal(twin.Val(), sv.Val())));
  // Against a tree of this thread, which the comparison may normalise.
  put(std::to_string(jexsvalue::Equal(MakeTree().Val(), sv.Val())));
  put(std::to_string(sv.FindByChild("n", std::string("second")).has_value()));
  // Walks.
  std::function<void(const SuperValue&, int)> walk = [&](const SuperValue& v, int depth) {
    // Each container is written whole through String() and then entry by entry, one space deeper
    // per level, so both ways of reaching a nested node are in the transcript.
    v.Range([&](std::string_view k, const SuperValue& e) {
      put(std::string(depth, ' ') + std::string(k) + ":" + e.String());
      if (e.IsObject() || e.IsArray()) walk(e, depth + 1);
      return true;
    });
  };
  walk(sv, 0);
  sv.RangeFieldsStrV("name;k1;plain", [&](std::string_view k, const std::string& s) {
    put(std::string(k) + s);
    return true;
  });
  put(std::to_string(sv.IfAllFieldsIsEmpty("empty_obj;name")));
  // Sorting must order a separate list of entries. If it moved entries inside the tree, the
  // snapshots taken around ReadAll would differ.
  sv.SortAndRange(nullptr,
                  [](std::string_view a, const SuperValue&, std::string_view b, const SuperValue&) { return a < b; },
                  [&](std::string_view k, const SuperValue&) {
                    put(std::string(k));
                    return true;
                  });
  JexValue* root = sv.Val();
  for (int64_t i = 0; i < root->Count(); i++) put(root->Items(i).first);
  root->Visit([&](std::string_view k, JexValue* v) {
    put(std::string(k) + ":" + std::to_string(v ? v->Type() : 99));
    return true;
  });
  // Copies made from the tree (a deep copy, and nodes hung by reference into
  // a tree of this thread).
  put(sv.Clone().AsJSONString(true));
  // CopyFromRef hangs nodes of the tree being read under a root that belongs to this call. In the
  // threaded test several threads do this with the same nodes at once, so taking a reference must
  // not alter what a snapshot records.
  SuperValue mine = NewSVObject();
  mine.CopyFromRef(sv);
  put(mine.StringByName("nested", "-"));
  SuperValue copied = NewSVObject();
  copied.CopyFrom(sv);
  // This small tree overlaps the source in "arr" and in "nested.list", so the merge has to compare
  // and combine existing entries and not just add new keys.
  SuperValue merged = Parse(R"({"arr": [{"id": 1, "n": "first"}], "nested": {"list": [1]}})");
  merged.MergeWith(sv, nullptr);
  merged.Val()->ValueByName("nested")->AddFrom(sv.Val()->ValueByName("nested"), nullptr);
  put(copied.AsJSONString(true) + merged.AsJSONString(true));
  return out;
}

// The stored form of every node: kind, stored bytes (and where they lie, so
// that a text rewritten in place shows even with equal bytes), keys as held.
void Snapshot(JexValue* v, std::string& out) {
  if (!v) {
    out += "none;";
    return;
  }
  // The trailing "s" records the settled flag, so a read that changes nothing but the flag still
  // alters the snapshot.
  out += std::to_string(v->Type()) + (v->IsSettled() ? "s" : "") + ":";
  // The accessors double as kind tests: each gives null for a node of another kind, and the chain
  // ends with nodes that are neither text, object nor list, whose raw bits are written.
  if (jexsvalue::JStr* s = v->fstrvalue()) {
    out += std::string(s->view()) + "@" + std::to_string(reinterpret_cast<uintptr_t>(s->data())) + ";";
  } else if (jexsvalue::VObject* o = v->fobject()) {
    out += o->keysUnescaped() ? "{u " : "{ ";
    for (size_t i = 0; i < o->Count(); i++) {
      out += std::string(o->At(i).Key()) + "@" + std::to_string(reinterpret_cast<uintptr_t>(o->At(i).K.data())) + "=";
      Snapshot(o->At(i).Value(), out);
    }
    out += "}";
  } else if (jexsvalue::ElemList* a = v->farr()) {
    out += "[";
    for (size_t i = 0; i < a->Count(); i++) Snapshot(a->At(i).get(), out);
    out += "]";
  } else {
    out += std::to_string(v->simpleV.bits) + ";";
  }
}

// The text contains memory addresses, so it can be compared only with another snapshot of the same
// tree. Two equal trees built separately give different snapshots.
std::string Snapshot(const SuperValue& sv) {
  std::string out;
  Snapshot(sv.Val(), out);
  return out;
}

// Whether every node below v is settled and in settled form.
bool AllSettled(JexValue* v) {
  // A null node, and a node that reports IsShared(), pass without a look at their flag or
  // children.
  if (!v || v->IsShared()) return true;
  // The flag alone is not enough. A node still of raw string kind fails, and so does an object
  // whose keys have not been unescaped.
  if (!v->IsSettled() || v->Type() == jexsvalue::TypeRawString) return false;
  if (jexsvalue::VObject* o = v->fobject()) {
    if (!o->keysUnescaped()) return false;
    for (size_t i = 0; i < o->Count(); i++)
      if (!AllSettled(o->At(i).Value())) return false;
  }
  if (jexsvalue::ElemList* a = v->farr())
    for (size_t i = 0; i < a->Count(); i++)
      if (!AllSettled(a->At(i).get())) return false;
  return true;
}

TEST(SettledTree, ReadsChangeNothingAfterSettle) {
  SuperValue twin = MakeTree();
  twin.Settle();

  // Unsettled, the reads normalise the tree in place.
  SuperValue lazy = MakeTree();
  // This is the control for the test: it shows that ReadAll does rewrite an unsettled tree and
  // that Snapshot can see it. Without it, the equal snapshots below would prove nothing.
  const std::string before = Snapshot(lazy);
  ReadAll(lazy, twin);
  EXPECT_NE(Snapshot(lazy), before);

  SuperValue sv = MakeTree();
  EXPECT_FALSE(sv.IsSettled());
  sv.Settle();
  EXPECT_TRUE(sv.IsSettled());
  EXPECT_TRUE(AllSettled(sv.Val()));
  // The snapshot has to be taken before the first read, since that read is the one that would
  // normalise anything settling had left undone.
  const std::string settled = Snapshot(sv);
  const std::string first = ReadAll(sv, twin);
  EXPECT_EQ(Snapshot(sv), settled);
  EXPECT_EQ(ReadAll(sv, twin), first);
  // Settling again writes nothing either.
  sv.Settle();
  EXPECT_EQ(Snapshot(sv), settled);

  // The values are those of the tree read lazily.
  EXPECT_TRUE(jexsvalue::Equal(sv.Val(), MakeTree().Val()));
  EXPECT_EQ(sv.StringByName("name", ""), lazy.StringByName("name", ""));
  EXPECT_EQ(sv.KeyNameByIndex(1), "k1");
  EXPECT_EQ(sv.StringByPath("nested.a\tb.2.deep/key", ""), "v\\u0041");
  EXPECT_EQ(sv.StringByPath("nested.a\tb.2.text", ""), "\xc3\xa9t\xc3\xa9");
  EXPECT_FALSE(SuperValue().IsSettled());
  SuperValue().Settle();  // an empty handle: nothing
}

// All threads run the full transcript on one tree with no lock and compare it with the text made
// beforehand by a single thread. The twin is read by all of them as well, so it has to be settled
// too.
TEST(SettledTree, ThreadsReadOneTreeAtOnce) {
  SuperValue twin = MakeTree();
  twin.Settle();
  SuperValue sv = MakeTree();
  sv.Settle();
  const std::string want = ReadAll(sv, twin);
  const std::string shape = Snapshot(sv);

  constexpr int kThreads = 8, kRounds = 40;
  // The latch holds each thread until all eight have arrived, so that their first reads overlap.
  std::latch start(kThreads);
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // The index t is captured by value because the loop goes on changing its own. Each thread
    // writes just its own slot of a vector sized in advance, so no lock is needed, and the slots
    // are read after the joins.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; r++) {
        // Settling a settled tree again is a read as well.
        if (t == 0) sv.Settle();
        std::string s = ReadAll(sv, twin);
        if (s != want) {
          // The first differing transcript is kept and the thread stops, so the failure message
          // shows what was read. A thread that finishes its rounds stores the expected text
          // instead.
          got[t] = std::move(s);
          return;
        }
      }
      got[t] = want;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(got[t], want) << "thread " << t;
  EXPECT_EQ(Snapshot(sv), shape);
}

// Writes by one thread keep a settled tree settled: what they make, hang in,
// copy or read in is settled, and reads afterwards write nothing.
TEST(SettledTree, WritesKeepItSettled) {
  // In a raw literal the escapes reach the parser untouched. The keys read as "esc", "in" and "k2"
  // and the texts as "raw" and "text", so there is settling work at the root and below it.
  const std::string_view unsettled = R"({"e\u0073c": "r\u0061w", "in": {"k\u0032": ["t\u0065xt"]}})";
  // The writers take a const handle: the handle stays as it is while the tree it refers to
  // changes.
  struct Case {
    const char* name;
    std::function<void(const SuperValue&)> write;
  } cases[] = {
      {"typed setters and forced paths",
       [](const SuperValue& sv) {
         sv.SetKeyString("fresh", "v");
         // The document has no "x", so the whole chain of objects is created here, and each new
         // node has to be born settled.
         sv.ForceByPath("x.y.z").SetKeyInt("n", 1);
         sv.ForceArrayByPath("nested.list").AppendObject().SetKeyString("q", "w");
         sv.Val()->SetKey("port", jexsvalue::TypeObject);  // retyped in place
         // AllSettled refuses nodes of raw string kind, so this case passes only if the settled
         // tree stores the new node as another kind.
         sv.Val()->SetKey("raw", jexsvalue::TypeRawString);
         sv.Val()->ValueByName("arr")->InsertValue(0, jexsvalue::TypeObject);
         sv.SetString("when.inner", "made an object of a text");
       }},
      {"nodes hung in by reference",
       [&](const SuperValue& sv) {
         // Parse returns a fresh unsettled tree. Hanging it in by reference means the incoming
         // nodes themselves must be settled, down to the text inside "k2".
         sv.SetKeyValue("hung", Parse(unsettled));
         sv.ValueByName("arr")->SetIndexValue(0, Parse(unsettled));
         sv.ValueByName("arr")->ArrayAppendValue(Parse(unsettled));
       }},
      {"copies, merges and loads",
       [&](const SuperValue& sv) {
         sv.SetKeyRecord("copied", Parse(unsettled));
         sv.Merge(Parse(unsettled));
         sv.ValueByName("nested")->MergeWith(Parse(unsettled), nullptr);
         sv.Val()->ValueByName("empty_obj")->AddFrom(Parse(unsettled).Val(), nullptr);
         sv.Val()->ValueByName("empty_arr")->AddFrom(Parse(R"(["a\u0062"])").Val(), nullptr);
         // The loaders return something that tests false on success, hence EXPECT_FALSE around
         // each load.
         EXPECT_FALSE(sv.ForceByPath("parsed").JsonParserFromByte(unsettled));
         EXPECT_FALSE(sv.Val()->SetKey("loaded", jexsvalue::TypeNull)->LoadFromJson(unsettled, true));
         EXPECT_FALSE(sv.Val()->SetKey("yaml", jexsvalue::TypeNull)->LoadFromYaml("a: 1\nb: x\n"));
         std::string mp;
         // The packed bytes come from a tree that was never settled, so writing has to cope with
         // escaped keys and texts before the result is loaded into the settled one.
         Parse(unsettled).Val()->ToMsgPack(mp);
         EXPECT_FALSE(sv.Val()->SetKey("mp", jexsvalue::TypeNull)->LoadFromMsgPack(mp, false));
       }},
      {"emptied and generic stores",
       [](const SuperValue& sv) {
         sv.ValueByName("nested")->Reset();
         sv.Val()->ValueByName("arr")->ValueByIndex(0)->Clear();
         sv.Val()->ValueByName("empty_obj")->SetValue(std::map<std::string, std::any>{{"m", std::string("v")}});
         sv.Val()->SetKeyvalue("gen", std::map<std::string, std::any>{{"g", 1}}, nullptr);
       }},
  };
  SuperValue twin = MakeTree();
  twin.Settle();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new tree that is settled before the write, so no case sees the changes of
    // another.
    SuperValue sv = MakeTree();
    sv.Settle();
    c.write(sv);
    EXPECT_TRUE(AllSettled(sv.Val())) << sv.AsJSONString(true);
    // AllSettled looks at flags and kinds; the two snapshots then confirm that a full round of
    // reads finds nothing left to rewrite.
    const std::string shape = Snapshot(sv);
    ReadAll(sv, twin);
    EXPECT_EQ(Snapshot(sv), shape);
  }

  // What the writes brought in reads as it would unsettled.
  SuperValue sv = MakeTree();
  sv.Settle();
  sv.SetKeyValue("hung", Parse(unsettled));
  EXPECT_EQ(sv.StringByPath("hung.esc", ""), "raw");
  EXPECT_EQ(sv.StringByPath("hung.in.k2.0", ""), "text");
  EXPECT_FALSE(sv.Val()->SetKey("loaded", jexsvalue::TypeNull)->LoadFromJson(unsettled, true));
  EXPECT_EQ(sv.StringByPath("loaded.in.k2.0", ""), "text");

  // A key added to a settled object is plain text: found as given, never
  // unescaped, also after a miss.
  sv.SetKeyString("new\\u0041", "v");
  // On an unsettled object a miss is what unescapes the keys. Asking for newA first would
  // therefore expose a stored key that is wrongly taken for escaped text.
  EXPECT_FALSE(sv.Exists("newA"));
  EXPECT_EQ(sv.StringByName("new\\u0041", ""), "v");
  EXPECT_EQ(sv.KeyNameByIndex(sv.Count() - 1), "new\\u0041");
  EXPECT_TRUE(AllSettled(sv.Val()));
}

TEST(SettledTree, DeepTreeRefused) {
  SuperValue sv = NewSVObject();
  JexValue* v = sv.Val();
  // Each pass goes one object deeper, ending five levels past the limit. Building the chain is
  // allowed; it is Settle that must stop with a Panic.
  for (int i = 0; i < jexsvalue::kMaxNestingDepth + 5; i++) v = v->SetKey("d", jexsvalue::TypeObject);
  EXPECT_THROW(sv.Settle(), utils::Panic);
}

}  // namespace
