// What the program transmits over a host descriptor leaves in one write per burst: on the
// fake clock, over a packet socket whose far end sees each write as one packet. A burst goes
// once the program polls, a lone byte too and without delay, a working program's bytes within
// the bound, everything before a modem, format or break change, and a full host still keeps
// the transmitter busy.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "pc_fixture.h"
#include "platform/line/lines.h"
#include "platform/pc/idle.h"
#include "platform/testing/null_console.h"

namespace pc_test {
namespace {

constexpr uint16_t kLsr = kCom1 + 5;
constexpr uint8_t kLsrThre = 0x20;

class GatherTest : public ::testing::Test {
 protected:
  GatherTest() {
    int ends[2] = {-1, -1};
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
    far_ = ends[1];
    pc::Config config;
    config.line = line::make_fd_line(ends[0], "packets", false);
    config.time = &time;
    config.console = &console;
    machine = std::make_unique<pc::Pc>(std::move(config));
    out(kCom1 + 3, 0x80);
    out(kCom1, 12);
    out(kCom1 + 1, 0);
    out(kCom1 + 3, 0x03);
    out(kCom1 + 4, 0x0B);
  }
  ~GatherTest() override {
    machine.reset();
    close(far_);
  }

  uint8_t in(uint16_t port) { return machine->port_in(port); }
  void out(uint16_t port, uint8_t value) { machine->port_out(port, value); }
  void send(const std::string& bytes) {
    for (char c : bytes) out(kCom1, static_cast<uint8_t>(c));
  }
  // The program waits for an answer: the same status read again and again.
  void poll_a_while() {
    for (int i = 0; i <= pc::IdlePolicy::kPollsBeforeSleep; ++i) in(kLsr);
  }
  // What the far end has received so far, one string per write.
  std::vector<std::string> writes() {
    std::vector<std::string> got;
    char buffer[4096];
    for (;;) {
      const ssize_t n = recv(far_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) return got;
      got.emplace_back(buffer, static_cast<std::size_t>(n));
    }
  }

  pc::FakeTime time;
  pc::NullConsole console;
  std::unique_ptr<pc::Pc> machine;
  int far_ = -1;
};

TEST_F(GatherTest, BurstLeavesInOneWriteOnceTheProgramPolls) {
  std::string block(134, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
  send(block);
  EXPECT_TRUE(writes().empty()) << "gathered while the program transmits";
  EXPECT_EQ(in(kLsr) & kLsrThre, kLsrThre) << "the transmitter is free for the next byte";
  poll_a_while();
  EXPECT_EQ(writes(), std::vector<std::string>{block});
}

TEST_F(GatherTest, LoneByteLeavesAsSoonAsTheProgramPlainlyPolls) {
  const uint64_t start = time.now_us();
  send("x");
  int polls = 0;
  std::vector<std::string> got;
  while (got.empty() && polls < 100) {
    in(kLsr);
    ++polls;
    got = writes();
  }
  EXPECT_EQ(got, std::vector<std::string>{"x"});
  EXPECT_LE(polls, pc::IdlePolicy::kPollsBeforeSleep + 1);
  EXPECT_EQ(time.now_us(), start) << "no machine time passed";
}

// A program that keeps transmitting and never waits: its bytes leave at least every
// millisecond of machine time, not only when the gather buffer fills.
TEST_F(GatherTest, WorkingProgramsBytesLeaveWithinAMillisecond) {
  constexpr uint64_t kStepUs = 100;
  std::string sent;
  std::string received;
  std::size_t writes_seen = 0;
  for (int i = 0; i < 50; ++i) {
    const char byte = static_cast<char>('a' + i % 26);
    send(std::string(1, byte));
    sent.push_back(byte);
    time.advance_us(kStepUs);
    for (const std::string& w : writes()) {
      received += w;
      ++writes_seen;
    }
    EXPECT_LE(sent.size() - received.size(), 1000 / kStepUs + 1) << "held longer than the bound";
  }
  poll_a_while();
  for (const std::string& w : writes()) received += w;
  EXPECT_EQ(received, sent);
  EXPECT_LT(writes_seen, sent.size() / 4) << "still gathered between the flushes";
}

struct SetupChange {
  const char* name;
  uint8_t offset;  // from the port's base
  uint8_t value;
};

class GatherOrderTest : public GatherTest, public ::testing::WithParamInterface<SetupChange> {};

// The bytes sent before a change reach the wire before it; those after it wait for the poll.
TEST_P(GatherOrderTest, BytesBeforeASetupChangeLeaveBeforeIt) {
  send("AB");
  out(static_cast<uint16_t>(kCom1 + GetParam().offset), GetParam().value);
  EXPECT_EQ(writes(), std::vector<std::string>{"AB"});
  send("C");
  EXPECT_TRUE(writes().empty());
  poll_a_while();
  EXPECT_EQ(writes(), std::vector<std::string>{"C"});
}

INSTANTIATE_TEST_SUITE_P(Changes, GatherOrderTest,
                         ::testing::Values(SetupChange{"modem_lines", 4, 0x08},
                                           SetupChange{"format", 3, 0x07},
                                           SetupChange{"break", 3, 0x43}),
                         [](const auto& info) { return std::string(info.param.name); });

// A host that takes nothing more keeps THRE clear; once the far end reads, the byte is taken
// again and every byte arrives, in order. The program works meanwhile (a write between its
// reads, machine time moving), so it is the bound that flushes.
TEST_F(GatherTest, FullHostKeepsTheTransmitterBusyAndLosesNothing) {
  int small = 4096;
  ASSERT_EQ(setsockopt(far_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  std::string sent;
  for (int i = 0; i < 1000000 && (in(kLsr) & kLsrThre); ++i) {
    const char byte = static_cast<char>(i % 251);
    send(std::string(1, byte));
    sent.push_back(byte);
  }
  ASSERT_EQ(in(kLsr) & kLsrThre, 0) << "the host never filled";
  std::string received;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < give_up) {
    for (const std::string& w : writes()) received += w;
    if ((in(kLsr) & kLsrThre) && received.size() == sent.size()) break;
    out(kCom1 + 7, 0);
    time.advance_us(1000);
  }
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent) << "bytes lost or out of order";
}

}  // namespace
}  // namespace pc_test
