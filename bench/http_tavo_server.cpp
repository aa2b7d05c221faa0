// The framework's HTTP server under load: "/hello" (default route) and
// "/json20" (an HttpRec reply of 20 members); with a third argument, the
// files of that directory under "/files/". Prints its port, serves until
// killed. Usage: http_tavo_server [io threads] [handler threads] [web root]
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "httprec.h"
#include "httpserver.h"
#include "json20.h"
#include "prjhttputils.h"

using namespace PrjHttpUtils;

int main(int argc, char** argv) {
  ServerOptions o;
  o.Addr = "127.0.0.1:0";
  o.IOThreads = argc > 1 ? std::atoi(argv[1]) : 2;
  if (argc > 2) o.HandlerThreads = std::atoi(argv[2]);
  // Shares per route of the table, as the program's server keeps them.
  o.RouteOf = [](std::string_view path) { return DefaultServeMux().Route(path); };
  RegisterHandler();
  HandleFunc("/json20", [](ResponseWriter& w, HttpRequest& r) {
    HttpRec rec(w, r);
    rec.CheckDecodeBody();
    Json20Fill(rec.Resp);
    rec.ResponseAsJSON();
  });
  if (argc > 3) StartWebRoot("/files/", argv[3]);
  HttpServer svr(o, [](ResponseWriter& w, HttpRequest& r) { DefaultServeMux().Serve(w, r); });
  if (auto err = svr.Listen()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  std::printf("%d\n", svr.Port());
  std::fflush(stdout);
  svr.Serve();
}
