/*
 * Registers one route whose handler ignores the request and returns 0 with no error.
 */
#include "proj.machinemanage.controller.h"

#include "proj.dbcomm.http.comm.h"

namespace tollgate {

std::pair<int, utils::Error> OnHttprate(const SysUserRec*, PrjHttpUtils::HttpRec&) { return {0, {}}; }

void RegisterMachinemanageFunc() { ProjHandleFunc("/vey-robot/rate", OnHttprate); }

}  // namespace tollgate
