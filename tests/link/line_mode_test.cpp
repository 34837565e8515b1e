// The line-mode byte layer against the peer station: bytes both ways, two in a row, the one
// reading of CTS a bit, the reading of the peer's rest state, and the CRC against an
// independent CRC-16.
#include <gtest/gtest.h>

#include <vector>

#include "link/link.h"
#include "serial/serial.h"
#include "tests/link/peer_station.h"

namespace link_test {
namespace {

const std::vector<uint8_t> kLineBytes{0x00, 0xFF, 0x01, 0x06, 0x15, 0x18, 0xA5, 0x5A};

TEST(LinkCrc, MatchesIndependentCrc16) {
  const std::vector<std::vector<uint8_t>> inputs{
      {'a', 'b', 'c'}, {}, {0x81, 0x00}, {0xFF, 0xFF, 0xFF}, {0x05, 0x06, 0x15, 0x18, 0x01}};
  for (const auto& input : inputs) {
    link_crc = 0;
    for (uint8_t b : input) link_crc_update(b);
    link_crc_update(0);
    link_crc_update(0);
    EXPECT_EQ(link_crc, reference_crc(input)) << "input of " << input.size() << " bytes";
  }
  link_crc = 0;
  for (uint8_t b : {'a', 'b', 'c', '\0', '\0'}) link_crc_update(static_cast<uint8_t>(b));
  EXPECT_EQ(link_crc, 0x971A);
}

class LineMode : public LinkBench {
 protected:
  void SetUp() override {
    LinkBench::SetUp();
    open();
    rs_rts_off();
    peer.dtr = true;
    peer.rts = false;
  }
};

TEST_P(LineMode, BytesSentCrossUnchangedAndBothRestAfter) {
  std::vector<int> taken;
  peer.start(peer.line_take(static_cast<int>(kLineBytes.size()), &taken));
  for (uint8_t b : kLineBytes) ASSERT_EQ(link_line_putc(b), 0);
  EXPECT_TRUE(peer.done());
  EXPECT_EQ(taken, std::vector<int>(kLineBytes.begin(), kLineBytes.end()));
  // Both rest: DTR on, RTS off on each side.
  EXPECT_TRUE(peer.local_dtr);
  EXPECT_FALSE(peer.local_rts);
  EXPECT_EQ(link_peer_idle(), 0);
}

TEST_P(LineMode, BytesTakenCrossUnchanged) {
  peer.start(peer.line_give(kLineBytes));
  std::vector<int> taken;
  for (size_t i = 0; i < kLineBytes.size(); ++i) taken.push_back(link_line_getc());
  EXPECT_TRUE(peer.done());
  EXPECT_EQ(taken, std::vector<int>(kLineBytes.begin(), kLineBytes.end()));
  EXPECT_TRUE(peer.local_dtr);
  EXPECT_FALSE(peer.local_rts);
}

// Each bit is CTS read once after DSR moved, and then acknowledged: on the PC-9801 a read of
// system port B alone, with no read of the USART's status between it and the command write.
TEST_P(LineMode, EachBitIsOneReadOfCtsBeforeItsAcknowledgement) {
  const bool pc98 = family().machine == kPc98.machine;
  const uint16_t base = family().port_index == 0 ? 0x3F8 : 0x2F8;
  const uint16_t cts_port = pc98 ? 0x33 : static_cast<uint16_t>(base + 6);
  const uint16_t drive_port = pc98 ? 0x32 : static_cast<uint16_t>(base + 4);
  peer.start(peer.line_give({0xA5}));
  m.clear_log();
  ASSERT_EQ(link_line_getc(), 0xA5);
  const std::vector<record::Event> events = m.port_events();
  std::vector<size_t> drives;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].op == record::Op::kOut && events[i].arg == drive_port) drives.push_back(i);
  }
  // Ready, go, then one acknowledgement a bit.
  ASSERT_EQ(drives.size(), 10u);
  for (size_t bit = 0; bit < 8; ++bit) {
    const record::Event& before = events[drives[2 + bit] - 1];
    EXPECT_EQ(before.op, record::Op::kIn) << "bit " << bit;
    EXPECT_EQ(before.arg, cts_port) << "bit " << bit << ": the read before its acknowledgement";
  }
}

TEST_P(LineMode, PeerIdleOnlyForCtsOffWithDsrOn) {
  struct Case {
    bool rts, dtr;
    int16_t idle;
  };
  for (Case c : {Case{false, true, 0}, Case{true, true, -1}, Case{false, false, -1},
                 Case{true, false, -1}}) {
    peer.rts = c.rts;
    peer.dtr = c.dtr;
    // Let the bench publish the new outputs before the reading.
    link_peer_idle();
    EXPECT_EQ(link_peer_idle(), c.idle) << "peer RTS " << c.rts << " DTR " << c.dtr;
  }
}

TEST_P(LineMode, SilentPeerEndsEachDirectionWithinTheBound) {
  m.set_seconds_step_per_read(1);
  EXPECT_EQ(link_line_putc(0x55), -1);
  EXPECT_EQ(link_line_getc(), -1);
}

INSTANTIATE_TEST_SUITE_P(Families, LineMode, ::testing::Values(kPc98, kIbmFirst, kIbmSecond),
                         family_name);

}  // namespace
}  // namespace link_test
