// Internal to the unit: the shared I/O context of every WebSocket client
// connection, run by two I/O threads made on first use and never stopped.
#pragma once

#include <boost/asio/io_context.hpp>

namespace PrjHttpWs::detail {

boost::asio::io_context& WsIoContext();

}  // namespace PrjHttpWs::detail
