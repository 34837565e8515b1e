// Receive flow control end to end on the emulated PC: a peer that honours XOFF within 16
// bytes, as a UART with a FIFO does, sends far more than the ring holds to a reader slower than
// it. Every family must send XON once the ring is read down, so the peer resumes every time.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/line/inbox.h"
#include "platform/testing/far_end_line.h"
#include "platform/testing/test_pc.h"
#include "serial/serial.h"

namespace {

// The far end: sends its bytes one per pump while allowed, stops within kLag bytes of an
// XOFF and goes on at the next XON. Called from the test thread, which is also the CPU, so it
// delivers on the CPU thread.
class XoffHonouringPeer final : public pc::FarEndLine {
 public:
  static constexpr int kLag = 16;

  XoffHonouringPeer() : FarEndLine("xoff-peer") {}

  bool send(uint8_t byte) override {
    if (byte == 0x13 && !held_) {
      held_ = true;
      lag_left_ = kLag;
      ++xoffs;
    } else if (byte == 0x11 && held_) {
      held_ = false;
      ++xons;
    }
    return true;
  }

  // Sends the next byte unless held; false once all are sent.
  bool pump() {
    if (next_ == total_) return false;
    if (held_) {
      if (lag_left_ == 0) return true;
      --lag_left_;
    }
    inbox_->push(byte_at(next_++), 0);
    return true;
  }
  // Data without the flow-control bytes themselves.
  static uint8_t byte_at(size_t i) { return static_cast<uint8_t>('A' + i % 26); }
  void set_total(size_t total) { total_ = total; }
  size_t sent() const { return next_; }

  int xoffs = 0;
  int xons = 0;

 private:
  size_t total_ = 0;
  size_t next_ = 0;
  bool held_ = false;
  int lag_left_ = 0;
};

struct Port {
  const char* name;
  int16_t machine;
  int16_t port_index;
};

class FlowResumeTest : public ::testing::TestWithParam<Port> {
 protected:
  void SetUp() override {
    auto peer = std::make_unique<XoffHonouringPeer>();
    peer_ = peer.get();
    pc_ = std::make_unique<pc::TestPc>(std::move(peer), 20);
  }
  void TearDown() override { pc_.reset(); }

  XoffHonouringPeer* peer_ = nullptr;
  std::unique_ptr<pc::TestPc> pc_;
};

TEST_P(FlowResumeTest, SlowReaderGetsEveryByteInOrderAndThePeerAlwaysResumes) {
  const Port& port = GetParam();
  constexpr size_t kTotal = 200 * 1024;
  peer_->set_total(kTotal);
  ASSERT_EQ(rs_open(port.machine, 7, 3, 0, 1, 1, port.port_index), 0);
  const uint16_t full = rs_port.rx.size - 1;

  std::vector<uint8_t> received;
  received.reserve(kTotal);
  uint16_t most_waiting = 0;
  // The reader takes one byte every second pass, half the peer's rate. Bounded by passes:
  // a peer that is never released leaves the loop with bytes missing.
  for (size_t pass = 0; pass < 8 * kTotal && received.size() < kTotal; ++pass) {
    peer_->pump();
    const uint16_t waiting = rs_rxcount();
    most_waiting = std::max(most_waiting, waiting);
    if (pass % 2 == 0 && waiting != 0) received.push_back(static_cast<uint8_t>(rs_getc()));
  }
  rs_close();

  ASSERT_EQ(received.size(), kTotal) << "the peer stopped after " << peer_->sent() << " bytes";
  for (size_t i = 0; i < kTotal; ++i) {
    ASSERT_EQ(received[i], XoffHonouringPeer::byte_at(i)) << "at byte " << i;
  }
  EXPECT_LT(most_waiting, full) << "the ring filled up";
  EXPECT_GE(peer_->xoffs, 10) << "the ring was held several times over";
  EXPECT_EQ(peer_->xons, peer_->xoffs) << "every XOFF released";
}

INSTANTIATE_TEST_SUITE_P(Families, FlowResumeTest,
                         ::testing::Values(Port{"pc98", 1, 0}, Port{"ibm_port0", 2, 0},
                                           Port{"j3100_port1", 3, 1}),
                         [](const ::testing::TestParamInfo<Port>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
