// The program tollgate: the start-up sequence, then serving until the
// server returns.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "proj.app.h"

// Written by the build (build_stamp.cpp in the build tree).
extern const char kTollgateBuildStamp[];

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  int status = 1;
  // Caught here so that the start-up unwinds (DeferProj runs) before the
  // failure ends the process.
  try {
    status = tollgate::RunApp(args, kTollgateBuildStamp);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tollgate: %s\n", e.what());
  } catch (...) {
    std::fputs("tollgate: unknown failure\n", stderr);
  }
  // Queue workers, clients and timers are detached tasks that run until the
  // process ends; ending without static destructors keeps them from meeting
  // destroyed objects. The logger was closed (and flushed) by RunApp.
  std::fflush(nullptr);
  std::_Exit(status);
}
