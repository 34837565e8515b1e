// A burst far larger than the receive ring over an unpaced line, on the emulated PC and the
// fake clock: a program that takes a byte as its loop comes round gets every byte; one that
// polls but never reads loses exactly what does not fit in the ring.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/line/inbox.h"
#include "platform/platform.h"
#include "platform/testing/far_end_line.h"
#include "platform/testing/test_pc.h"
#include "serial/serial.h"

namespace {

// A host buffer full of a burst behind the line: at every platform call it hands the inbox
// as many bytes as the inbox takes, as a line's reader hands over what the host has.
class BurstLine final : public pc::FarEndLine {
 public:
  explicit BurstLine(std::size_t total) : FarEndLine("burst"), total_(total) {}

  void poll() override {
    while (sending_ && next_ < total_ && inbox_->offer(byte_at(next_), 0, false)) {
      ++next_;
    }
  }

  static uint8_t byte_at(std::size_t i) { return static_cast<uint8_t>(i * 7 + i / 251); }
  // The far end starts once the port is open: a port not yet programmed loses what comes.
  void start() { sending_ = inbox_ != nullptr; }
  bool all_taken() const { return next_ == total_; }

 private:
  std::size_t total_;
  std::size_t next_ = 0;
  bool sending_ = false;
};

struct Port {
  const char* name;
  int16_t machine;
};

class BurstTest : public ::testing::TestWithParam<Port> {
 protected:
  // Opens the port over a burst of `rings` times the receive ring; the ring's capacity.
  std::size_t open_with_burst(std::size_t rings) {
    // The ring's size depends on the memory free: learnt from a first open.
    pc_ = std::make_unique<pc::TestPc>(std::make_unique<BurstLine>(0), 20);
    EXPECT_EQ(rs_open(GetParam().machine, 7, 3, 0, 1, 0, 0), 0);
    const std::size_t capacity = rs_port.rx.size - 1u;
    rs_close();
    pc_.reset();
    auto line = std::make_unique<BurstLine>(rings * capacity);
    line_ = line.get();
    pc_ = std::make_unique<pc::TestPc>(std::move(line), 20);
    EXPECT_EQ(rs_open(GetParam().machine, 7, 3, 0, 1, 0, 0), 0);
    EXPECT_EQ(rs_port.rx.size - 1u, capacity);
    line_->start();
    return capacity;
  }
  void TearDown() override {
    rs_close();
    pc_.reset();
  }

  BurstLine* line_ = nullptr;
  std::unique_ptr<pc::TestPc> pc_;
};

TEST_P(BurstTest, BurstTenTimesTheRingReachesAProgramThatTakesAByteAsItsLoopComesRound) {
  const std::size_t total = 10 * open_with_burst(10);
  std::vector<uint8_t> received;
  received.reserve(total);
  // One byte a pass, and the clock read each pass as a time-out would: two reads for every
  // byte taken. Bounded by passes: a byte lost leaves the loop short.
  for (std::size_t pass = 0; pass < 4 * total && received.size() < total; ++pass) {
    if (rs_rxcount() > 0) received.push_back(static_cast<uint8_t>(rs_getc()));
    (void)clock_seconds();
  }
  ASSERT_EQ(received.size(), total);
  for (std::size_t i = 0; i < total; ++i) {
    ASSERT_EQ(received[i], BurstLine::byte_at(i)) << "at byte " << i;
  }
}

TEST_P(BurstTest, ProgramThatPollsButDoesNotReadLosesExactlyWhatDoesNotFitInTheRing) {
  const std::size_t capacity = open_with_burst(3);
  const std::size_t total = 3 * capacity;
  // It waits for a key, and takes nothing from its ring meanwhile.
  for (std::size_t pass = 0; pass < 4 * total && !line_->all_taken(); ++pass) console_key_ready();
  ASSERT_TRUE(line_->all_taken());
  // What the line's inbox still holds comes through too.
  for (uint32_t pass = 0; pass < 2 * line::LineInbox::kCapacity; ++pass) console_key_ready();
  ASSERT_EQ(rs_rxcount(), capacity) << "a full ring";
  std::vector<uint8_t> received;
  while (rs_rxcount() > 0) received.push_back(static_cast<uint8_t>(rs_getc()));
  ASSERT_EQ(received.size(), capacity);
  for (std::size_t i = 0; i < capacity; ++i) {
    ASSERT_EQ(received[i], BurstLine::byte_at(i)) << "at byte " << i;
  }
  for (int pass = 0; pass < 100; ++pass) console_key_ready();
  EXPECT_EQ(rs_rxcount(), 0) << "the " << total - capacity << " bytes past the ring are lost";
}

INSTANTIATE_TEST_SUITE_P(Families, BurstTest,
                         ::testing::Values(Port{"pc98", 1}, Port{"ibm", 2}),
                         [](const ::testing::TestParamInfo<Port>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
