// Internal to the unit: the two dialers, each in its own file so that the
// plain one compiles without TLS.
#pragma once

#include "wsconn.h"

namespace PrjHttpWs::detail {

std::pair<std::shared_ptr<IWsConn>, utils::Error> DialPlain(const WsUrl& u, const std::string& url,
                                                            const std::string& origin, const WsDialOptions& opts);
std::pair<std::shared_ptr<IWsConn>, utils::Error> DialTls(const WsUrl& u, const std::string& url,
                                                          const std::string& origin, const WsDialOptions& opts);

}  // namespace PrjHttpWs::detail
