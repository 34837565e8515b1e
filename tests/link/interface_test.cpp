// The link's main-line interface: its results while off, the order of link_send's tests,
// the outstanding send, cancelled sends, ENQ past a held ring, fetching and odd lengths.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "link/link.h"
#include "serial/ascii.h"
#include "serial/serial.h"
#include "tests/link/peer_station.h"

namespace link_test {
namespace {

constexpr int16_t kOwnStation = 0x0142;
constexpr uint8_t kEnq = ASCII_ENQ, kNak = ASCII_NAK, kXon = ASCII_XON, kXoff = ASCII_XOFF;

class Interface : public LinkBench {
 protected:
  void SetUp() override {
    LinkBench::SetUp();
    open();
  }
  int16_t send(int16_t station, int16_t length) {
    return link_send(station, length, header.data(), data.data());
  }
  // The peer refuses the outstanding send, so the next one is accepted.
  void refuse() {
    peer.to_local.push_back(kNak);
    deliver();
    peer.to_peer.clear();
  }
  std::array<uint8_t, 128> header{};
  std::vector<uint8_t> data = std::vector<uint8_t>(2048, 0x5A);
};

TEST_P(Interface, WhileOffEveryCallButEnableReportsOff) {
  uint16_t sender = 0;
  int16_t length = 0;
  EXPECT_EQ(link_disable(), LINK_OFF);
  EXPECT_EQ(send(7, 0), LINK_OFF);
  EXPECT_EQ(link_receive(header.data(), data.data(), &sender, &length), LINK_OFF);
  EXPECT_EQ(link_send_state(), LINK_OFF);
  EXPECT_EQ(link_recv_state(), LINK_OFF);
  EXPECT_TRUE(peer.to_peer.empty());
  EXPECT_EQ(link_enable(kOwnStation), LINK_OK);
  EXPECT_EQ(link_send_state(), LINK_TX_DONE);
  EXPECT_EQ(link_recv_state(), LINK_RX_EMPTY);
}

TEST_P(Interface, SendTestsDecideInOrder) {
  struct Case {
    int16_t station;
    int16_t length;
    int16_t result;
  };
  link_enable(kOwnStation);
  const Case cases[] = {
      {kOwnStation, -1, LINK_TO_SELF},   {kOwnStation, 2049, LINK_TO_SELF},
      {7, -1, LINK_BAD_LENGTH},          {7, 2049, LINK_BAD_LENGTH},
      {7, 0, LINK_OK},                   {7, 2048, LINK_OK},
      {0x0242, 5, LINK_OK},  // the same low byte as the own station, another number
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.station << " " << c.length);
    EXPECT_EQ(send(c.station, c.length), c.result);
    if (c.result != LINK_OK) {
      EXPECT_TRUE(peer.to_peer.empty());
      continue;
    }
    EXPECT_EQ(peer.to_peer, std::deque<uint8_t>{kEnq});
    EXPECT_EQ(link_tx_length, c.length + 129);
    EXPECT_EQ(link_tx_block[0], 0x42);
    EXPECT_EQ(link_send_state(), LINK_TX_WAITING);
    EXPECT_EQ(send(7, 1), LINK_BUSY);
    refuse();
    EXPECT_EQ(link_send_state(), LINK_TX_REFUSED);
  }
}

TEST_P(Interface, CancelledSendReportsFailedAndTheNextIsAccepted) {
  link_enable(kOwnStation);
  ASSERT_EQ(send(7, 0), LINK_OK);
  ASSERT_EQ(link_disable(), LINK_OK);
  link_enable(kOwnStation);
  EXPECT_EQ(link_send_state(), LINK_TX_FAILED);
  ASSERT_EQ(send(7, 0), LINK_OK);
  link_enable(kOwnStation);  // again, while the send waits
  EXPECT_EQ(link_send_state(), LINK_TX_FAILED);
  EXPECT_EQ(rs_port.link_tx_pending, 0);
  EXPECT_EQ(send(7, 0), LINK_OK);
}

TEST_P(Interface, DisableReleasesAWaitingFlush) {
  link_enable(kOwnStation);
  ASSERT_EQ(send(7, 0), LINK_OK);
  ASSERT_EQ(rs_putc('z'), 1);
  int idles = 0;
  m.on_idle([&] {
    if (++idles == 5) link_disable();
  });
  rs_flush();
  EXPECT_EQ(idles, 5);
  EXPECT_EQ(peer.to_peer, (std::deque<uint8_t>{kEnq, 'z'}));
}

TEST_P(Interface, EnqGoesOutPastARingHeldByXoff) {
  rs_close();
  open(1);
  link_enable(kOwnStation);
  peer.to_local.push_back(kXoff);
  deliver();
  ASSERT_EQ(rs_putc('a'), 1);
  ASSERT_EQ(rs_putc('b'), 1);
  rs_flush();
  ASSERT_TRUE(peer.to_peer.empty());
  ASSERT_EQ(send(7, 0), LINK_OK);
  EXPECT_EQ(peer.to_peer, std::deque<uint8_t>{kEnq});
  EXPECT_EQ(ring_count(&rs_port.tx), 2);
  refuse();
  peer.to_local.push_back(kXon);
  deliver();
  rs_flush();
  EXPECT_EQ(peer.to_peer, (std::deque<uint8_t>{'a', 'b'}));
}

// A transmitter busy past the bound never took the ENQ: the send is refused at once, with
// nothing outstanding, and the next one is accepted.
TEST_P(Interface, EnqNotHandedOverIsRefusedAtOnce) {
  link_enable(kOwnStation);
  peer.tx_stuck = true;
  (void)rs_line_status();  // a port access, after which the peer's ports read stuck
  m.set_seconds_step_per_read(1);
  ASSERT_EQ(send(7, 0), LINK_OK);
  m.set_seconds_step_per_read(0);
  EXPECT_EQ(rs_port.link_tx_pending, 0);
  EXPECT_EQ(rs_port.link_tx_state, LINK_TX_REFUSED);
  EXPECT_EQ(link_send_state(), LINK_TX_REFUSED);
  EXPECT_TRUE(peer.to_peer.empty());
  peer.tx_stuck = false;
  ASSERT_EQ(send(7, 0), LINK_OK);
  EXPECT_EQ(rs_port.link_tx_state, LINK_TX_WAITING);
  EXPECT_EQ(peer.to_peer, std::deque<uint8_t>{kEnq});
}

// ENQ taken by a transmitter that then stays busy past the bound (a wire held) still leaves:
// the send waits for the answer, which is handled when it comes.
TEST_P(Interface, EnqHandedOverIsSentThoughTheTransmitterStaysBusy) {
  link_enable(kOwnStation);
  peer.stuck_after_write = true;
  m.set_seconds_step_per_read(1);
  ASSERT_EQ(send(7, 0), LINK_OK);
  m.set_seconds_step_per_read(0);
  EXPECT_EQ(peer.to_peer, std::deque<uint8_t>{kEnq});
  EXPECT_EQ(rs_port.link_tx_pending, -1);
  EXPECT_EQ(link_send_state(), LINK_TX_WAITING);
  peer.stuck_after_write = false;
  peer.tx_stuck = false;
  refuse();
  EXPECT_EQ(link_send_state(), LINK_TX_REFUSED) << "the answer to the ENQ";
}

TEST_P(Interface, ReceivedMessageSurvivesDisableAndEnable) {
  link_enable(kOwnStation);
  Message message;
  message.station = 0x77;
  message.data = {1, 2, 3};
  peer.start(peer.send(message, {}));
  settle();
  ASSERT_EQ(link_recv_state(), LINK_RX_FULL);
  ASSERT_EQ(link_disable(), LINK_OK);
  link_enable(9);
  uint16_t sender = 0;
  int16_t length = 0;
  ASSERT_EQ(link_receive(header.data(), data.data(), &sender, &length), LINK_OK);
  EXPECT_EQ(sender, 0x77);
  EXPECT_EQ(length, 3);
  EXPECT_EQ(link_receive(header.data(), data.data(), &sender, &length), LINK_NO_MESSAGE);
}

TEST_P(Interface, StoredLengthOutsideABlockIsReportedWithinBounds) {
  struct Case {
    uint16_t stored;
    int16_t reported;
  };
  link_enable(kOwnStation);
  for (Case c : {Case{0, 0}, Case{128, 0}, Case{129, 0}, Case{2177, 2048}, Case{2200, 2048}}) {
    SCOPED_TRACE(c.stored);
    link_rx_length = c.stored;
    rs_port.link_rx_state = LINK_RX_FULL;
    std::vector<uint8_t> out(2048 + 16, 0xEE);
    uint16_t sender = 0;
    int16_t length = -1;
    ASSERT_EQ(link_receive(header.data(), out.data(), &sender, &length), LINK_OK);
    EXPECT_EQ(length, c.reported);
    EXPECT_EQ(out[2048], 0xEE);
    EXPECT_EQ(link_recv_state(), LINK_RX_EMPTY);
  }
}

INSTANTIATE_TEST_SUITE_P(Families, Interface, ::testing::Values(kPc98, kIbmFirst), family_name);

}  // namespace
}  // namespace link_test
