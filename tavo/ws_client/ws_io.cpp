#include "ws_io.h"

#include <boost/asio/executor_work_guard.hpp>

#include "error.h"
#include "thread.h"

namespace PrjHttpWs::detail {

namespace {

struct IoHolder {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
};

}  // namespace

boost::asio::io_context& WsIoContext() {
  // Never destroyed: the detached I/O threads may outlive every static.
  static IoHolder* holder = [] {
    auto* h = new IoHolder;
    for (int i = 0; i < 2; i++) {
      utils::StartThread("ws-io", [h] {
        // run() returns only when a handler throws; report and go on.
        for (;;) utils::Guarded([h] { h->io.run(); }, "ws-io");
      });
    }
    return h;
  }();
  return holder->io;
}

}  // namespace PrjHttpWs::detail
