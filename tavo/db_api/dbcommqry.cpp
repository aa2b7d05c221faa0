/*
 * Answers a generic query request by turning a resource definition into SQL and running it.
 * OnHttpDBCommQry gathers the control keys and arguments, OnHttpDBCommQryEx finds the definition
 * and picks the statement form, and RunForm builds a Query, runs it and completes the reply. Query
 * holds the state of that one request. Its methods pass templates to FillTemplate with a resolver
 * that maps a placeholder name to a value, or to nothing when the name has no value in that place.
 * Rows reach the response through Target and totals through SetCount, both called back by the
 * data-access object.
 */
#include "dbcommqry.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

#include "daohelper.h"
#include "dbcomm_types.h"
#include "fmt.h"
#include "logger.h"
#include "paging.h"
#include "sqltemplate.h"
#include "valconv.h"

namespace PrjHttpServ {

namespace {

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values, which UTF-8 bytes are where
  // char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsTrueWord(const std::string& s) {
  const std::string l = LowerAscii(s);
  return l == "true" || l == "1" || l == "是";
}

// A conf value or an argument with one of these names is not used for the placeholder. The
// comparison is case-sensitive, so "page" is an ordinary name.
bool IsReserved(std::string_view name) {
  return name == "PAGE" || name == "ORDERBY" || name == "fields" || name == "CONDI";
}

// Paging keys and ordering of one request.
struct Paging {
  // A page or posi of -1 means the request did not give one; reqcnt 0 turns the total count off.
  int64_t page = -1, pagesize = defaultPageSize, reqcnt = 1, posi = -1, num = defaultPageSize;

  // Rows to skip and to return; skip -1 for no LIMIT.
  std::pair<int64_t, int64_t> Window() const {
    // An explicit position wins over the page: posi 5 with num 10 gives {5, 10} whatever page
    // says. Pages count from 1, so page 0 or less means no limit.
    if (posi >= 0) return {posi, num};
    if (page < 1) return {-1, 0};
    return {PageOffset(page, pagesize), pagesize};
  }
  std::string PageText() const {
    auto [skip, n] = Window();
    if (skip < 0) return {};
    // Offset first, then row count: posi 40 with num 20 gives " LIMIT 40, 20 ".
    return utils::Sprintf(" LIMIT %d, %d ", skip, n);
  }
};

// One query of one request: its definition section, arguments, paging and
// data-access object.
struct Query {
  // RunForm initialises these members by position, so their order must match the list there. The
  // references point at its locals and parameters, so a Query must not outlive that call.
  HttpRec& rec;
  const SuperValue& sel;
  const QryArgs& args;
  const std::string& single;
  PrjDBUtils::DAOHelper& dao;
  Paging pg;
  std::string ordering;
  bool countWanted = false;
  std::map<std::string, PlaceValue> conf;  // form 0 "repl" placeholders

  // An argument's text and whether the host set it; "" when absent.
  PlaceValue Arg(const std::string& name) const {
    PlaceValue v;
    if (auto m = args.val.ValueByName(name)) v.text = m->String();
    // Trust goes by name alone, which is why OnHttpDBCommQry writes the host's values over the
    // request's before the query runs.
    v.trusted = args.trusted.count(name) > 0;
    return v;
  }
  // The parameter hook's answer, when it gives one.
  std::optional<PlaceValue> Param(const std::string& name) const {
    auto [ok, val] = dao.GetParamVal(name);
    if (!ok) return std::nullopt;
    return PlaceValue{utils::GetStrValue(val, ""), true};
  }
  std::optional<PlaceValue> Conf(std::string_view name) const {
    auto it = conf.find(std::string(name));
    if (it == conf.end()) return std::nullopt;
    return it->second;
  }

  // Fills "conf" from "$sel"."conf"; a "must" value missing is an error.
  utils::Error ReadConf() {
    auto c = sel.ValueByName("conf");
    if (!c) return {};
    utils::Error err;
    c->Range([&](std::string_view k, const SuperValue& set) {
      const std::string key(k);
      // The hook's answer comes first here, even when it is empty; the argument counts only if the
      // hook gives none. Conditions asks in the opposite order.
      PlaceValue v = Param(key).value_or(Arg(key));
      if (v.text.empty() && set.BoolByName("must", false)) {
        err = utils::Errorf("[%s] 必须指定一个值", key);
        return false;
      }
      // Entries of another type are checked for "must" but get no placeholder value.
      if (set.StringByName("type", "repl") == "repl") conf.emplace(key, std::move(v));
      return true;
    });
    return err;
  }

  // The fixed and argument conditions, each filled in one pass.
  std::pair<std::vector<std::string>, utils::Error> Conditions(bool withConf) const {
    // The built form passes withConf true. With false, a condition can use no placeholder but its
    // own argument, and a fixed condition none.
    std::vector<std::string> conds;
    utils::Error err;
    auto a = sel.ValueByName("args");
    if (!a) return {conds, err};
    auto confOnly = [&](std::string_view n) -> std::optional<PlaceValue> {
      return withConf && !IsReserved(n) ? Conf(n) : std::nullopt;
    };
    if (auto fixed = a->ValueByName("__fixed")) {
      fixed->Range([&](std::string_view, const SuperValue& t) {
        auto [text, e] = FillTemplate(t.String(), confOnly);
        if (e) err = e;
        else conds.push_back(std::move(text));
        return !err;
      });
    }
    // Fixed conditions apply even without arguments. With no arguments at all the rest is skipped,
    // so the parameter hook is not asked either.
    if (err || args.val.Length() == 0) return {conds, err};
    auto where = a->ValueByName("where");
    // The templates may sit under "where" or directly in "args"; in the second case "__fixed" is
    // among them and has to be passed over.
    const SuperValue& tmpls = where ? *where : *a;
    tmpls.Range([&](std::string_view k, const SuperValue& t) {
      if (k == "__fixed") return true;
      const std::string name(k);
      PlaceValue v = Arg(name);
      // The hook only fills in for an empty argument. If both are empty the condition is dropped,
      // so an empty value means no filter and not a comparison with "".
      if (v.text.empty()) {
        if (auto p = Param(name)) v = *p;
      }
      if (v.text.empty()) return true;
      const std::string tmpl = t.IsObject() ? t.StringByName("value", "") : t.String();
      auto [text, e] = FillTemplate(tmpl, [&](std::string_view n) -> std::optional<PlaceValue> {
        // A condition sees just the argument it is named after. With key "age", template "age >
        // $age$" and argument 30, the result is "age > 30".
        if (n == name && !IsReserved(n)) return v;
        return confOnly(n);
      });
      if (e) err = e;
      else conds.push_back(std::move(text));
      return !err;
    });
    return {conds, err};
  }

  // Adds no parentheses, so a condition that contains OR needs them in its own template.
  static std::string Join(const std::vector<std::string>& conds) {
    std::string out;
    for (const auto& c : conds) {
      if (!out.empty()) out += " AND ";
      out += c;
    }
    return out;
  }

  // "sql" with "fields" in place of "$fields$", or "count(1)" for the count.
  std::optional<PlaceValue> Fields(bool count) const {
    // Both answers are marked trusted because they come from a constant or the definition, not
    // from the request.
    if (count) return PlaceValue{"count(1)", true};
    std::string f = sel.StringByName("fields", "");
    if (f.empty()) return std::nullopt;
    return PlaceValue{std::move(f), true};
  }

  // The count statement's template and whether it is "sql" (whose
  // "$fields$" becomes count(1)).
  std::pair<std::string, bool> CountTemplate() const {
    std::string c = sel.StringByName("countsql", "");
    if (!c.empty()) return {c, false};
    return {sel.StringByName("sql", ""), true};
  }

  void SetCount(int64_t cnt) {
    rec.Resp.SetKeyValue("allcount", cnt);
    double pages = 0;
    // Rounds up, so a partly filled last page counts: 41 rows at 20 a page give 2.05, hence 3. A
    // pagesize of 0 or less leaves 0 pages and avoids the division.
    if (pg.pagesize > 0) pages = std::ceil(static_cast<double>(cnt) / static_cast<double>(pg.pagesize));
    rec.Resp.SetKeyValue("allpage", pages);
  }

  SuperValue Target() const {
    if (single.empty()) return rec.Resp.ForceArrayByPath(resultKey);
    return rec.Resp.ForceByPath(single);
  }

  dbutils::TPreProcessRecCB RowCallback() const {
    std::vector<std::string> names;
    // Names are split at commas without trimming and compared exactly: "a, b" gives "a" and " b",
    // and the second does not match a column b.
    const std::string jf = sel.StringByName("jsonfields", "");
    if (jf.empty()) return nullptr;
    size_t pos = 0;
    for (;;) {
      const size_t comma = jf.find(',', pos);
      names.push_back(jf.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
    // Captures names by value, because the callback is used after this method has returned.
    return [names](const SuperValue& target, std::string& key, dbutils::SqlValue& v, const dbutils::SqlRow&,
                   bool& skip) {
      const auto* bytes = std::get_if<dbutils::SqlBytes>(&v.value);
      if (!bytes || std::find(names.begin(), names.end(), key) == names.end()) return;
      // Set before parsing, so the caller does not store the raw text over the parsed value. Bytes
      // that do not parse leave the key out of the row.
      skip = true;
      auto [parsed, err] = wrapper::NewSVFromBuf(bytes->data);
      if (!err && parsed) target.SetKeyValue(key, *parsed);
    };
  }

  // Form 0 through QueryCustom.
  PrjDBUtils::DAOHelper::QueryResult RunBuilt() {
    // Has to come first, since the resolvers below look names up in conf.
    if (auto err = ReadConf()) return {0, "", err};
    const std::string sql = sel.StringByName("sql", "");
    auto confOnly = [this](std::string_view n) -> std::optional<PlaceValue> {
      return IsReserved(n) ? std::nullopt : Conf(n);
    };
    // The resolver it returns copies fields but refers to confOnly, so it is good only within this
    // method.
    auto confOr = [&](std::optional<PlaceValue> fields) {
      return [&confOnly, fields](std::string_view n) -> std::optional<PlaceValue> {
        if (n == "fields") return fields;
        return confOnly(n);
      };
    };
    // The column list and the ordering are parts of the statement too.
    std::optional<PlaceValue> fields = Fields(false);
    // Filled as a template of its own, so conf placeholders inside the column list are already
    // replaced when the list goes into the statement.
    if (fields) {
      auto [text, e] = FillTemplate(fields->text, confOnly);
      if (e) return {0, "", e};
      fields->text = std::move(text);
    }
    auto [orderText, e0] = FillTemplate(ordering, confOnly);
    if (e0) return {0, "", e0};
    ordering = std::move(orderText);
    auto [selectText, e1] = FillTemplate(sql, confOr(fields));
    if (e1) return {0, "", e1};
    std::string countText;
    if (countWanted) {
      auto [tmpl, fromSql] = CountTemplate();
      // A separate "countsql" gets nothing for "fields"; only the reused "sql" has its column list
      // turned into count(1).
      auto [t, e2] = FillTemplate(tmpl, confOr(fromSql ? Fields(true) : std::nullopt));
      if (e2) return {0, "", e2};
      countText = std::move(t);
    }
    auto [conds, e3] = Conditions(true);
    if (e3) return {0, "", e3};
    // Decides whether the conditions continue an existing WHERE with AND. Without the setting, the
    // word anywhere in the template counts, even in a subquery; "whereflag" in the definition
    // overrides that guess.
    const bool whereflag =
        sel.Exists("whereflag") ? sel.IntByName("whereflag", 0) == 1 : LowerAscii(sql).find("where") != std::string::npos;
    // The callbacks refer to locals of this method, so they may run only while QueryCustom is
    // running.
    return dao.QueryCustom(
        [&] { return countText; }, [&](dbutils::SQLBuilder& sb) { sb.AddAny(selectText); },
        [&](dbutils::SQLBuilder& cb) {
          if (conds.empty()) return;
          if (whereflag) {
            cb.AddAny(" AND ");
            cb.Whereflag = 1;
          }
          cb.AddAny(Join(conds));
        },
        [&](dbutils::SQLBuilder& sb) {
          if (!ordering.empty()) sb.AddAny(" ORDER BY ").AddAny(ordering);
        },
        [&] { return pg.Window(); }, RowCallback(), nullptr, [&] { return Target(); },
        [&](int64_t cnt) { SetCount(cnt); });
  }

  // Forms 1 and 2 through QueryCustomEx.
  PrjDBUtils::DAOHelper::QueryResult RunTemplate(int form) {
    std::string condi;
    if (form == SelTypeCondTemplate) {
      auto [conds, err] = Conditions(false);
      if (err) return {0, "", err};
      // Starts with AND, so the template must already have a WHERE before "$CONDI$", for example
      // "where 1=1 $CONDI$". With no conditions the placeholder becomes empty text.
      if (!conds.empty()) condi = " AND " + Join(conds);
    }
    auto fill = [&](const std::string& tmpl, bool count, std::optional<PlaceValue> fields) {
      return FillTemplate(tmpl, [&](std::string_view n) -> std::optional<PlaceValue> {
        if (n == "fields") return fields;
        if (n == "PAGE") return PlaceValue{count ? std::string() : pg.PageText(), true};
        // The condition form gets "ORDER BY id" where the argument form gets just "id", so a
        // template of the argument form writes the keywords itself. The count needs no order or
        // page, so both are blank there.
        if (n == "ORDERBY") {
          if (count || ordering.empty()) return PlaceValue{"", true};
          return PlaceValue{form == SelTypeCondTemplate ? "ORDER BY " + ordering : ordering, true};
        }
        if (n == "CONDI") {
          if (form == SelTypeCondTemplate) return PlaceValue{condi, true};
          return std::nullopt;
        }
        if (form != SelTypeArgTemplate) return std::nullopt;
        // An argument that is absent gives nothing, while one that is present but empty gives
        // empty text.
        auto m = args.val.ValueByName(n);
        if (!m) return std::nullopt;
        return Arg(std::string(n));
      });
    };
    auto [rowText, e1] = fill(sel.StringByName("sql", ""), false, Fields(false));
    if (e1) return {0, "", e1};
    std::string countText;
    if (countWanted) {
      auto [tmpl, fromSql] = CountTemplate();
      auto [t, e2] = fill(tmpl, true, fromSql ? Fields(true) : std::nullopt);
      if (e2) return {0, "", e2};
      countText = std::move(t);
    }
    return dao.QueryCustomEx([&] { return countText; }, [&] { return rowText; }, RowCallback(), nullptr,
                             [&] { return Target(); }, [&](int64_t cnt) { SetCount(cnt); });
  }
};

std::pair<int, utils::Error> RunForm(int form, const std::string& dsid, const std::string& dbname,
                                     const SuperValue& sel, const std::string& single, const QryArgs& args,
                                     HttpRec& rec) {
  auto dao = dbname.empty() ? PrjDBUtils::NewDAOHelper(dsid) : PrjDBUtils::NewDAOHelperEx(dsid, dbname);
  // Runs before any statement text is built, so the host can prepare the object that Param later
  // asks for values. The host only borrows the pointer.
  rec.ActionEx(ActDAOReady, {std::any(dao.get())});
  Query q{rec, sel, args, single, *dao, {}, {}, false, {}};
  q.pg.page = rec.QryAsInt("page", -1);
  q.pg.pagesize = rec.QryAsInt("pagesize", defaultPageSize);
  q.pg.reqcnt = rec.QryAsInt("reqcnt", 1);
  q.pg.posi = rec.QryAsInt("posi", -1);
  q.pg.num = rec.QryAsInt("num", defaultPageSize);
  // Page 2 asks for a total unless reqcnt is 0. A single read, or a request with posi but no page,
  // gets none.
  q.countWanted = single.empty() && q.pg.page != -1 && q.pg.reqcnt != 0;
  const std::string reqOrder = rec.QryAsStringEx("orderby", "", false);
  std::optional<std::string> checked;
  // A request ordering that fails the check is not an error: the definition's own "orderby" takes
  // its place.
  if (!reqOrder.empty()) checked = CheckedOrderBy(reqOrder);
  q.ordering = checked ? *checked : sel.StringByName("orderby", "");

  auto [n, sql, err] = form == SelTypeBuilt ? q.RunBuilt() : q.RunTemplate(form);
  if (err) {
    rec.Resp.SetKeyValues("code", int64_t{-1}, "errcode", int64_t{ErrcodeDB}, "msg", err.Text());
  } else {
    rec.Resp.SetKeyValue("code", int64_t{0});
  }
  if (form == SelTypeBuilt && traceQuerySQL == 1)
    utils::GlobalLogger()->DebugTypef("DB", "%s", dbutils::MaskSqlForDiagnostics(sql));
  // Read from the definition, so a request cannot switch it on with a key of its own.
  if (sel.IntByName("__tracesql", 0) == 1) rec.Resp.SetKeyValue("tracesql", sql);
  if (!rec.BeforeResponse || rec.BeforeResponse()) rec.CheckResponseAsJson();
  dao->Close();
  return {0, err};
}

// The second key is read only when the first is empty. If a body has both "__resid" and "id", "id"
// therefore stays in Req and can serve as an argument.
std::string ReadEither(HttpRec& rec, std::string_view first, std::string_view second) {
  std::string v = rec.QryAsStringEx(first, "", true);
  if (v.empty()) v = rec.QryAsStringEx(second, "", true);
  return v;
}

}  // namespace

std::string ReadDataSourceKey(HttpRec& rec) { return ReadEither(rec, "__datasource", "datasourceid"); }
std::string ReadResIdKey(HttpRec& rec) { return ReadEither(rec, "__resid", "id"); }

std::pair<int, utils::Error> OnHttpDBCommQry(HttpRec& rec, const HostArgs& hostArgs) {
  // The code below dereferences Req, so a request without a body gets an empty object.
  if (!rec.Req) rec.Req = wrapper::NewSVObject();
  // The control keys are taken out before args is chosen, because Req itself may become the
  // arguments object and they would count as arguments.
  const std::string dsid = ReadDataSourceKey(rec);
  const std::string dbname = rec.QryAsStringEx("__dbname", "", true);
  const std::string resid = ReadResIdKey(rec);
  if (resid.empty()) return {ErrcodeResConf, utils::Errorf("请指定资源ID(resid)[%s]", "")};
  std::string single;
  const std::string s1 = rec.QryAsStringEx("__single", "", true);
  if (!s1.empty()) {
    // A true word means the usual place, "data"; other text is itself the path in the reply, so
    // "user" puts the result under "user".
    single = IsTrueWord(s1) ? "data" : s1;
  } else if (IsTrueWord(rec.QryAsStringEx("single", "", true))) {
    single = "data";
  }
  // With host arguments and no "args", an empty object is made for them. The other members of Req
  // then no longer count as arguments, though "args." URL parameters still do.
  if (!hostArgs.empty() && !rec.Req->Exists("args")) rec.Req->SetKeyValue("args", wrapper::NewSVObject());
  QryArgs args;
  auto a = rec.Req->ValueByName("args");
  args.val = a ? *a : *rec.Req;
  rec.RangeURLParam([&](const std::string& name, const std::string& value) {
    // The length test drops a bare "args." with no name after it; "args.id" sets "id".
    if (name.size() > 5 && name.compare(0, 5, "args.") == 0) args.val.SetKeyString(name.substr(5), value);
    return true;
  });
  // Must stay after the URL loop, so that a request value of the same name is overwritten before
  // the name is marked trusted.
  for (const auto& [name, value] : hostArgs) {
    args.val.SetKeyString(name, value);
    args.trusted.insert(name);
  }
  return OnHttpDBCommQryEx(dsid, dbname, resid, single, args, rec);
}

std::pair<int, utils::Error> OnHttpDBCommQryEx(std::string dsid, const std::string& dbname, const std::string& resid,
                                               const std::string& single, const QryArgs& args, HttpRec& rec) {
  if (resid.empty()) return {ErrcodeResConf, utils::Error("未指定资源id(id)")};
  // Lowest in rank: the definition's own "__datasource" below replaces both this default and the
  // request's choice.
  if (dsid.empty()) dsid = std::string(defaultDataSourceID);
  if (dsid.empty()) return {ErrcodeResConf, utils::Error("未指定数据源id(datasourceid)")};
  auto def = ResolveDBRes(rec, resid);
  if (!def) return {ErrcodeResConf, utils::Errorf("无法找到对应的数据资源[%s]", resid)};
  // Comes before RunForm creates a data-access object, so a refused request runs no statement.
  if (!checkVarByResConf(def->ValueByName("check"), rec)) return {0, utils::Error()};
  const std::string own = def->StringByName("__datasource", "");
  if (!own.empty()) dsid = own;
  auto sel = def->ValueByName("$sel");
  if (!sel) return {ErrcodeResConf, utils::Errorf("配置非法[%s],找不到对应的[$sel]配置", resid)};
  // A definition without "type" counts as 0, the built form.
  switch (sel->IntByName("type", 0)) {
    case SelTypeBuilt:
      return OnHttpDBCommQryResType0(dsid, dbname, *sel, single, args, rec);
    case SelTypeArgTemplate:
      return OnHttpDBCommQryResType1(dsid, dbname, *sel, single, args, rec);
    case SelTypeCondTemplate:
      return OnHttpDBCommQryResType2(dsid, dbname, *sel, single, args, rec);
    default:
      return {0, utils::Error()};
  }
}

// The three entries below skip the lookup, the check and the choice of data source made in
// OnHttpDBCommQryEx, so a direct caller must have settled those.
std::pair<int, utils::Error> OnHttpDBCommQryResType0(const std::string& dsid, const std::string& dbname,
                                                     const SuperValue& sel, const std::string& single,
                                                     const QryArgs& args, HttpRec& rec) {
  return RunForm(SelTypeBuilt, dsid, dbname, sel, single, args, rec);
}

// This form does not read the "args" and "conf" sections of sel; placeholders that are not
// reserved come straight from the request's arguments.
std::pair<int, utils::Error> OnHttpDBCommQryResType1(const std::string& dsid, const std::string& dbname,
                                                     const SuperValue& sel, const std::string& single,
                                                     const QryArgs& args, HttpRec& rec) {
  return RunForm(SelTypeArgTemplate, dsid, dbname, sel, single, args, rec);
}

// Here arguments reach the statement only as conditions in "$CONDI$", and the "conf" section is
// not read.
std::pair<int, utils::Error> OnHttpDBCommQryResType2(const std::string& dsid, const std::string& dbname,
                                                     const SuperValue& sel, const std::string& single,
                                                     const QryArgs& args, HttpRec& rec) {
  return RunForm(SelTypeCondTemplate, dsid, dbname, sel, single, args, rec);
}

}  // namespace PrjHttpServ
