// The host's terminal modes on a pty: the standard speeds, raw mode, the character frame, and
// the settings put back by the guard, at its end and on a fatal signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include "platform/host/exit_signals.h"
#include "platform/host/terminal_mode.h"
#include "platform/host/terminal_restore.h"

namespace {

// A pseudo-terminal pair gives each test a real terminal without hardware. The tests change the
// slave end and read its settings back through settings(), while the master stays open to keep the
// pair alive.
class Pty : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
  void TearDown() override {
    close(master_);
    close(slave_);
  }
  // Asks the system afresh each time, so a test sees what was applied and not what was requested.
  termios settings() const {
    termios now{};
    tcgetattr(slave_, &now);
    return now;
  }

  int master_ = -1;
  int slave_ = -1;
};

TEST(HostTerminalMode, StandardSpeedsAndTheNearestOne) {
  for (uint32_t baud : {50u, 300u, 9600u, 38400u, 115200u, 230400u, 921600u}) {
    EXPECT_TRUE(host::is_standard_speed(baud)) << baud;
  }
  // 1000000 is refused although Linux has a constant for it.
  for (uint32_t baud : {0u, 1u, 9601u, 250000u, 1000000u}) {
    EXPECT_FALSE(host::is_standard_speed(baud)) << baud;
  }
  EXPECT_EQ(host::nearest_speed(9600), B9600);
  // 10000 lies 400 from 9600 and 9200 from 19200. Rates beyond either end go to the last one
  // there: 1 to 50 and 5000000 to 921600.
  EXPECT_EQ(host::nearest_speed(10000), B9600);
  EXPECT_EQ(host::nearest_speed(1), B50);
  EXPECT_EQ(host::nearest_speed(5000000), B921600);
}

TEST_F(Pty, RawModeTakesEachByteAsItIsAtTheSpeedAsked) {
  ASSERT_TRUE(host::set_raw(slave_, 19200));
  const termios raw = settings();
  // With these off there is no line editing or echo, and a byte such as Ctrl-C arrives as data
  // instead of raising a signal.
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(raw.c_iflag & (ICRNL | IXON | ISTRIP), 0u);
  EXPECT_EQ(raw.c_oflag & OPOST, 0u);
  EXPECT_EQ(raw.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  // CLOCAL makes the terminal ignore carrier, so a line with CD off can still be used.
  EXPECT_NE(raw.c_cflag & CLOCAL, 0u);
  EXPECT_EQ(cfgetospeed(&raw), B19200);
  const int not_a_terminal = open("/dev/null", O_RDWR | O_CLOEXEC);
  EXPECT_FALSE(host::set_raw(not_a_terminal, 0));
  close(not_a_terminal);
}

TEST(HostTerminalMode, TheFrameSetsSizeParityAndStopBitsAndNothingElse) {
  termios settings{};
  host::make_raw(&settings);
  const tcflag_t local = settings.c_lflag;
  // The three frames are set on one struct in turn, so a bit left over from an earlier frame
  // shows: the two stop bits asked for here must be gone after the next call, and parity after the
  // last.
  host::set_frame(&settings, 4800, 7, 'E', true);
  EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS7));
  EXPECT_NE(settings.c_cflag & PARENB, 0u);
  // Even parity is PARENB without PARODD; the 'O' frame below sets PARODD.
  EXPECT_EQ(settings.c_cflag & PARODD, 0u);
  EXPECT_NE(settings.c_cflag & CSTOPB, 0u);
  EXPECT_EQ(cfgetospeed(&settings), B4800);
  host::set_frame(&settings, 9600, 5, 'O', false);
  EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS5));
  EXPECT_NE(settings.c_cflag & PARODD, 0u);
  EXPECT_EQ(settings.c_cflag & CSTOPB, 0u);
  host::set_frame(&settings, 9600, 8, 'N', false);
  EXPECT_EQ(settings.c_cflag & PARENB, 0u);
  EXPECT_EQ(settings.c_lflag, local);
}

TEST_F(Pty, TheGuardPutsTheSettingsBackAtItsEnd) {
  const termios found = settings();
  {
    // The guard has to be made before set_raw, as it puts back what it found. The inner block ends
    // its life before the settings are read again.
    host::TerminalGuard guard(slave_);
    ASSERT_TRUE(guard.is_terminal());
    ASSERT_TRUE(host::set_raw(slave_, 300));
  }
  const termios back = settings();
  EXPECT_EQ(back.c_lflag, found.c_lflag);
  EXPECT_EQ(cfgetospeed(&back), cfgetospeed(&found));
  const int not_a_terminal = open("/dev/null", O_RDWR | O_CLOEXEC);
  EXPECT_FALSE(host::TerminalGuard(not_a_terminal).is_terminal());
  close(not_a_terminal);
}

using PtyDeathTest = Pty;

// The child makes the pty raw and dies of a fatal signal; the settings are back as found.
TEST_F(PtyDeathTest, AFatalSignalPutsTheSettingsBack) {
  // The "fast" style forks without starting the program anew, so the child works on this very pty.
  // In the "threadsafe" style it would run SetUp again and change a pty of its own, and the checks
  // below would prove nothing.
  GTEST_FLAG_SET(death_test_style, "fast");
  const termios found = settings();
  EXPECT_EXIT(
      {
        host::install_signal_handlers();
        host::TerminalGuard guard(slave_);
        host::set_raw(slave_, 300);
        raise(SIGQUIT);
      },
      testing::KilledBySignal(SIGQUIT), "");
  // Death by a signal runs no destructors, so the settings can only have been put back on the
  // signal's own path. The parent sees it because both processes share the terminal.
  const termios back = settings();
  EXPECT_EQ(back.c_lflag, found.c_lflag);
  EXPECT_EQ(cfgetospeed(&back), cfgetospeed(&found));
}

}  // namespace
