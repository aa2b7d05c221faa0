// The relay as a program: ws_relay [--tls] [--port N]; prints its address
// (and, with TLS, its certificate) and serves until killed.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "ws_relay.h"

int main(int argc, char** argv) {
  bool tls = false;
  unsigned short port = 0;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--tls") == 0) {
      tls = true;
    } else if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = static_cast<unsigned short>(std::atoi(argv[++i]));
    } else {
      std::cerr << "usage: ws_relay [--tls] [--port N]\n";
      return 2;
    }
  }
  testsupport::WsRelay relay(tls, port);
  std::cout << relay.Url("/") << std::endl;
  if (tls) std::cout << relay.CertPem() << std::flush;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
