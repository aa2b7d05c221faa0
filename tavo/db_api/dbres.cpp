/*
 * Holds the resource definitions in memory and serves them to requests by id. Loading follows one
 * path: PickList finds the list in a parsed tree, RegisterList settles it, CollectEntries flattens
 * it, and PublishChange swaps in a changed copy of the map. Lookups take the current snapshot
 * through Load and then read it without a lock. CheckResList judges a tree before a reload or a
 * downloaded package is accepted; the plain Register functions do not call it. For requests,
 * ResolveDBRes asks the host before the map, and checkVarByResConf tests a definition's conditions
 * and replies the first refusal.
 */
#include "dbres.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "configfile.h"
#include "dbcomm_types.h"
#include "fileutil.h"
#include "fmt.h"
#include "valconv.h"

namespace PrjHttpServ {

namespace {

using ResMap = std::unordered_map<std::string, std::shared_ptr<const dbresRec>>;

// The current map is never changed once published: writers copy it, change
// the copy and publish that.
struct Registry {
  std::mutex curMu;  // guards cur (the pointer, not the map)
  std::shared_ptr<const ResMap> cur = std::make_shared<ResMap>();
  // Held across the whole copy, change and publish. With curMu alone, two writers could copy the
  // same map and the second publish would lose the first one's change. It is taken before curMu,
  // which Load and Publish hold only for a moment.
  std::mutex writeMu;  // one writer at a time

  std::shared_ptr<const ResMap> Load() {
    std::lock_guard lk(curMu);
    // The copied pointer keeps this map alive for the caller even if a writer publishes another
    // one right after.
    return cur;
  }
  void Publish(std::shared_ptr<const ResMap> m) {
    std::lock_guard lk(curMu);
    cur = std::move(m);
  }
};

Registry& Reg() {
  // Created on first use and never destroyed, so threads still running while the process exits do
  // not meet a dead registry.
  static auto* r = new Registry;
  return *r;
}

// One definition on its way into the map. id already includes the prefix; without conf the id is
// registered, yet GetDBRes answers as if it were unknown.
struct Entry {
  std::string id;
  std::optional<SuperValue> conf;
};

// The entries of a settled list, in order.
std::vector<Entry> CollectEntries(const std::string& prefix, const std::optional<SuperValue>& list) {
  std::vector<Entry> out;
  if (!list || !(list->IsObject() || list->IsArray()) || list->Length() == 0) return out;
  const bool isArray = list->IsArray();
  list->Range([&](std::string_view key, const SuperValue& entry) {
    // With prefix "a.", the array element {"id":"x","conf":{...}} gives "a.x", and the object
    // member "y":{...} gives "a.y". EntryFault tells the two forms apart by the same non-empty id,
    // so change both together.
    const std::string id = entry.IsObject() ? entry.StringByName("id", "") : std::string();
    if (!id.empty()) {
      out.push_back({prefix + id, entry.ValueByName("conf")});
    } else if (!isArray) {
      out.push_back({prefix + std::string(key), entry.IsEmptyHandle() ? std::nullopt : std::optional(entry)});
    }
    return true;
  });
  return out;
}

std::optional<SuperValue> PickList(const std::optional<SuperValue>& v) {
  if (!v || v->IsArray()) return v;
  if (v->IsObject()) {
    // "list" wins as soon as it exists, whatever its type. A wrong type is caught later:
    // CheckResList refuses it and CollectEntries finds no entries in it.
    if (auto l = v->ValueByName("list")) return l;
    if (auto p = v->ValueByName("plugins")) return p;
  }
  return v;
}

// Publishes cur without the entries of (restype, groupid) when clean, plus
// the entries. Caller holds writeMu.
void PublishChange(const std::vector<Entry>& entries, int restype, const std::string& groupid, bool clean) {
  auto& r = Reg();
  // Copies the pointers, not the records, so the old and the new snapshot share every definition
  // that does not change.
  auto next = std::make_shared<ResMap>(*r.Load());
  // Removal comes before the additions, so an id that is also in the new entries stays. A group
  // holding a and b, reloaded with b and c, ends with the new b and c, and no reader sees a state
  // between.
  if (clean) {
    std::erase_if(*next, [&](const auto& kv) { return kv.second->restype == restype && kv.second->groupid == groupid; });
  }
  for (const auto& e : entries) {
    // Always a new record, because readers may still hold the old one. The map is keyed by id
    // alone: a repeated id keeps its last entry, and an id from another group moves to this one.
    auto rec = std::make_shared<dbresRec>();
    rec->restype = restype;
    rec->groupid = groupid;
    rec->conf = e.conf;
    (*next)[e.id] = std::move(rec);
  }
  r.Publish(std::move(next));
}

int RegisterList(const std::string& prefix, const std::optional<SuperValue>& list, int restype,
                 const std::string& groupid, bool clean) {
  // Settling and collecting come before the lock, so other writers wait only for the copy and the
  // swap. The tree must be settled before it is published, since request threads then read it
  // concurrently.
  if (list) list->Settle();
  const auto entries = CollectEntries(prefix, list);
  std::lock_guard lk(Reg().writeMu);
  PublishChange(entries, restype, groupid, clean);
  // Counts the entries read; an id listed twice counts twice though the map keeps one.
  return static_cast<int>(entries.size());
}

}  // namespace

void RegisterDBResEx(const std::string& id, const std::optional<SuperValue>& conf, int restype,
                     const std::string& groupid) {
  if (conf) conf->Settle();
  std::lock_guard lk(Reg().writeMu);
  PublishChange({Entry{id, conf}}, restype, groupid, false);
}

int RegisterDBResListEx(const std::string& prefix, const std::optional<SuperValue>& list, int restype,
                        const std::string& groupid) {
  return RegisterList(prefix, list, restype, groupid, false);
}

std::pair<int, utils::Error> RegisterDBResFromJson(const std::string& prefix, const std::optional<SuperValue>& v,
                                                   int restype, const std::string& groupid) {
  return {RegisterList(prefix, PickList(v), restype, groupid, false), utils::Error()};
}

namespace {

// A resource file: a regular file of at most utils::kConfigFileMaxBytes (a
// FIFO or a device would block or never end), read as one JSON text.
std::pair<std::optional<SuperValue>, utils::Error> ReadResFile(const std::string& path) {
  auto [data, err] = PrjConf::ReadConfigText(path);
  if (err) return {std::nullopt, err};
  return wrapper::NewSVFromBuf(data);
}

// Why def is no resource definition (its sections of the wrong type, or
// neither a query nor an update section), or none.
utils::Error DefinitionFault(const SuperValue& def, const std::string& name) {
  if (!def.IsObject()) return utils::Errorf("not a resource list: the definition of entry %q is not an object", name);
  for (const char* section : {"$sel", "$update", "check"}) {
    // An absent section passes here; the last test of the function demands at least one of "$sel"
    // and "$update".
    if (auto v = def.ValueByName(section); v && !v->IsObject()) {
      return utils::Errorf("not a resource list: %q of entry %q is not an object", section, name);
    }
  }
  if (auto ds = def.ValueByName("__datasource"); ds && !ds->IsString()) {
    return utils::Errorf("not a resource list: \"__datasource\" of entry %q is not a text", name);
  }
  if (!def.Exists("$sel") && !def.Exists("$update")) {
    return utils::Errorf("not a resource list: entry %q has neither \"$sel\" nor \"$update\"", name);
  }
  return {};
}

// Why entry is no resource with its definition, or none.
utils::Error EntryFault(const SuperValue& entry, const std::string& name, bool inArray) {
  if (!entry.IsObject()) return utils::Errorf("not a resource list: entry %q is not an object", name);
  if (!entry.StringByName("id", "").empty()) {
    auto conf = entry.ValueByName("conf");
    if (!conf) return utils::Errorf("not a resource list: entry %q has no \"conf\"", name);
    if (!conf->IsObject()) return utils::Errorf("not a resource list: \"conf\" of entry %q is not an object", name);
    return DefinitionFault(*conf, name);
  }
  // Stricter than CollectEntries, which silently skips an array element without an id.
  if (inArray) return utils::Errorf("not a resource list: entry %q has no \"id\"", name);
  return DefinitionFault(entry, name);
}

}  // namespace

utils::Error CheckResList(const std::optional<SuperValue>& v) {
  if (!v || !(v->IsObject() || v->IsArray())) return utils::Error("not a resource list: neither an object nor an array");
  if (v->IsObject()) {
    // A "code" that is itself an object or array is taken as an entry of that name, not as a
    // status. {"code":5} without a msg gives "plug-in service answered code 5".
    if (auto code = v->ValueByName("code"); code && !code->IsObject() && !code->IsArray()) {
      if (const int64_t c = v->IntByName("code", 0); c != 0) {
        std::string msg = v->StringByName("msg", "");
        return utils::Error(msg.empty() ? utils::Sprintf("plug-in service answered code %d", c) : std::move(msg));
      }
    }
  }
  const auto list = PickList(v);
  if (!list || !(list->IsObject() || list->IsArray())) return utils::Error("not a resource list: no list of entries");
  if (list->Length() == 0) return utils::Error("not a resource list: no resource");
  utils::Error bad;
  int64_t i = 0;
  list->Range([&](std::string_view key, const SuperValue& entry) {
    // Array entries are named by their index from 0, object members by their key, cut to 64 bytes
    // to keep the error short.
    const std::string name = list->IsArray() ? std::to_string(i) : std::string(key.substr(0, 64));
    ++i;
    bad = EntryFault(entry, name, list->IsArray());
    // Stops at the first fault, so the error names the first bad entry and stays none when all
    // pass.
    return !bad;
  });
  return bad;
}

utils::Error CheckResFileTarget(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // ENOENT also covers a missing directory in the path and a link to nothing, so passing here
    // does not promise that the write will succeed.
    if (errno == ENOENT) return {};
    return utils::SysError("stat", path, errno);
  }
  if (S_ISREG(st.st_mode)) return {};
  const char* kind = S_ISFIFO(st.st_mode)   ? "a FIFO"
                     : S_ISDIR(st.st_mode)  ? "a directory"
                     : S_ISCHR(st.st_mode)  ? "a character device"
                     : S_ISBLK(st.st_mode)  ? "a block device"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                                            : "of another kind";
  return utils::Errorf("resource file %q is not a regular file (%s): not replaced", path, kind);
}

utils::Error CheckResPackage(std::string_view bytes) {
  // The size is tested first so that an oversized package is never parsed; exactly
  // kConfigFileMaxBytes still passes.
  if (bytes.size() > utils::kConfigFileMaxBytes) {
    return utils::Errorf("package larger than %d bytes", static_cast<uint64_t>(utils::kConfigFileMaxBytes));
  }
  auto [v, err] = wrapper::NewSVFromBuf(PrjConf::WithoutByteOrderMark(bytes));
  if (err || !v) return err ? err : utils::Error("no value");
  return CheckResList(v);
}

std::pair<int, utils::Error> RegisterDBResFromFile(const std::string& prefix, const std::string& fileName,
                                                   int restype, const std::string& groupid) {
  auto [v, err] = ReadResFile(fileName);
  if (err || !v) return {0, err ? err : utils::Error("no value")};
  // Adds to the registry or replaces by id, but removes nothing; entries gone from the file stay
  // until a reload or DBResCleanEx.
  return RegisterDBResFromJson(prefix, v, restype, groupid);
}

std::pair<int, utils::Error> ReloadDBResFromFile(const std::string& prefix, const std::string& fileName,
                                                 int restype, const std::string& groupid) {
  auto [v, err] = ReadResFile(fileName);
  if (err || !v) return {0, err ? err : utils::Error("no value")};
  // Must come before RegisterList, which here also drops the group's present entries: an empty
  // list would leave the group with none.
  if (auto bad = CheckResList(v)) return {0, bad};
  return {RegisterList(prefix, PickList(v), restype, groupid, true), utils::Error()};
}

void DBResCleanEx(int restype, const std::string& groupid) {
  std::lock_guard lk(Reg().writeMu);
  // No entries plus clean leaves just the removal. Requests that already hold a record keep it.
  PublishChange({}, restype, groupid, true);
}

std::shared_ptr<const dbresRec> GetDBResRec(const std::string& id) {
  auto m = Reg().Load();
  auto it = m->find(id);
  return it == m->end() ? nullptr : it->second;
}

std::optional<SuperValue> GetDBRes(const std::string& id) {
  auto r = GetDBResRec(id);
  if (!r || !r->conf || r->conf->IsEmptyHandle()) return std::nullopt;
  return r->conf;
}

std::optional<SuperValue> ResolveDBRes(HttpRec& rec, const std::string& id) {
  if (rec.OnActionEx) {
    auto [ok, val] = rec.ActionEx(ActGetResConf, {std::any(id)});
    // A hook that answers true with a value has the last word: an empty handle or another type
    // means no resource, even if the registry knows the id. Only a missing answer or value falls
    // through to the registry.
    if (ok && val.has_value()) {
      const auto* sv = std::any_cast<SuperValue>(&val);
      if (!sv || sv->IsEmptyHandle()) return std::nullopt;
      return *sv;
    }
  }
  return GetDBRes(id);
}

void responseErr(const SuperValue& cond, HttpRec& rec) {
  const int64_t code = cond.IntByName("errcode", 0);
  const std::string msg = cond.StringByName("msg", "");
  if (code != 0) rec.Resp.SetKeyValue("errcode", code);
  if (!msg.empty()) rec.Resp.SetKeyValue("msg", msg);
  rec.Resp.SetKeyValue("code", int64_t{-1});
  rec.ResponseAsJSON();
}

namespace {

// want is "$$NOTEMPTY$$", the exact text, or a comma-separated list of which one part must equal
// have. For "1,2,10", "2" holds and "0" does not. Parts are not trimmed, so "1, 2" contains " 2",
// and an empty have matches an empty part.
bool CondHolds(const std::string& have, const std::string& want) {
  if (want == "$$NOTEMPTY$$") return !have.empty();
  if (have == want) return true;
  size_t pos = 0;
  for (;;) {
    const size_t comma = want.find(',', pos);
    if (want.compare(pos, comma == std::string::npos ? std::string::npos : comma - pos, have) == 0) return true;
    if (comma == std::string::npos) return false;
    pos = comma + 1;
  }
}

}  // namespace

bool checkVarByResConf(const std::optional<SuperValue>& check, HttpRec& rec) {
  if (!check) return true;
  bool pass = true;
  check->Range([&](std::string_view name, const SuperValue& cond) {
    // Starts as failed: without a host hook, or when the hook does not answer for this name, the
    // condition is refused.
    bool holds = false;
    if (rec.OnActionEx) {
      auto [ok, val] = rec.ActionEx(ActCheckVar, {std::any(std::string(name))});
      if (ok) holds = CondHolds(utils::GetStrValue(val, ""), cond.StringByName("value", ""));
    }
    if (!holds) {
      responseErr(cond, rec);
      pass = false;
    }
    // Ends the walk at the first failure, so only one refusal is replied. A check without members
    // passes.
    return holds;
  });
  return pass;
}

}  // namespace PrjHttpServ
