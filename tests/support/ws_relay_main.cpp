// The relay as a program: ws_relay [--tls] [--port N]; prints its address
// (and, with TLS, its certificate) and serves until killed; a port it
// cannot have ends it with status 1 and the reason.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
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
  std::unique_ptr<testsupport::WsRelay> relay;
  try {
    relay = std::make_unique<testsupport::WsRelay>(tls, port);
  } catch (const std::exception& e) {
    std::cerr << "ws_relay: " << e.what() << "\n";
    return 1;
  }
  std::cout << relay->Url("/") << std::endl;
  if (tls) std::cout << relay->CertPem() << std::flush;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
