/*
 * Lists projects through the shared list query and reloads the report subscriptions on request.
 */
#include "project_list.h"

#include <string>

#include "route_wrappers.h"
#include "subscriptions.h"
#include "web_common.h"

namespace tollgate {

using PrjHttpUtils::HttpRec;

std::pair<int, utils::Error> OnHttpProject(const SysUserRec* user, HttpRec& rec) {
  WebListQuery q;
  q.datasourceid = "main";
  q.projectFilter = true;
  q.build = [](const std::string& projects, dbutils::SqlArgs&) {
    std::string sql = "SELECT fid, fname FROM sys_projects";
    // An empty project list adds no WHERE, so every project is returned.
    if (!projects.empty()) sql += " WHERE fid IN (" + stranalysis(projects) + ")";
    return sql;
  };
  return RunWebListQuery(user, rec, q);
}

std::pair<int, utils::Error> OnHttpReloadUserSub(const SysUserRec*, HttpRec& rec) {
  if (auto err = ReloadWarningReportSubscrible()) {
    // The handler replies itself and returns 0; a non-zero code would make the wrapper send its
    // own failure reply.
    rec.ResponseJSONValues("code", -1, "msg", err.Text());
    return {0, {}};
  }
  rec.ResponseJSONValues("code", 0);
  return {0, {}};
}

void Registersubmanage() {
  ProjHandleFunc("/submanage/project", OnHttpProject);
  ProjHandleFunc("/submanage/reload", OnHttpReloadUserSub);
}

}  // namespace tollgate
