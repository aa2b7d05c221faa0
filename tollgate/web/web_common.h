// The common form of the list queries of the web client, and the project
// filter made from the caller's project list.
//
// RunWebListQuery, in this order: opens a DAOHelper on the query's data
// source (failure: "DB" error line, the failure reply), finds the caller's
// projects when the query is filtered (failure: errcode 10002 and the
// token error), builds the statement, prints it on standard output when
// asked, runs it with its bound values (failure: "SQL" warning line, the
// failure reply), then replies "list" and "code" 0, or "code" -1 alone without a
// row. The DAOHelper is closed on every path.
//
// The project list reaches SQL only through stranalysis (string literals
// with the quote and the backslash escaped); request values only as bound
// values.
//
// Thread rule: any thread; each call uses its own DAOHelper and connection
// and shares nothing but the user cache.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "dbrows.h"
#include "error.h"
#include "httprec.h"
#include "users.h"

namespace tollgate {

// "a,b" -> "'a','b'": each piece of the comma list, untrimmed and in
// order, as an escaped SQL string literal; an empty piece gives ''.
std::string stranalysis(std::string_view projects);

// Whether a project list limits the rows: neither empty nor "*".
bool HasProjectFilter(std::string_view projects);

// " AND <column> IN (<stranalysis>)" for a limiting list, else "".
// column comes from code.
std::string ProjectCondition(std::string_view column, std::string_view projects);

// The data source of a route: the request's non-empty "datasourceid" where
// the route lets it choose, else the default.
std::string RouteDataSource(PrjHttpUtils::HttpRec& rec, const std::string& def, bool requestMayChoose);

// Writes the statement, its values masked, and a line end on standard output
// in one write (dbutils::TraceStatement).
void PrintStatementLine(const std::string& sql);

struct WebListQuery {
  std::string datasourceid;
  // The caller must be known: its projects go to build, a failure refuses
  // the request.
  bool projectFilter = false;
  // The finished statement goes to standard output before it runs.
  bool printStatement = false;
  // Stops once the connection is open: the reply stays empty.
  bool connectOnly = false;
  // The statement for the caller's projects ("" when no filter applies, a
  // list that limits otherwise); its values go to args in order.
  std::function<std::string(const std::string& projects, dbutils::SqlArgs& args)> build;
  // Replaces the list reply: gets the rows and their columns.
  std::function<void(PrjHttpUtils::HttpRec& rec, const dbutils::SqlRowList& rows, const dbutils::ColumnNames& cols)>
      reply;
};

// The caller is the gate's user when given, else the user of the query
// parameter "token". Returns (errcode, error) as a ProjHandler does.
std::pair<int, utils::Error> RunWebListQuery(const SysUserRec* user, PrjHttpUtils::HttpRec& rec,
                                             const WebListQuery& q);

// Rows as "list" then "code" 0; none as "code" -1 alone.
void ReplyRowList(PrjHttpUtils::HttpRec& rec, const dbutils::SqlRowList& rows, const dbutils::ColumnNames& cols);

}  // namespace tollgate
