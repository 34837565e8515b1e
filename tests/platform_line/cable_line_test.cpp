// The cable line with both ends in this process (and a child process for an end that dies):
// the wiring, data both ways, backpressure towards a slow end, an absent or dead end, an end
// already held, taking a dead end again, a file set up again, and the wake of a parked CPU.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/line/inbox.h"
#include "platform/line/lines.h"

namespace {

class CableLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/cable_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/cable";
  }
  void TearDown() override {
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }

  std::unique_ptr<line::Line> open_end(char end, std::string* error = nullptr) {
    std::string ignored;
    return line::open_line("cable:" + path_ + ":" + end, error ? error : &ignored);
  }

  // What has arrived in `inbox` after a poll of `end`.
  static std::string received(line::Line& end, line::LineInbox& inbox) {
    end.poll();
    std::string bytes;
    line::LineInbox::Entry entry{};
    while (inbox.take(&entry)) bytes.push_back(static_cast<char>(entry.byte));
    return bytes;
  }

  std::string dir_;
  std::string path_;
};

struct Wiring {
  line::ModemOutputs outputs;
  line::ModemInputs inputs;
};

TEST_F(CableLineTest, RtsToCtsDtrToDsrAndCdAndDataBothWays) {
  auto a = open_end('A');
  auto b = open_end('B');
  ASSERT_TRUE(a && b);
  line::LineInbox inbox_a;
  line::LineInbox inbox_b;
  a->attach(&inbox_a);
  b->attach(&inbox_b);
  EXPECT_EQ(b->modem_inputs(), line::ModemInputs{}) << "outputs start off";
  const Wiring cases[] = {
      {{.rts = true, .dtr = false}, {.cts = true, .dsr = false, .cd = false, .ri = false}},
      {{.rts = false, .dtr = true}, {.cts = false, .dsr = true, .cd = true, .ri = false}},
      {{.rts = true, .dtr = true}, {.cts = true, .dsr = true, .cd = true, .ri = false}},
      {{.rts = false, .dtr = false}, {}},
  };
  for (const Wiring& c : cases) {
    a->set_modem_outputs(c.outputs);
    EXPECT_EQ(b->modem_inputs(), c.inputs);
    b->poll();
    EXPECT_EQ(line::unpack_modem_inputs(inbox_b.modem_bits()), c.inputs);
    b->set_modem_outputs(c.outputs);
    a->poll();
    EXPECT_EQ(line::unpack_modem_inputs(inbox_a.modem_bits()), c.inputs);
  }
  for (char c : std::string("\x00\xff hello", 8)) ASSERT_TRUE(a->send(static_cast<uint8_t>(c)));
  ASSERT_TRUE(b->send('x'));
  EXPECT_EQ(received(*b, inbox_b), std::string("\x00\xff hello", 8));
  EXPECT_EQ(received(*a, inbox_a), "x");
  a->attach(nullptr);
  b->attach(nullptr);
}

TEST_F(CableLineTest, AFullRingHoldsTheSenderBackAndRoomWakesIt) {
  auto a = open_end('A');
  auto b = open_end('B');
  ASSERT_TRUE(a && b);
  line::LineInbox inbox_b;  // never emptied: it fills, and the ring behind it
  b->attach(&inbox_b);
  size_t accepted = 0;
  while (accepted < 100000 && a->send(static_cast<uint8_t>(accepted))) ++accepted;
  ASSERT_LT(accepted, 100000u) << "a ring that never fills";
  const line::WakeWord wake = a->wake_word();
  ASSERT_TRUE(wake.shared);
  b->poll();  // takes what the inbox holds, making room in the ring
  EXPECT_NE(wake.word->load(), wake.seen) << "the sender is not told of room";
  size_t more = 0;
  while (more < 100000 && a->send(0x55)) ++more;
  EXPECT_EQ(more, line::LineInbox::kCapacity);
  line::LineInbox::Entry entry{};
  for (size_t i = 0; i < line::LineInbox::kCapacity; ++i) {
    ASSERT_TRUE(inbox_b.take(&entry));
    ASSERT_EQ(entry.byte, static_cast<uint8_t>(i)) << "at byte " << i;
  }
  b->attach(nullptr);
}

TEST_F(CableLineTest, AnAbsentEndReadsOffAndWhatIsSentToItIsLost) {
  auto a = open_end('A');
  ASSERT_TRUE(a);
  EXPECT_EQ(a->modem_inputs(), line::ModemInputs{});
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(a->send('z')) << "held back by nobody";
  auto b = open_end('B');
  ASSERT_TRUE(b);
  line::LineInbox inbox_b;
  b->attach(&inbox_b);
  b->set_modem_outputs({.rts = true, .dtr = true});
  EXPECT_EQ(received(*b, inbox_b), "");
  EXPECT_EQ(a->modem_inputs(), (line::ModemInputs{true, true, true, false}));
  b->attach(nullptr);
  b.reset();
  EXPECT_EQ(a->modem_inputs(), line::ModemInputs{}) << "an end that closed";
}

TEST_F(CableLineTest, AnEndAlreadyHeldIsRefusedAndFreeOnceClosed) {
  auto a = open_end('A');
  ASSERT_TRUE(a);
  std::string error;
  EXPECT_EQ(open_end('A', &error), nullptr);
  EXPECT_EQ(error, "line 'cable:" + path_ + ":A': end A is held by another process");
  EXPECT_NE(open_end('B'), nullptr) << "the other end is free";
  a.reset();
  EXPECT_NE(open_end('A'), nullptr);
}

TEST_F(CableLineTest, AnEndWhoseProcessDiedReadsOffAndCanBeTakenAgain) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto a = open_end('A');
    if (!a) _exit(2);
    a->set_modem_outputs({.rts = true, .dtr = true});
    _exit(0);  // no close: the end stays marked present with its outputs on
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto b = open_end('B');
  ASSERT_TRUE(b);
  EXPECT_EQ(b->modem_inputs(), line::ModemInputs{}) << "a dead end's outputs";
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(b->send('z')) << "held back by a dead end";
  std::string error;
  auto a = open_end('A', &error);
  ASSERT_TRUE(a) << error;
  line::LineInbox inbox_a;
  a->attach(&inbox_a);
  EXPECT_EQ(received(*a, inbox_a), "") << "bytes sent to the dead end";
  a->set_modem_outputs({.rts = true, .dtr = false});
  EXPECT_EQ(b->modem_inputs(), (line::ModemInputs{true, false, false, false}));
  ASSERT_TRUE(b->send('k'));
  EXPECT_EQ(received(*a, inbox_a), "k");
  a->attach(nullptr);
}

// A junk file of some size, and a cable file whose magic number (its first word) is damaged.
TEST_F(CableLineTest, AFileThatIsNoCableIsSetUpAgain) {
  for (size_t size : {size_t{0}, size_t{100}, size_t{1 << 20}, size_t{0}}) {
    if (size > 0) {
      std::ofstream junk(path_, std::ios::binary | std::ios::trunc);
      junk << std::string(size, '\x5a');
    } else {
      open_end('A');
      std::fstream file(path_, std::ios::binary | std::ios::in | std::ios::out);
      file.write("\x5a\x5a\x5a\x5a", 4);
    }
    auto a = open_end('A');
    auto b = open_end('B');
    ASSERT_TRUE(a && b) << size;
    EXPECT_EQ(b->modem_inputs(), line::ModemInputs{}) << size;
    line::LineInbox inbox_b;
    b->attach(&inbox_b);
    a->set_modem_outputs({.rts = true, .dtr = true});
    ASSERT_TRUE(a->send('q'));
    EXPECT_EQ(received(*b, inbox_b), "q") << size;
    EXPECT_EQ(b->modem_inputs(), (line::ModemInputs{true, true, true, false})) << size;
    b->attach(nullptr);
  }
}

TEST_F(CableLineTest, AParkedEndWakesOnAChangeAndOnAByte) {
  auto a = open_end('A');
  auto b = open_end('B');
  ASSERT_TRUE(a && b);
  for (int round = 0; round < 2; ++round) {
    const line::WakeWord wake = a->wake_word();
    std::thread parked([&] {
      const timespec bound{5, 0};
      while (wake.word->load() == wake.seen) {
        syscall(SYS_futex, wake.word, FUTEX_WAIT, wake.seen, &bound, nullptr, 0);
      }
    });
    usleep(1000);
    if (round == 0) {
      b->set_modem_outputs({.rts = true, .dtr = false});
    } else {
      ASSERT_TRUE(b->send('w'));
    }
    const auto before = std::chrono::steady_clock::now();
    parked.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1)) << round;
  }
}

}  // namespace
