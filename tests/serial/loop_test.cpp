// End to end on the emulated PC with a loopback plug: bytes queued with rs_putc and sent by
// rs_flush come back through the receive interrupt into the ring and out of rs_getc, on the
// PC-9801 port and both IBM-type ports.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/line/lines.h"
#include "platform/testing/test_pc.h"
#include "serial/serial.h"

namespace {

struct Port {
  const char* name;
  int16_t machine;
  int16_t port_index;
};

class LoopTest : public ::testing::TestWithParam<Port> {
 protected:
  void SetUp() override { pc_ = std::make_unique<pc::TestPc>(line::make_loop_line(), 50); }
  void TearDown() override { pc_.reset(); }

  std::unique_ptr<pc::TestPc> pc_;
};

TEST_P(LoopTest, QueuedBytesComeBackThroughReceiveInterrupt) {
  const Port& port = GetParam();
  ASSERT_EQ(rs_open(port.machine, 7, 3, 0, 1, 0, port.port_index), 0);
  std::vector<uint8_t> sent;
  for (int i = 0; i < 256; ++i) sent.push_back(static_cast<uint8_t>(i));
  for (uint8_t b : sent) ASSERT_EQ(rs_putc(b), 1);
  rs_flush();
  EXPECT_EQ(ring_count(&rs_port.tx), 0);

  // Bounded by passes, not by time: every pass is a platform call that takes interrupts.
  for (int pass = 0; pass < 100000 && rs_rxcount() < sent.size(); ++pass) cpu_idle();
  ASSERT_EQ(rs_rxcount(), sent.size());
  std::vector<uint8_t> received;
  for (size_t i = 0; i < sent.size(); ++i) received.push_back(static_cast<uint8_t>(rs_getc()));
  EXPECT_EQ(received, sent);
  EXPECT_EQ(rs_rxcount(), 0);
  rs_close();
  EXPECT_TRUE(pc_->pc().interrupts_enabled());
}

INSTANTIATE_TEST_SUITE_P(Families, LoopTest,
                         ::testing::Values(Port{"pc98", 1, 0}, Port{"ibm_port0", 2, 0},
                                           Port{"ibm_port1", 4, 1}),
                         [](const ::testing::TestParamInfo<Port>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
