/*
 * Carries one update request from its parameters to a committed write and a JSON reply.
 * innerInvokeDBCommUpdateRes resolves the resource definition, lets its check refuse, and merges
 * definition, body and URL values into a DBCommUpdateConf. OnHttpDBCommUpdateEx then connects,
 * opens the write, runs the single DAO call that the batch flag or the kind selects, commits and
 * replies. The conf also travels back: the write leaves the failed statement in err_sql, and the
 * caller puts it into the response when tracing is on.
 */
#include "dbcommupdate.h"

#include <any>
#include <memory>
#include <variant>
#include <vector>

#include "dbcomm_types.h"
#include "dbcommqry.h"
#include "dbconn.h"
#include "dbrows.h"
#include "requestframe.h"
#include "writer.h"
#include "fmt.h"
#include "logger.h"
#include "time_routines.h"
#include "valconv.h"

namespace PrjHttpServ {

namespace {

bool IsExtraMember(std::string_view name) { return name == "__insert" || name == "__update" || name == "__uptype"; }

// Key columns of a list (";"-separated, else ","), empty parts dropped.
std::vector<std::string> KeyColumns(const std::string& keyfields) {
  // An empty part, as in "id;;code", would otherwise count as a column with no name and make every
  // record miss a key.
  std::vector<std::string> keys;
  for (auto& k : dbutils::SplitKeyFields(keyfields)) {
    if (!k.empty()) keys.push_back(std::move(k));
  }
  return keys;
}

// Some key column is missing, null or empty in the record (a null value
// is left out of the statement, so it would not limit it either).
bool MissesAKey(const SuperValue& rec, const std::string& keyfields) {
  // With no key columns the loop never runs and the answer is false, so a caller that requires a
  // key must test keyfields.empty() itself.
  for (const auto& k : KeyColumns(keyfields)) {
    if (std::holds_alternative<std::monostate>(rec.VarByName(k)) || rec.StringByName(k, "").empty()) return true;
  }
  return false;
}

// Content of the record, the definition's extras not counted.
bool HasContent(const SuperValue& rec) {
  if (rec.IsArray()) return rec.Length() > 0;
  if (!rec.IsObject()) return false;
  bool any = false;
  rec.Range([&](std::string_view k, const SuperValue&) {
    // The walk stops at the first member that is not an extra; a record holding only "__insert"
    // and "__update" runs to the end and counts as empty.
    any = !IsExtraMember(k);
    return !any;
  });
  return any;
}

// A hook's answer "true with the boolean false".
bool Cancelled(const std::pair<bool, std::any>& a) {
  if (!a.first) return false;
  // The pointer form of any_cast gives nullptr for another type instead of throwing, so an answer
  // of int 0 or an empty value does not cancel.
  const auto* b = std::any_cast<bool>(&a.second);
  return b && !*b;
}

// A hook's answer "true with the number 1", as int or int64_t: the host took over the reply. Other
// types, a boolean true included, do not count.
bool Suppressed(const std::pair<bool, std::any>& a) {
  if (!a.first) return false;
  if (const auto* i = std::any_cast<int>(&a.second)) return *i == 1;
  if (const auto* l = std::any_cast<int64_t>(&a.second)) return *l == 1;
  return false;
}

// The "fieldtype" conversion: "datetime" columns become local time text.
PrjDBUtils::DAOHelper::ConvertSQLValueFn FieldTypeConversion(const SuperValue& fieldtype) {
  // fieldtype is captured by value because the function is stored in the conf and runs later,
  // during the write. The value is changed in place, and both paths return false.
  return [fieldtype](std::string& field, std::any& value) {
    if (fieldtype.StringByName(field, "") != "datetime") return false;
    const utils::Time t = utils::GetDateTimeValue(value, utils::Time());
    // A zero time means no date could be read; the value then stays as it came.
    if (!t.IsZero()) value = std::any(utils::DateTimeString(t.Local()));
    return false;
  };
}

}  // namespace

std::pair<int, utils::Error> OnHttpDBCommUpdateRes(HttpRec& rec) { return innerInvokeDBCommUpdateRes(rec, 0); }

std::pair<int, utils::Error> innerInvokeDBCommUpdateRes(HttpRec& rec, int batchFlag) {
  if (!rec.Req) rec.Req = wrapper::NewSVObject();
  std::string dsid = ReadDataSourceKey(rec);
  const std::string resid = ReadResIdKey(rec);
  if (resid.empty()) return {ErrcodeResConf, utils::Errorf("请指定资源ID(resid)[%s]", "")};
  auto def = ResolveDBRes(rec, resid);
  if (!def) return {ErrcodeResConf, utils::Errorf("无法找到对应的数据资源[%s]", resid)};
  const std::string own = def->StringByName("__datasource", "");
  // The definition's own data source wins over the one read from the request.
  if (!own.empty()) dsid = own;
  // A failed check has already sent its refusal, so this returns code 0 without an error to keep
  // the host from replying again.
  if (!checkVarByResConf(def->ValueByName("check"), rec)) return {0, utils::Error()};
  auto upd = def->ValueByName("$update");
  if (!upd) return {ErrcodeResConf, utils::Errorf("对应的数据资源[%s], $update配置不完整", resid)};

  DBCommUpdateConf conf;
  conf.table = upd->StringByName("table", "");
  conf.keyfields = upd->StringByName("keyfields", "");
  conf.ignoreupdatefields = upd->StringByName("ignoreupdatefields", "");
  const std::string insertifempty = upd->StringByName("insertifempty", "");
  conf.tracesql = upd->IntByName("__tracesql", 0);
  if (auto ft = upd->ValueByName("fieldtype")) conf.OnConvertSQLValueFunc = FieldTypeConversion(*ft);
  conf.batchupflag = batchFlag == 1 ? 1 : 0;
  // The request may name the table only when the definition leaves it open. That name is client
  // text bound for the SQL, hence the quoting as an identifier.
  if (conf.table.empty()) {
    const std::string t = rec.QryAsStringEx("table", "", true);
    if (!t.empty()) conf.table = dbutils::QuoteIdent(t);
  }
  SuperValue data = *rec.Req;
  // A batch keeps the whole request, because its rows are under "list"; a single write takes the
  // "data" member, or the whole request when there is none.
  if (!conf.batchupflag) {
    if (auto d = rec.Req->ValueByName("data")) data = *d;
  }
  int64_t uptype = rec.QryAsInt("__type", 0);
  if (data.IsObject()) {
    for (const char* k : {"__insert", "__update", "__uptype"}) data.RemoveKey(k);
  }
  // With insertifempty "id", a record whose id is empty becomes an insert and one with id 7 an
  // update. A batch decides this for each row through "__uptype", a single write once through
  // uptype.
  if (!insertifempty.empty()) {
    if (conf.batchupflag) {
      if (auto list = data.ValueByName("list")) {
        list->Range([&](std::string_view, const SuperValue& item) {
          item.SetKeyValue("__uptype", int64_t{item.IfOneOfFieldsIsEmpty(insertifempty) ? UpTypeInsert : UpTypeUpdate});
          return true;
        });
      }
    } else if (uptype >= UpTypeInsertOrUpdate && uptype <= UpTypeInsert) {
      uptype = data.IfOneOfFieldsIsEmpty(insertifempty) ? UpTypeInsert : UpTypeUpdate;
    }
  }
  // These must follow the removal above, or the definition's own extras would be dropped along
  // with the client's.
  if (auto ins = upd->ValueByName("insert")) data.SetKeyValue("__insert", *ins);
  if (auto up = upd->ValueByName("update")) data.SetKeyValue("__update", *up);
  if (!conf.batchupflag) {
    // A URL parameter such as data.name=x sets the member "name", replacing one from the body. A
    // bare "data." has no member name and is skipped, and the extras are refused again because the
    // definition's are already in place.
    rec.RangeURLParam([&](const std::string& name, const std::string& value) {
      if (name.size() > 5 && name.compare(0, 5, "data.") == 0 && !IsExtraMember(std::string_view(name).substr(5)))
        data.SetKeyString(name.substr(5), value);
      return true;
    });
    // Tested after the URL values went in, so a key may arrive as data.id=7. Only updates are
    // refused here; insert-or-update and delete are tested in OnHttpDBCommUpdateEx.
    if (uptype == UpTypeUpdate && (data.IfOneOfFieldsIsEmpty(conf.keyfields) || MissesAKey(data, conf.keyfields)))
      return {ErrcodeMissingKey, utils::Error("更新参数不完整:缺少更新主键对应的值!")};
  }
  conf.dbname = rec.QryAsStringEx("__dbname", "", true);
  conf.trans = upd->BoolByName("trans", false);
  conf.uptype = uptype;
  conf.req = &rec;
  conf.data = data;
  conf.datasourceid = dsid;
  auto result = OnHttpDBCommUpdateEx(conf);
  if (!conf.err_sql.empty() && conf.tracesql == 1) rec.Resp.SetKeyValue("errsql", conf.err_sql);
  return result;
}

std::pair<int, utils::Error> OnHttpDBCommUpdateEx(DBCommUpdateConf& conf) {
  if (conf.datasourceid.empty()) conf.datasourceid = std::string(defaultDataSourceID);
  if (conf.datasourceid.empty()) return {ErrcodeResConf, utils::Error("未指定数据源id(datasourceid)")};
  HttpRec& rec = *conf.req;
  auto dao = conf.dbname.empty() ? PrjDBUtils::NewDAOHelper(conf.datasourceid)
                                 : PrjDBUtils::NewDAOHelperEx(conf.datasourceid, conf.dbname);
  if (auto err = dao->PrepareDBConn()) return {ErrcodeResConf, err};
  std::string trace;
  if (conf.tracesql == 1) {
    // Gathers the statements of this write; a successful reply carries them as "tracesql", while a
    // failure reports err_sql instead.
    dao->DBConn->OnExecSQLFunc = [&trace](std::string* sql, const dbutils::SqlArgs&) {
      trace += utils::Sprintf("%s;\r\n\r\n", *sql);
    };
  }
  dao->Updatetable = conf.table;
  dao->Keyfields = conf.keyfields;
  dao->IngoreInsertFields = conf.ignoreinsertfields;
  // Without "trans" the write still goes through a WriteTxn, in autocommit mode, so the code below
  // has one path for both. BeginError must be read before any hook or statement runs.
  std::unique_ptr<dbutils::WriteTxn> tx = RequestFrame(rec).Open(
      *dao->DBConn, conf.trans ? dbutils::WriteTxn::kTransaction : dbutils::WriteTxn::kAutocommit);
  if (auto err = tx->BeginError()) return {ErrcodeDB, err};
  dao->OnConvertSQLValueFunc = conf.OnConvertSQLValueFunc;
  // The host's work before the write failed and was answered: nothing is written.
  if (Suppressed(rec.ActionEx(ActDAOReady, {std::any(dao.get())}))) return {0, utils::Error()};

  PrjDBUtils::DAOResult res;
  const int kind = static_cast<int>(conf.uptype);
  // The batch flag is tested first, so for a batch the kind selects no branch here and is only
  // handed on to BatchUpdate.
  if (conf.batchupflag == 1) {
    res = dao->BatchUpdate(tx->Write(), conf.data, "", kind, nullptr);
  } else if (kind == UpTypeInsert) {
    if (Cancelled(rec.ActionEx(ActBeforeInsert, {std::any(dao.get())}))) return {0, utils::Error()};
    res = dao->InsertEx(tx->Write(), conf.data, "", nullptr, nullptr);
  } else if (kind == UpTypeUpdate) {
    if (conf.keyfields.empty()) return {ErrcodeMissingKey, utils::Error("缺少指定更新主键!!!")};
    res = dao->UpdateEx(tx->Write(), conf.data, conf.ignoreupdatefields, nullptr, nullptr);
  } else if (kind == UpTypeDelete) {
    if (Cancelled(rec.ActionEx(ActBeforeDelete, {std::any(dao.get())}))) return {0, utils::Error()};
    // When no key columns are named MissesAKey passes, and HasContent is what stops a record
    // without any condition. The definition's extras do not count as one.
    if (!HasContent(conf.data) || MissesAKey(conf.data, conf.keyfields))
      return {ErrcodeMissingKey, utils::Error("缺少指定删除条件!!!")};
    res = dao->Delete(tx->Write(), conf.data, conf.keyfields, nullptr);
  } else {
    // Kind 0 lands here, and so does any number that is not insert, update or delete.
    if (conf.keyfields.empty()) return {ErrcodeMissingKey, utils::Error("缺少指定更新主键!!!")};
    if (MissesAKey(conf.data, conf.keyfields))
      return {ErrcodeMissingKey, utils::Error("更新参数不完整:缺少更新主键对应的值!")};
    res = dao->InsertOrUpdate(tx->Write(), conf.data, "", "", nullptr, nullptr);
  }
  auto& [rows, sql, err] = res;
  if (!err && tx && tx->Open()) {
    // The commit's error takes the place of the write's, so both failures share the rollback, log
    // and return below.
    err = tx->Commit();
  }
  if (err) {
    if (tx) (void)tx->RollBack();
    // The log gets masked text, while err_sql keeps the statement as it was run;
    // innerInvokeDBCommUpdateRes adds it to the response only when tracing is 1.
    utils::GlobalLogger()->WarnTypef("DB", "sql:%s, err:%s", dbutils::MaskSqlForDiagnostics(sql),
                                     dbutils::MaskSqlErrorForDiagnostics(err.Text()));
    conf.err_sql = sql;
    return {ErrcodeDB, err};
  }
  // The host hears only of writes that touched rows; with 0 rows the hook is skipped and the reply
  // says upcnt 0.
  if (rows > 0 &&
      Suppressed(rec.ActionEx(ActAfterUpdate, {std::any(dao.get()), std::any(rec.ReqR->RequestURI), std::any(kind)})))
    return {0, utils::Error()};
  rec.Resp.SetKeyValue("code", int64_t{0});
  rec.Resp.SetKeyValue("upcnt", rows);
  if (conf.tracesql == 1 && !trace.empty()) rec.Resp.SetKeyValue("tracesql", trace);
  if (!rec.BeforeResponse || rec.BeforeResponse()) rec.ResponseAsJSON();
  return {0, utils::Error()};
}

}  // namespace PrjHttpServ
