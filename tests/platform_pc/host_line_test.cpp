// A host line the CPU thread reads itself: over a pty, the far end's bytes reach the program's
// polls with no thread of the line but the watcher that only says when the kernel has input
// (to a program that never idles as well), a burst arrives whole and in order, and the far
// end's close still ends the program naming the line once it has taken every byte.
#include <pty.h>
#include <unistd.h>

#include <string>

#include "pc_fixture.h"
#include "platform/host/fd.h"
#include "platform/host/terminal_mode.h"
#include "platform/line/lines.h"
#include "platform/testing/null_console.h"
#include "tests/thread_count.h"

namespace pc_test {
namespace {

using test_support::thread_count;

constexpr uint16_t kLsr = kCom1 + 5;
constexpr uint8_t kLsrDataReady = 0x01;

class HostLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int master = -1;
    ASSERT_EQ(openpty(&master, &far_, nullptr, nullptr, nullptr), 0);
    host::set_raw(far_, 0);
    host::set_nonblocking(far_);  // the test is both ends: its writes must not wait
    threads_before_ = thread_count();
    pc::Config config;
    config.line = line::make_fd_line(master, "pty", true);
    ASSERT_EQ(config.line->delivery(), line::Delivery::kCpuThread);
    config.time = &time_;
    config.console = &console_;
    machine_ = std::make_unique<pc::Pc>(std::move(config));
    threads_open_ = thread_count();
    out(kCom1 + 3, 0x80);
    out(kCom1, 12);
    out(kCom1 + 1, 0);
    out(kCom1 + 3, 0x03);
  }
  void TearDown() override {
    machine_.reset();
    if (far_ >= 0) close(far_);
  }

  uint8_t in(uint16_t port) { return machine_->port_in(port); }
  void out(uint16_t port, uint8_t value) { machine_->port_out(port, value); }
  // The program's receive loop: waits on the status for each byte, as many as come within
  // `polls` status reads in a row without one.
  std::string receive(std::size_t count, int polls = 100000) {
    std::string got;
    for (int quiet = 0; got.size() < count && quiet < polls; ++quiet) {
      if ((in(kLsr) & kLsrDataReady) == 0) continue;
      got.push_back(static_cast<char>(in(kCom1)));
      quiet = 0;
    }
    return got;
  }

  pc::FakeTime time_;
  pc::NullConsole console_;
  std::unique_ptr<pc::Pc> machine_;
  int far_ = -1;
  int threads_before_ = 0;
  int threads_open_ = 0;  // once the line is open
};

TEST_F(HostLineTest, BytesReachTheProgramWithNoThreadOfTheLineButItsWatcher) {
  ASSERT_EQ(write(far_, "A", 1), 1);
  EXPECT_EQ(receive(1), "A");
  // Larger than a read and than the pty's buffer: the far end is held, nothing is lost.
  std::string burst;
  for (int i = 0; i < 70000; ++i) burst.push_back(static_cast<char>(i * 13));
  std::size_t written = 0;
  std::string got;
  while (got.size() < burst.size()) {
    if (written < burst.size()) {
      const ssize_t n = write(far_, burst.data() + written, burst.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
    }
    const std::string more = receive(burst.size() - got.size());
    if (more.empty() && written == burst.size()) break;
    got += more;
  }
  EXPECT_TRUE(got == burst) << got.size() << " of " << burst.size() << " bytes, or out of order";
  EXPECT_LE(threads_open_, threads_before_ + 2) << "a thread beside the watcher (and a checker's)";
  EXPECT_EQ(thread_count(), threads_open_) << "a thread was started while bytes arrived";
}

// A program that keeps working between its reads never idles, so no sleep of the CPU looks at
// the descriptor: a byte that comes once it has read one before still reaches it, through the
// watcher that the line arms again while the program runs.
TEST_F(HostLineTest, BytesReachAProgramThatNeverIdles) {
  ASSERT_EQ(write(far_, "A", 1), 1);
  ASSERT_EQ(receive(1), "A");
  std::string got;
  constexpr long kBoundCalls = 50000000;  // seconds of a loaded host: never reached when sound
  for (long i = 0; got.size() < 2 && i < kBoundCalls; ++i) {
    if (i == 2000) {
      ASSERT_EQ(write(far_, "BC", 2), 2);
    }
    out(kCom1 + 1, 0);  // work: no plain polling
    if ((in(kLsr) & kLsrDataReady) != 0) got.push_back(static_cast<char>(in(kCom1)));
  }
  EXPECT_EQ(got, "BC");
}

TEST_F(HostLineTest, FarEndClosedEndsTheProgramAfterItsLastByte) {
  // The program runs in a process started afresh, with the line's watcher of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_EQ(write(far_, "end", 3), 3);
  close(far_);  // before the program runs in its own process, which has no copy of it then
  far_ = -1;
  EXPECT_EXIT(
      {
        if (receive(3) != "end") _exit(2);
        for (;;) in(kLsr);
      },
      ::testing::ExitedWithCode(1), "line 'pty': hung up");
}

}  // namespace
}  // namespace pc_test
