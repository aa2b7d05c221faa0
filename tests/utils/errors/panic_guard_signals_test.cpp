// The failure guard's handlers of fatal signals as the process starts with
// them: all five in a normal build; a fuzz build (TAVO_FUZZING, also built
// from this file) leaves SIGABRT and SIGILL to the fuzzer.
#include <gtest/gtest.h>

#include <csignal>

#include "panic_guard.h"

namespace {

bool Handled(int sig) {
  struct sigaction sa {};
  sigaction(sig, nullptr, &sa);
  if (sa.sa_flags & SA_SIGINFO) return sa.sa_sigaction != nullptr;
  return sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN;
}

TEST(FatalSignals, HandlersOfTheBuild) {
  utils::InstallFatalSignalHandlers();  // done at start-up already: no change
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE}) EXPECT_TRUE(Handled(sig)) << sig;
#ifdef TAVO_FUZZING
  const bool guarded = false;
#else
  const bool guarded = true;
#endif
  EXPECT_EQ(Handled(SIGABRT), guarded);
  EXPECT_EQ(Handled(SIGILL), guarded);
}

}  // namespace
