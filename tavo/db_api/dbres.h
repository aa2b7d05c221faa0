// Resource definitions of the generic database API and their registry.
//
// A definition is a JSON object ("__datasource", "check", "$sel",
// "$update") registered under a resource id. Every loaded tree is settled
// (SuperValue::Settle) before it is registered, so request threads read it
// without writing. The registry is an immutable map snapshot: each change
// builds a new map and swaps it in whole, so a reader sees either the old
// set or the new one, never a half-loaded file; a file that cannot be read
// or parsed changes nothing.
//
// Resource file forms: an array of entries; an object with "list" (else
// "plugins") whose value is walked; any other object, whose members are the
// entries. An entry with a non-empty "id" registers prefix+id with its
// "conf" (none when absent: the id then behaves as a missing resource); an
// object member without one registers prefix+name with its whole value; an
// array element without one is skipped.
//
// Thread rule: every function here may be called from any thread; writers
// are serialised among themselves, readers never wait for a load.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"
#include "httprec.h"
#include "supervalue.h"

namespace PrjHttpServ {

using PrjHttpUtils::HttpRec;
using wrapper::SuperValue;

struct dbresRec {
  int restype = 0;
  std::string groupid;
  std::optional<SuperValue> conf;
};

// Stores a new record under id, replacing any earlier one. conf is settled.
void RegisterDBResEx(const std::string& id, const std::optional<SuperValue>& conf, int restype,
                     const std::string& groupid);
// Registers every entry of list (object or array) in one swap; the count.
int RegisterDBResListEx(const std::string& prefix, const std::optional<SuperValue>& list, int restype,
                        const std::string& groupid);
inline int RegisterDBResList(const std::string& prefix, const std::optional<SuperValue>& list, int restype,
                             const std::string& groupid) {
  return RegisterDBResListEx(prefix, list, restype, groupid);
}
// Picks the list by the file forms and registers it; the error is none.
std::pair<int, utils::Error> RegisterDBResFromJson(const std::string& prefix, const std::optional<SuperValue>& v,
                                                   int restype, const std::string& groupid);
// Whether v may replace a resource file: an object whose "code" reads as a
// number other than 0 is the plug-in's error reply (the error is its "msg");
// otherwise the list the file forms pick must be a non-empty array or object
// of resources, each with its definition: an array element an object with
// an "id" and a "conf", an object member an entry with "id" and "conf" or a
// definition itself. A definition is an object with a "$sel" or an
// "$update" section; "$sel", "$update" and "check" are objects and
// "__datasource" a text when present. Any other entry refuses the whole
// list ("not a resource list: ..." naming the entry), so that an error
// reply or a reply of another shape never replaces the resources.
utils::Error CheckResList(const std::optional<SuperValue>& v);
// Whether downloaded bytes may replace a resource file: every check that a
// reload makes on the file (its size bound, the parse, CheckResList), made
// on the bytes.
utils::Error CheckResPackage(std::string_view bytes);
// Whether a package may be written over path: none when path (its links
// followed) names nothing yet or a regular file; otherwise the error that
// names the kind of file (a FIFO, a device, ...), which is left as it is.
utils::Error CheckResFileTarget(const std::string& path);
// Reads and parses the file, then RegisterDBResFromJson; count 0 and the
// reader's error (nothing registered) when it cannot.
std::pair<int, utils::Error> RegisterDBResFromFile(const std::string& prefix, const std::string& fileName,
                                                   int restype, const std::string& groupid);
// Replaces the entries of (restype, groupid) with those of the file in one
// swap. A file that cannot be read or parsed, or that is no resource list
// (CheckResList), leaves the registry as it was.
std::pair<int, utils::Error> ReloadDBResFromFile(const std::string& prefix, const std::string& fileName,
                                                 int restype, const std::string& groupid);
// Removes every entry of (restype, groupid).
void DBResCleanEx(int restype, const std::string& groupid);
// The definition, or none (unknown id, or registered without one).
std::optional<SuperValue> GetDBRes(const std::string& id);
// The record itself, or nullptr.
std::shared_ptr<const dbresRec> GetDBResRec(const std::string& id);

// ---- Request frame shared by the queries and the updates ----

// The request's definition: the host hook (ActGetResConf) first, then the
// registry; none when neither has one.
std::optional<SuperValue> ResolveDBRes(HttpRec& rec, const std::string& id);
// Evaluates a definition's "check" (none passes). False: a condition failed
// and its refusal has been replied.
bool checkVarByResConf(const std::optional<SuperValue>& check, HttpRec& rec);
// Replies the refusal of one condition: "errcode" (when not 0), "msg" (when
// not empty), "code" -1.
void responseErr(const SuperValue& cond, HttpRec& rec);

}  // namespace PrjHttpServ
