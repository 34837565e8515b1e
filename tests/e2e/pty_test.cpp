// qsample1 over a pseudo terminal: to a separate unitsim process, and to a unit played by the
// test itself on the pty master, which also reads the line settings qsample1 programmed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>

#include "tests/e2e/expected.h"
#include "tests/e2e/process.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

TEST(OverPty, Qsample1TalksToUnitsimProgram) {
  Child unit(UNITSIM_PATH, {"pty"}, {});
  std::optional<std::string> path = unit.await_err_line("unitsim: serving ", kChildLimit);
  ASSERT_TRUE(path.has_value()) << "unitsim printed no pty path";

  // One client after another on the same pty: the PC-9801 port and the IBM-type port of each
  // IBM-type machine.
  for (const char* machine : {"-M0", "-M1", "-M2", "-M3"}) {
    Outcome o = run(QSAMPLE1_PATH, {machine, "-B2400"}, {{"RS232C_LINE", *path}});
    EXPECT_FALSE(o.timed_out) << machine;
    EXPECT_EQ(o.out, kBanner + result_line("120", "340", "87") + result_line("95", "210", "64") +
                         result_line("300", "45", "92") + "\r\n")
        << machine;
    EXPECT_EQ(o.status, 0) << machine << ": " << o.err;
  }

  unit.signal(SIGTERM);
  EXPECT_EQ(unit.finish().status, 128 + SIGTERM);
}

// A unit whose every result comes with about 9 kB at once: the whole reply reaches the program
// with its status and prompt, so the dialogue keeps the head of each reply and goes on.
TEST(OverPty, LongRepliesAtOnceKeepTheirPrompt) {
  Child unit(UNITSIM_PATH, {"--pad", "9000", "pty"}, {});
  std::optional<std::string> path = unit.await_err_line("unitsim: serving ", kChildLimit);
  ASSERT_TRUE(path.has_value()) << "unitsim printed no pty path";

  for (const char* machine : {"-M0", "-M1"}) {
    Outcome o = run(QSAMPLE1_PATH, {machine}, {{"RS232C_LINE", *path}});
    EXPECT_FALSE(o.timed_out) << machine;
    EXPECT_EQ(o.out, kBanner + result_line("120", "340", "87") + result_line("95", "210", "64") +
                         result_line("300", "45", "92") + "\r\n")
        << machine;
    EXPECT_EQ(o.status, 0) << machine << ": " << o.err;
  }

  unit.signal(SIGTERM);
  EXPECT_EQ(unit.finish().status, 128 + SIGTERM);
}


// Answers of the unit played by the test, by command.
const std::map<std::string, std::string> kAnswers = {
    {"GS 0", "12 34 56!junk 1 2>"}, {"N", "%>"}, {"E", "!>"}, {"C", "!>"}};

TEST(OverPty, OptionsReachTheTerminalAndTrailingDataIsNotPrinted) {
  PtyMaster master;
  ASSERT_GE(master.fd(), 0);
  Child program(QSAMPLE1_PATH, {"-B2400", "-S3"}, {{"RS232C_LINE", master.slave_path()}});

  std::string received;
  std::string command;
  bool settings_checked = false;
  auto deadline = std::chrono::steady_clock::now() + kChildLimit;
  while (received.find("E\r\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{master.fd(), POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    char byte;
    if (read(master.fd(), &byte, 1) != 1) break;  // the program closed the line
    if (!settings_checked) {
      termios t{};
      ASSERT_EQ(tcgetattr(master.fd(), &t), 0);
      EXPECT_EQ(cfgetospeed(&t), B2400);
      EXPECT_NE(t.c_cflag & CSTOPB, 0u);
      settings_checked = true;
    }
    received += byte;
    std::string answer(1, byte);  // the echo
    if (byte == '\n') {
      if (!command.empty() && command.back() == '\r') command.pop_back();
      auto found = kAnswers.find(command);
      answer += found != kAnswers.end() ? found->second : "?>";
      command.clear();
    } else {
      command += byte;
    }
    ASSERT_EQ(write(master.fd(), answer.data(), answer.size()),
              static_cast<ssize_t>(answer.size()));
  }
  EXPECT_TRUE(settings_checked) << "no byte arrived on the pty";
  EXPECT_EQ(received, "GS 0\r\nN\r\nE\r\n");

  Outcome o = program.finish();
  EXPECT_EQ(o.out, kBanner + result_line("12", "34", "56") + "\r\n");
  EXPECT_EQ(o.status, 0) << o.err;
}

// A device another program holds is refused with one line naming it, before anything is sent.
TEST(OverPty, DeviceHeldByAnotherProgramIsRefused) {
  PtyMaster master;
  ASSERT_GE(master.fd(), 0);
  const std::string path = master.slave_path();
  const int holder = open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  Outcome o = run(QSAMPLE1_PATH, {}, {{"RS232C_LINE", path}});
  close(holder);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "qsample1: line '" + path + "': in use by another program\n");
  EXPECT_EQ(o.out, kBanner);
}

}  // namespace
}  // namespace e2e
