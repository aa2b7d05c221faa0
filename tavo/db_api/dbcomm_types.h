// Codes and package settings of the generic database API: the host hook's
// action codes, the update kinds, the query forms and the errcodes that the
// API hands back to its host. Constants only.
#pragma once

#include <string_view>

namespace PrjHttpServ {

// Action codes of HttpRec::OnActionEx as the API asks them. Arguments and
// answers (std::any):
//   ActGetResConf   (std::string id)      -> wrapper::SuperValue (an empty
//                                            handle: no such resource)
//   ActCheckVar     (std::string name)    -> the variable's value (text,
//                                            number, time or bytes)
//   ActDAOReady     (PrjDBUtils::DAOHelper*) -> ignored by queries; for
//                                            updates an int 1 says the host
//                                            replied (a failure): no write
//   ActBeforeInsert (PrjDBUtils::DAOHelper*) -> bool; false cancels
//   ActBeforeDelete (PrjDBUtils::DAOHelper*) -> bool; false cancels
//   ActAfterUpdate  (PrjDBUtils::DAOHelper*, std::string url, int kind)
//                                         -> int; 1 suppresses the reply
inline constexpr int ActBeforeInsert = 2;
inline constexpr int ActBeforeDelete = 3;
inline constexpr int ActGetResConf = 4097;
inline constexpr int ActDAOReady = 4098;
inline constexpr int ActAfterUpdate = 4099;
inline constexpr int ActCheckVar = 4100;

// Update kinds (request key "__type").
inline constexpr int UpTypeInsertOrUpdate = 0;
inline constexpr int UpTypeUpdate = 1;
inline constexpr int UpTypeInsert = 2;
inline constexpr int UpTypeDelete = 3;

// Statement forms of "$sel"."type".
inline constexpr int SelTypeBuilt = 0;
inline constexpr int SelTypeArgTemplate = 1;
inline constexpr int SelTypeCondTemplate = 2;

inline constexpr int ErrcodeResConf = 503;
inline constexpr int ErrcodeDB = 504;
inline constexpr int ErrcodeMissingKey = 20000;

inline constexpr std::string_view defaultDataSourceID = "main";
inline constexpr int defaultPageSize = 20;
inline constexpr std::string_view resultKey = "data";
inline constexpr int traceQuerySQL = 0;

}  // namespace PrjHttpServ
