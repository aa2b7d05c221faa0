// The generic query: list and read requests of a resource whose definition
// has a "$sel" section, answered as JSON rows with paging totals.
//
// The host hands over the request's HttpRec (body decoded into Req). Control
// keys are read from Req and the URL and removed from Req. The arguments are
// Req's "args" (else Req itself) with every URL parameter "args.<name>"
// applied, then the host's own arguments: those win over anything the
// request sent, and only they (and the values of the data-access object's
// parameter hook) may stand outside quotes in a statement unchanged; a
// request value there must be a number or a list of quoted literals, else
// the reply is "code" -1, errcode 504 and no statement runs.
//
// Paging numbers ("page", "pagesize", "posi", "num") may be any 64-bit
// value; the offset of a page too far out to address is held at the largest
// one, so that page is empty (paging.h).
//
// Results: errcode 503 and an error: nothing replied, the host writes the
// failure. Errcode 0: the query replied itself (a statement's error, if
// any, is in the reply and returned too) or wrote nothing on purpose (check
// refused and replied, unknown "$sel"."type", BeforeResponse false).
//
// Thread rule: each call belongs to its request's thread; definitions are
// shared read-only (see dbres.h).
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dbres.h"

namespace PrjHttpServ {

// Arguments the host sets for this request, name and text.
using HostArgs = std::vector<std::pair<std::string, std::string>>;

struct QryArgs {
  SuperValue val;                 // the arguments object
  std::set<std::string> trusted;  // names set by the host
};

std::pair<int, utils::Error> OnHttpDBCommQry(HttpRec& rec, const HostArgs& hostArgs = {});
std::pair<int, utils::Error> OnHttpDBCommQryEx(std::string dsid, const std::string& dbname, const std::string& resid,
                                               const std::string& single, const QryArgs& args, HttpRec& rec);
std::pair<int, utils::Error> OnHttpDBCommQryResType0(const std::string& dsid, const std::string& dbname,
                                                     const SuperValue& sel, const std::string& single,
                                                     const QryArgs& args, HttpRec& rec);
std::pair<int, utils::Error> OnHttpDBCommQryResType1(const std::string& dsid, const std::string& dbname,
                                                     const SuperValue& sel, const std::string& single,
                                                     const QryArgs& args, HttpRec& rec);
std::pair<int, utils::Error> OnHttpDBCommQryResType2(const std::string& dsid, const std::string& dbname,
                                                     const SuperValue& sel, const std::string& single,
                                                     const QryArgs& args, HttpRec& rec);

// "__datasource", else "datasourceid"; "__resid", else "id": read from Req
// or the URL, the body member removed. Shared with the generic update.
std::string ReadDataSourceKey(HttpRec& rec);
std::string ReadResIdKey(HttpRec& rec);

}  // namespace PrjHttpServ
