// A line opened again after a loss: on the same inbox, which forgets the loss, with the frame
// the controller last gave; a line that cannot be had yet is refused and stays lost.
#include <gtest/gtest.h>

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/line/lines.h"
#include "tests/e2e/files.h"
#include "tests/platform_line/collector.h"

namespace {

TEST(ReopenableLine, OpensTheSameDeviceAgainAsItStoodAndTheInboxForgetsTheLoss) {
  int master = -1;
  int slave = -1;
  char name[128];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0) << std::strerror(errno);
  std::string error;
  // The first argument is the setting that reopen() opens again; the second is the line used until
  // then.
  std::unique_ptr<line::Line> line =
      line::make_reopenable_line(name, line::open_line(name, &error));
  line_test::Collector inbox;
  inbox.attach_to(*line);
  // Stop bits are counted in halves, so 4 means two stop bits, seen below as CSTOPB. The format is
  // set once, before the loss, so finding it afterwards shows that reopen() applied it again.
  line->set_format({19200, 8, line::Parity::kNone, 4});

  // The loss is reported by hand while the pseudo-terminal stays open, so the device can be had
  // again at once.
  inbox.report_lost("hung up");
  ASSERT_TRUE(inbox.lost());
  ASSERT_TRUE(line->reopen(&error)) << error;
  EXPECT_FALSE(inbox.lost());
  termios now{};
  // The test's own slave descriptor refers to the same terminal, so it shows the settings the
  // reopened line made.
  ASSERT_EQ(tcgetattr(slave, &now), 0);
  EXPECT_EQ(cfgetospeed(&now), static_cast<speed_t>(B19200));
  EXPECT_NE(now.c_cflag & CSTOPB, 0u);
  ASSERT_EQ(write(master, "back", 4), 4);
  EXPECT_EQ(inbox.wait_bytes([](const std::string& got) { return got == "back"; }), "back");

  // The inbox is detached before the line goes, and the line is closed before both ends of its
  // terminal.
  line->attach(nullptr);
  line.reset();
  close(master);
  close(slave);
}

TEST(ReopenableLine, LineThatCannotBeOpenedYetIsRefusedAndStaysLostUnderItsName) {
  const e2e::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir / "tty";
  // The wrapped line is a loop, while the path names a file that does not exist. A failed reopen()
  // therefore names the path in its error, and name() still answers "loop".
  std::unique_ptr<line::Line> line = line::make_reopenable_line(path, line::make_loop_line());
  line_test::Collector inbox;
  line->attach(&inbox);
  inbox.report_lost("gone");
  std::string error;
  EXPECT_FALSE(line->reopen(&error));
  EXPECT_NE(error.find(path), std::string::npos) << error;
  EXPECT_TRUE(inbox.lost());
  EXPECT_EQ(line->name(), "loop");
  line->attach(nullptr);
}

}  // namespace
