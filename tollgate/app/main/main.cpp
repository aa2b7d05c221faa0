// The program tollgate: the start-up sequence, then serving until the
// server returns.
#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "app.h"
#include "fileutil.h"
#include "graceful_stop.h"

// Written by the build (build_stamp.cpp and version.cpp in the build tree).
extern const char kTollgateBuildStamp[];
extern const char kTollgateVersion[];

namespace {

// Every connection holds a descriptor: take all that the hard limit allows.
void RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) std::perror("tollgate: raising the open-file limit");
}

// Large blocks (reply texts, request bodies, result buffers) are mapped on
// their own and given back when freed. By default the allocator raises its
// mapping threshold to the largest block freed so far (up to 32 MB), after
// which every thread's heap keeps the high-water mark of large replies.
void BoundHeapRetention() {
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

// The signals are taken before anything else of the program runs: the
// executable's pre-initialisers run before the static set-up of every
// library (its own units included), so a stop signal at any moment after
// the libraries are mapped ends the program with its stop status. Before
// that the closed standard streams get /dev/null, so that neither the
// signal pipe nor any later file takes their numbers. Only system calls
// run here.
void TakeSignalsFirst(int, char**, char**) {
  utils::OpenClosedStandardFds();
  tollgate::InstallStopSignalHandler();
}
[[gnu::section(".preinit_array"), gnu::used]] void (*kTakeSignalsFirst)(int, char**, char**) = TakeSignalsFirst;

}  // namespace

int main(int argc, char** argv) {
  RaiseOpenFileLimit();
  BoundHeapRetention();
  std::vector<std::string> args(argv, argv + argc);
  int status = 1;
  // Caught here so that the start-up unwinds (DeferProj runs) before the
  // failure ends the process.
  try {
    status = tollgate::RunApp(args, kTollgateBuildStamp, kTollgateVersion);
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
