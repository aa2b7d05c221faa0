// The program tollgate: the start-up sequence, then serving until the
// server returns.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "proj.app.h"

#ifndef TOLLGATE_BUILD_STAMP
#define TOLLGATE_BUILD_STAMP "00000000000000"
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const int status = tollgate::RunApp(args, TOLLGATE_BUILD_STAMP);
  // Queue workers, clients and timers are detached tasks that run until the
  // process ends; ending without static destructors keeps them from meeting
  // destroyed objects. The logger was closed (and flushed) by RunApp.
  std::fflush(nullptr);
  std::_Exit(status);
}
