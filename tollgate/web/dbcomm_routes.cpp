/*
 * Serves a generic read and a generic write endpoint over database tables, driven by named
 * resources that hold SQL templates and table settings. A query takes its resource from GetDBRes,
 * fills the template's tokens, turns the request's "args" into conditions and lets the DAO helper
 * run the parts through callbacks that write into the response. An update takes table and key
 * fields from the request or from the resource's "$update", then picks insert, update, delete or
 * insert-or-update by "__type". A table named in the request must pass DBCommTableAllowed before
 * it is quoted into SQL. RegisterDBCommFunc2 connects both handlers to their paths.
 */
#include "dbcomm_routes.h"

#include <cctype>
#include <string_view>
#include <variant>
#include <vector>

#include "daohelper.h"
#include "dbrows.h"
#include "logger.h"
#include "paging.h"
#include "route_wrappers.h"
#include "dbcomm_service.h"
#include "loaders.h"
#include "registry.h"
#include "requestframe.h"
#include "sqlval.h"
#include "strutil.h"
#include "request_dblog.h"

namespace tollgate {
namespace {

using PrjHttpUtils::HttpRec;
using wrapper::SuperValue;

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values, which bytes of UTF-8 text can
  // be where char is signed.
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return std::string(s.substr(b, e - b));
}

// Empty pieces are kept: "a,,b" gives three pieces and "" gives one empty piece. OrderByText
// relies on this to refuse a stray comma.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    out.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

// Every token of subs replaced in one left-to-right pass: replaced text is
// never searched again.
std::string Fill(std::string_view text, const std::vector<std::pair<std::string, std::string>>& subs) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool hit = false;
    for (const auto& [token, with] : subs) {
      // An empty token would match at every position without moving i, and the loop would not end.
      // Where several tokens match at one position, the first in subs wins.
      if (!token.empty() && text.compare(i, token.size(), token) == 0) {
        out += with;
        i += token.size();
        hit = true;
        break;
      }
    }
    if (!hit) out += text[i++];
  }
  return out;
}

// Copies a member out with its own type, so that ToSQLVal can choose the literal by type; a member
// without a value gives an empty any.
std::any AnyOf(const SuperValue& holder, std::string_view key) {
  std::any out;
  std::visit(
      [&](const auto& x) {
        using T = std::remove_cvref_t<decltype(x)>;
        if constexpr (!std::is_same_v<T, std::monostate>) out = x;
      },
      holder.VarByName(key));
  return out;
}

// "a, b desc" -> "`a`, `b` DESC"; an error for anything but names with an
// optional direction.
std::pair<std::string, utils::Error> OrderByText(const std::string& orderby) {
  std::string out;
  for (const auto& piece : Split(orderby, ',')) {
    std::vector<std::string> words;
    // Repeated spaces produce empty words, which are dropped, so "a   desc" still counts as two
    // words.
    for (const auto& w : Split(Trim(piece), ' ')) {
      if (!w.empty()) words.push_back(w);
    }
    // An empty piece is an error, so "a,,b" is refused, and so is an empty orderby as a whole; the
    // caller has to allow for the latter.
    if (words.empty() || words.size() > 2) return {"", utils::Errorf("排序字段无效[%s]", orderby)};
    std::string dir;
    if (words.size() == 2) {
      dir = Lower(words[1]);
      if (dir != "asc" && dir != "desc") return {"", utils::Errorf("排序字段无效[%s]", orderby)};
    }
    if (!out.empty()) out += ",";
    out += dbutils::QuoteIdent(words[0]);
    if (!dir.empty()) out += dir == "asc" ? " ASC" : " DESC";
  }
  return {out, utils::Error()};
}

utils::Error TableRefused(const std::string& table) {
  return utils::Errorf("不允许访问数据表[%s]", table);
}

}  // namespace

// Compares in lower case, so "SYS_Users" is refused like "sys_users".
bool DBCommTableAllowed(const std::string& table) {
  const std::string t = Lower(table);
  return t != "sys_users" && t != "gnss_developer";
}

// The resource named by id is required even when the request names a table, because the SQL
// template comes from it. The request's table then only replaces the resource's own.
std::pair<int, utils::Error> OnHttpDBCommQry(const SysUserRec*, HttpRec& rec) {
  const std::string dsid = rec.QryAsString("datasourceid", "main");
  const std::string id = rec.QryAsString("id", "");
  const std::string reqTable = rec.QryAsString("table", "");
  auto res = GetDBRes(id);
  if (!res) return {503, utils::Errorf("无法找到对应的数据资源[%s]", id)};
  if (!reqTable.empty() && !DBCommTableAllowed(reqTable)) return {503, TableRefused(reqTable)};

  const SuperValue sel = res->ValueByName("$sel").value_or(wrapper::NewSVObject());
  // The request's name is quoted as an identifier; the resource's goes in as written.
  const std::string table = reqTable.empty() ? sel.StringByName("table", "") : dbutils::QuoteIdent(reqTable);
  const std::string base = sel.StringByName("sql", "");
  const std::string fields = sel.StringByName("fields", "");
  const std::string countsql = sel.StringByName("countsql", "");
  std::vector<std::string> jsonFields;
  if (const std::string jf = sel.StringByName("jsonfields", ""); !jf.empty()) {
    for (const auto& f : Split(jf, ',')) jsonFields.push_back(Lower(Trim(f)));
  }
  const std::optional<SuperValue> templates = sel.ValueByName("args");

  auto [orderText, orderErr] = OrderByText(rec.QryAsString("orderby", ""));
  // No orderby at all also yields an error from OrderByText; it is ignored here and leaves the
  // query without an ordering.
  if (orderErr && !rec.QryAsString("orderby", "").empty()) return {503, orderErr};

  const int64_t page = rec.QryAsInt("page", -1);
  const int64_t pagesize = rec.QryAsInt("pagesize", 20);

  // Conditions, one per member of "args" in member order.
  std::vector<std::string> conds;
  if (rec.Req) {
    if (auto args = rec.Req->ValueByName("args"); args && args->IsObject()) {
      args->Range([&](std::string_view name, const SuperValue& v) {
        const std::string token = "$" + std::string(name) + "$";
        const std::string tmpl = templates ? templates->StringByName(token, "") : std::string();
        // The resource's "args" maps "$name$" to a condition text. With a template, the escaped
        // value replaces the token; without one, the member becomes an equality on the column of
        // that name.
        if (!tmpl.empty()) {
          // Both tokens are filled in one pass, so a value that itself contains "$table$" stays as
          // the client sent it.
          conds.push_back(Fill(tmpl, {{token, utils::EscapeSQLStr(v.String())}, {"$table$", table}}));
        } else {
          conds.push_back(dbutils::QuoteIdent(name) + "=" + dbutils::ToSQLVal(AnyOf(*args, name)));
        }
        return true;
      });
    }
  }

  auto dao = PrjDBUtils::NewDAOHelper(dsid);
  SuperValue reply = rec.Resp;
  // Page -1, the default, asks for no count. Otherwise the resource's countsql is used as written,
  // or the count is derived from the template: "select $fields$ from $table$" becomes "select
  // count(1) from" the table, which needs the "$fields$" token to be there.
  auto countText = [&]() -> std::string {
    if (page == -1) return {};
    if (!countsql.empty()) return countsql;
    return Fill(base, {{"$table$", table}, {"$fields$", "count(1)"}});
  };
  auto selectFn = [&](dbutils::SQLBuilder& sb) {
    std::vector<std::pair<std::string, std::string>> subs = {{"$table$", table}};
    // Without configured fields the token is left in the text, so a template that uses "$fields$"
    // needs a "fields" entry.
    if (!fields.empty()) subs.emplace_back("$fields$", fields);
    sb.AddAny(Fill(base, subs));
  };
  auto whereFn = [&](dbutils::SQLBuilder& sb) {
    for (size_t i = 0; i < conds.size(); i++) {
      // Conditions are joined without brackets, so a template containing OR must bring its own.
      if (i) sb.AddAny(" AND ");
      sb.AddAny(conds[i]);
    }
  };
  auto orderFn = [&](dbutils::SQLBuilder& sb) {
    if (!orderText.empty()) sb.OrderBy().AddAny(orderText);
  };
  auto pageFn = [&]() { return std::pair<int64_t, int64_t>{PrjHttpServ::PageOffset(page, pagesize), pagesize}; };
  dbutils::TPreProcessRecCB rowCb;
  if (!jsonFields.empty()) {
    // Replaces the text of the configured JSON columns by the parsed value. The configured names
    // were lowered but key is compared as it comes, so only a lower-case key matches.
    rowCb = [&](const SuperValue& target, std::string& key, dbutils::SqlValue& value, const dbutils::SqlRow&,
                bool& skip) {
      if (value.IsNull()) return;
      bool isJson = false;
      for (const auto& f : jsonFields) isJson = isJson || f == key;
      if (!isJson) return;
      // Set before parsing, so text that fails to parse is not added to the row here.
      skip = true;
      auto [parsed, err] = wrapper::NewSVFromBuf(value.AsString(""));
      if (!err && parsed) target.SetKeyValue(key, *parsed);
    };
  }
  auto target = [&]() { return reply.ForceArrayByPath("list"); };
  auto countFn = [&](int64_t cnt) {
    reply.SetKeyValues("allcount", cnt, "allpage", PrjHttpServ::PageCount(cnt, pagesize));
  };
  // The callbacks refer to this function's locals and must not be kept beyond it.
  auto [n, sql, err] =
      dao->QueryCustom(countText, selectFn, whereFn, orderFn, pageFn, rowCb, nullptr, target, countFn);
  (void)n;
  dao->Close();
  auto log = utils::GlobalLogger();
  if (err) {
    // Only failures for which RequestDbFailureText gives a text are logged, with SQL and error
    // masked; the caller gets the error in either case.
    if (auto t = RequestDbFailureText(dbutils::MaskSqlErrorForDiagnostics(err.Text()))) {
      log->WarnTypef("DB", "%s, 异常:%s", dbutils::MaskSqlForDiagnostics(sql), *t);
    }
    return {503, err};
  }
  log->DebugTypef("SDK", "%s", dbutils::MaskSqlForDiagnostics(sql));
  rec.ResponseJSONValues("code", 0);
  return {0, utils::Error()};
}

// With a table in the request, keyfields also come from the request and no resource is read.
// Without one, the resource's "$update" decides both.
std::pair<int, utils::Error> OnHttpDBCommUpdate(const SysUserRec*, HttpRec& rec) {
  const std::string dsid = rec.QryAsString("datasourceid", "main");
  const std::string id = rec.QryAsString("id", "");
  const std::string reqTable = rec.QryAsString("table", "");
  std::string keyfields = rec.QryAsString("keyfields", "");
  const int64_t upType = rec.QryAsInt("__type", 0);
  std::string ignore = rec.QryAsString("ignoreupdatefields", "");

  std::string table;  // as written into the statements
  bool tableIsDevice = false;
  if (!reqTable.empty()) {
    if (!DBCommTableAllowed(reqTable)) return {503, TableRefused(reqTable)};
    table = dbutils::QuoteIdent(reqTable);
    tableIsDevice = reqTable == "gnss_device";
  } else {
    auto res = GetDBRes(id);
    if (!res) return {503, utils::Errorf("无法找到对应的数据资源[%s]", id)};
    auto up = res->ValueByName("$update");
    if (!up) return {503, utils::Errorf("对应的数据资源[%s], $update配置不完整", id)};
    const std::string defTable = up->StringByName("table", "");
    table = defTable;
    tableIsDevice = defTable == "gnss_device";
    // Replaces whatever keyfields the request sent, even with an empty text; ignoreupdatefields is
    // replaced only if the resource has that entry.
    keyfields = up->StringByName("keyfields", "");
    if (up->Exists("ignoreupdatefields")) ignore = up->StringByName("ignoreupdatefields", "");
  }

  auto dao = PrjDBUtils::NewDAOHelper(dsid);
  // Must come before the transaction object, which is built on *dao->DBConn.
  if (auto err = dao->PrepareDBConn()) {
    dao->Close();
    return {503, err};
  }
  dao->Updatetable = table;
  dao->Keyfields = keyfields;
  dbutils::WriteTxn tx = PrjHttpServ::RequestFrame(rec).Txn(*dao->DBConn, dbutils::WriteTxn::kAutocommit);

  // Missing or non-object "data" leaves an empty object, which the delete branch refuses.
  SuperValue data = wrapper::NewSVObject();
  if (rec.Req) {
    if (auto d = rec.Req->ValueByName("data"); d && d->IsObject()) data = *d;
  }

  PrjDBUtils::DAOResult result;
  // 2 inserts, 1 updates, 3 deletes; any other value, the default 0 included, inserts or updates.
  switch (upType) {
    case 2:
      result = dao->InsertEx(tx.Write(), data, "", nullptr, nullptr);
      break;
    case 1:
      if (keyfields.empty()) return {20000, utils::Error("缺少指定更新主键!!!")};
      result = dao->UpdateEx(tx.Write(), data, "", nullptr, [&](dbutils::DBConn&, dbutils::RecUpdateUpbuilder& b) {
        // The plain update receives the ignored columns through this callback, while
        // InsertOrUpdate takes them as an argument.
        b.SetIgnoreUpdateFields(ignore);
        return true;
      });
      break;
    case 3:
      // Empty data would give the delete no values to select rows by.
      if (data.Length() == 0) return {20000, utils::Error("缺少指定删除条件!!!")};
      result = dao->Delete(tx.Write(), data, keyfields, nullptr);
      break;
    default:
      if (keyfields.empty()) return {20000, utils::Error("缺少指定更新主键!!!")};
      result = dao->InsertOrUpdate(tx.Write(), data, ignore, "", nullptr, nullptr);
      break;
  }
  auto& [rows, sql, err] = result;
  if (err) {
    if (auto t = RequestDbFailureText(dbutils::MaskSqlErrorForDiagnostics(err.Text()))) {
      utils::GlobalLogger()->WarnTypef("DB", "sql:%s, err:%s", dbutils::MaskSqlForDiagnostics(sql), *t);
    }
    dao->Close();
    return {0, err};
  }
  // A new station row has to reach the in-memory records too. This runs after the error check, so
  // a failed insert does not trigger a reload.
  if (upType == 2 && tableIsDevice) {
    Reloaddevice();
    DefaultRegistries().ForgetMissingRows();
  }
  rec.ResponseJSONValues("code", 0, "upcnt", rows);
  dao->Close();
  return {0, utils::Error()};
}

// After this call, "id=basic.goods" names a resource that both endpoints can look up.
void RegisterDBCommFunc2() {
  RegisterDBResStr("basic.goods", kBasicGoodsRes);
  ProjHandleFunc("/api/web/dbcomm/qry", OnHttpDBCommQry);
  ProjHandleFunc("/api/web/dbcomm/update", OnHttpDBCommUpdate);
}

}  // namespace tollgate
