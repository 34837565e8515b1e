// How a program ends on a signal, each case in a child process: in order on the CPU thread's
// look, at once on a second signal, by the signal's own default action every time (so its
// status names the signal), clean-ups first, and a signal ignored at start left ignored.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include "platform/host/exit_signals.h"

namespace {

void say_cleaned() {
  constexpr char kText[] = "cleaned up\n";
  [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, kText, sizeof kText - 1);
}

TEST(ExitSignalsDeathTest, AnEndingSignalIsRecordedAndEndsTheProcessInOrder) {
  EXPECT_EXIT(
      {
        host::end_signals_in_order();
        host::at_end(say_cleaned);
        raise(SIGTERM);
        // Recorded only: the process goes on until its CPU thread looks.
        if (host::pending_end_signal().load() != SIGTERM) _exit(3);
        host::end_if_signalled();
        _exit(4);
      },
      testing::KilledBySignal(SIGTERM), "cleaned up");
}

TEST(ExitSignalsDeathTest, ASecondEndingSignalEndsTheProcessAtOnce) {
  EXPECT_EXIT(
      {
        host::end_signals_in_order();
        raise(SIGHUP);
        raise(SIGHUP);
        _exit(4);
      },
      testing::KilledBySignal(SIGHUP), "");
}

TEST(ExitSignalsDeathTest, AFatalSignalRunsTheCleanUpsAndKeepsItsStatus) {
  EXPECT_EXIT(
      {
        host::at_end(say_cleaned);
        raise(SIGUSR1);
        _exit(4);
      },
      testing::KilledBySignal(SIGUSR1), "cleaned up");
}

TEST(ExitSignalsDeathTest, ASignalIgnoredAtStartStaysIgnored) {
  EXPECT_EXIT(
      {
        signal(SIGHUP, SIG_IGN);
        host::end_signals_in_order();
        raise(SIGHUP);
        _exit(host::pending_end_signal().load() == 0 ? 7 : 8);
      },
      testing::ExitedWithCode(7), "");
}

}  // namespace
