// Whole exchanges between the local station and the peer: messages both ways, refusals,
// repeats of damaged blocks, odd replies and lengths, and peers that stop halfway.
#include <gtest/gtest.h>

#include <vector>

#include "link/link.h"
#include "serial/ascii.h"
#include "serial/serial.h"
#include "tests/link/peer_station.h"

namespace link_test {
namespace {

constexpr int16_t kOwnStation = 0x0142;  // only 0x42 travels
constexpr uint8_t kPeerStation = 0x99;
constexpr uint8_t kAck = ASCII_ACK, kNak = ASCII_NAK, kCan = ASCII_CAN;

// A message whose header and data carry the control bytes of the exchange and of flow control.
Message make_message(uint8_t station, size_t data_length) {
  static const uint8_t kControls[] = {0x05, 0x06, 0x15, 0x01, 0x04, 0x18, 0x11, 0x13};
  Message message;
  message.station = station;
  for (size_t i = 0; i < message.header.size(); ++i) {
    message.header[i] = i < sizeof kControls ? kControls[i] : static_cast<uint8_t>(i * 3);
  }
  for (size_t i = 0; i < data_length; ++i) {
    message.data.push_back(i % 7 == 0 ? kControls[i % 8] : static_cast<uint8_t>(i * 5 + 1));
  }
  return message;
}

std::vector<uint8_t> block_of(const Message& message) {
  std::vector<uint8_t> block{message.station};
  for (uint8_t b : message.header) block.push_back(b);
  for (uint8_t b : message.data) block.push_back(b);
  return block;
}

class Exchange : public LinkBench {
 protected:
  void SetUp() override {
    LinkBench::SetUp();
    open();
    link_enable(kOwnStation);
  }
  int16_t send(const Message& message) {
    return link_send(7, static_cast<int16_t>(message.data.size()), message.header.data(),
                     message.data.data());
  }
  // Outputs back to normal operation: DTR and RTS on.
  void expect_out_of_line_mode() {
    EXPECT_TRUE(peer.local_dtr);
    EXPECT_TRUE(peer.local_rts);
  }
};

TEST_P(Exchange, MessagesOfNoDataAndFullDataArriveIntact) {
  for (size_t length : {size_t{0}, size_t{2048}}) {
    SCOPED_TRACE(length);
    Message out = make_message(0x42, length);
    peer.log = PeerLog{};
    peer.start(peer.receive({}));
    ASSERT_EQ(send(out), LINK_OK);
    settle();
    ASSERT_TRUE(peer.done());
    EXPECT_EQ(link_send_state(), LINK_TX_DONE);
    EXPECT_EQ(rs_port.link_tx_pending, 0);
    EXPECT_EQ(peer.log.block, block_of(out));
    EXPECT_TRUE(peer.log.eot);
    expect_out_of_line_mode();

    Message in = make_message(kPeerStation, length);
    peer.log = PeerLog{};
    peer.start(peer.send(in, {}));
    settle();
    ASSERT_TRUE(peer.done());
    EXPECT_EQ(peer.log.replies, std::vector<int>{kAck});
    ASSERT_EQ(link_recv_state(), LINK_RX_FULL);
    // The control bytes inside the block travelled in line mode, never through the ring.
    EXPECT_EQ(rs_rxcount(), 0);
    std::array<uint8_t, 128> header{};
    std::vector<uint8_t> data(2048, 0xEE);
    uint16_t sender = 0xFFFF;
    int16_t received = -1;
    ASSERT_EQ(link_receive(header.data(), data.data(), &sender, &received), LINK_OK);
    EXPECT_EQ(sender, kPeerStation);
    EXPECT_EQ(received, static_cast<int16_t>(length));
    EXPECT_EQ(header, in.header);
    EXPECT_TRUE(std::equal(in.data.begin(), in.data.end(), data.begin()));
    EXPECT_EQ(link_receive(header.data(), data.data(), &sender, &received), LINK_NO_MESSAGE);
    expect_out_of_line_mode();
  }
}

TEST_P(Exchange, CrossedRequestsRefuseBoth) {
  peer.start(peer.cross());
  ASSERT_EQ(send(make_message(0x42, 10)), LINK_OK);
  settle();
  ASSERT_TRUE(peer.done());
  EXPECT_EQ(peer.log.enq_answer, kNak);
  EXPECT_EQ(link_send_state(), LINK_TX_REFUSED);
  EXPECT_EQ(rs_port.link_tx_pending, 0);
  EXPECT_EQ(link_recv_state(), LINK_RX_EMPTY);
  EXPECT_EQ(rs_rxcount(), 0);
}

TEST_P(Exchange, UnfetchedMessageRefusesTheNextRequest) {
  Message first = make_message(kPeerStation, 3);
  peer.start(peer.send(first, {}));
  settle();
  ASSERT_EQ(link_recv_state(), LINK_RX_FULL);
  peer.start(peer.request());
  settle();
  EXPECT_EQ(peer.log.enq_answer, kNak);
  EXPECT_EQ(link_recv_state(), LINK_RX_FULL);
  std::array<uint8_t, 128> header{};
  std::vector<uint8_t> data(2048);
  uint16_t sender = 0;
  int16_t length = 0;
  ASSERT_EQ(link_receive(header.data(), data.data(), &sender, &length), LINK_OK);
  EXPECT_EQ(length, 3);
  EXPECT_EQ(header, first.header);
}

TEST_P(Exchange, TenBadBlocksThenAGoodOneSucceedElevenAreCancelled) {
  struct Case {
    int bad;
    int16_t tx_state;
    int16_t rx_state;
  };
  for (Case c : {Case{10, LINK_TX_DONE, LINK_RX_FULL}, Case{11, LINK_TX_FAILED, LINK_RX_EMPTY}}) {
    SCOPED_TRACE(c.bad);
    std::vector<int> expected_replies(10, kNak);
    expected_replies.push_back(c.bad == 10 ? kAck : kCan);

    peer.log = PeerLog{};
    ReceiveScript damaged_in;
    damaged_in.bad_blocks = c.bad;
    peer.start(peer.receive(damaged_in));
    ASSERT_EQ(send(make_message(0x42, 20)), LINK_OK);
    settle();
    ASSERT_TRUE(peer.done());
    EXPECT_EQ(peer.log.blocks, 11);
    EXPECT_EQ(link_send_state(), c.tx_state);

    peer.log = PeerLog{};
    SendScript damaged_out;
    damaged_out.corrupt_blocks = c.bad;
    peer.start(peer.send(make_message(kPeerStation, 20), damaged_out));
    settle();
    ASSERT_TRUE(peer.done());
    EXPECT_EQ(peer.log.replies, expected_replies);
    EXPECT_EQ(link_recv_state(), c.rx_state);
    rs_port.link_rx_state = LINK_RX_EMPTY;
  }
}

TEST_P(Exchange, ReplyOtherThanAckOrNakFailsTheSend) {
  ReceiveScript odd;
  odd.reply = 0x00;
  peer.start(peer.receive(odd));
  ASSERT_EQ(send(make_message(0x42, 1)), LINK_OK);
  settle();
  ASSERT_TRUE(peer.done());
  EXPECT_EQ(link_send_state(), LINK_TX_FAILED);
  EXPECT_EQ(rs_port.link_tx_pending, 0);
}

TEST_P(Exchange, LengthFieldBeyondTheBufferIsReadToItsEndAndCancelled) {
  SendScript overlong;
  overlong.length_field = 3000;
  peer.start(peer.send(make_message(kPeerStation, 2048), overlong));
  settle();
  ASSERT_TRUE(peer.done());
  EXPECT_EQ(peer.log.replies, std::vector<int>{kCan});
  EXPECT_EQ(link_recv_state(), LINK_RX_EMPTY);
  EXPECT_EQ(link_rx_length, 3000);
  expect_out_of_line_mode();
}

TEST_P(Exchange, PeerThatStopsMidBlockLeavesTheStationIdleWithinItsBound) {
  // Each wait that runs out reads the clock at most LINK_WAIT_SECONDS + 2 times, a second
  // each; after the stop, one line-mode wait and the wait for EOT (or for the receiver to
  // leave line mode) run out.
  const uint32_t bound = 2 * (LINK_WAIT_SECONDS + 2);

  SendScript stops_sending;
  stops_sending.stop_after_bytes = 700;
  peer.start(peer.send(make_message(kPeerStation, 2048), stops_sending));
  uint32_t before = m.clock_seconds();
  settle(1);
  EXPECT_LE(m.clock_seconds() - before, bound + 1);
  EXPECT_EQ(link_recv_state(), LINK_RX_EMPTY);
  expect_out_of_line_mode();

  m.set_seconds_step_per_read(0);
  peer.to_local.clear();
  peer.to_peer.clear();
  peer.dtr = peer.rts = true;
  ReceiveScript stops_taking;
  stops_taking.stop_after_bytes = 700;
  peer.start(peer.receive(stops_taking));
  ASSERT_EQ(send(make_message(0x42, 2048)), LINK_OK);
  before = m.clock_seconds();
  settle(1);
  EXPECT_LE(m.clock_seconds() - before, bound + 1);
  EXPECT_EQ(link_send_state(), LINK_TX_FAILED);
  EXPECT_EQ(rs_port.link_tx_pending, 0);
  expect_out_of_line_mode();
}

TEST_P(Exchange, StateGivenByTheReplyStandsWhenThePeerStopsAfterIt) {
  ReceiveScript acks_then_stops;
  acks_then_stops.stop_after_reply = true;
  peer.start(peer.receive(acks_then_stops));
  ASSERT_EQ(send(make_message(0x42, 5)), LINK_OK);
  settle(1);
  EXPECT_EQ(link_send_state(), LINK_TX_DONE);
  EXPECT_EQ(rs_port.link_tx_pending, 0);
  expect_out_of_line_mode();

  m.set_seconds_step_per_read(0);
  peer.to_local.clear();
  peer.to_peer.clear();
  peer.dtr = peer.rts = true;
  SendScript takes_ack_then_stops;
  takes_ack_then_stops.stop_after_reply = true;
  peer.start(peer.send(make_message(kPeerStation, 5), takes_ack_then_stops));
  settle(1);
  EXPECT_EQ(link_recv_state(), LINK_RX_FULL);
  expect_out_of_line_mode();
}

TEST_P(Exchange, UnansweredRequestEndsRefusedAndReleasesTheFlush) {
  ASSERT_EQ(send(make_message(0x42, 0)), LINK_OK);
  EXPECT_EQ(link_send_state(), LINK_TX_WAITING);
  m.set_seconds_step_per_read(1);
  int polls = 0;
  while (link_send_state() == LINK_TX_WAITING && polls < 100) ++polls;
  EXPECT_LE(polls, LINK_ENQ_SECONDS + 1);
  EXPECT_EQ(link_send_state(), LINK_TX_REFUSED);
  EXPECT_EQ(rs_port.link_tx_pending, 0);

  m.set_seconds_step_per_read(0);
  ASSERT_EQ(send(make_message(0x42, 0)), LINK_OK);
  peer.to_peer.clear();
  ASSERT_EQ(rs_putc('z'), 1);
  m.set_seconds_step_per_read(1);
  rs_flush();
  EXPECT_EQ(rs_port.link_tx_state, LINK_TX_REFUSED);
  EXPECT_EQ(peer.to_peer, std::deque<uint8_t>{'z'});
}

TEST_P(Exchange, AckOrNakWithNothingPendingIsConsumedAndChangesNothing) {
  peer.to_local = {kAck, kNak};
  deliver();
  EXPECT_EQ(rs_rxcount(), 0);
  EXPECT_EQ(link_send_state(), LINK_TX_DONE);
  EXPECT_EQ(link_recv_state(), LINK_RX_EMPTY);
  EXPECT_TRUE(peer.to_peer.empty());
}

TEST_P(Exchange, WithTheLinkOffControlBytesAreData) {
  ASSERT_EQ(link_disable(), LINK_OK);
  peer.to_local = {0x05, 0x06, 0x15};
  deliver();
  ASSERT_EQ(rs_rxcount(), 3);
  EXPECT_EQ(rs_getc(), 0x05);
  EXPECT_EQ(rs_getc(), 0x06);
  EXPECT_EQ(rs_getc(), 0x15);
  EXPECT_TRUE(peer.to_peer.empty());
}

INSTANTIATE_TEST_SUITE_P(Families, Exchange, ::testing::Values(kPc98, kIbmFirst, kIbmSecond),
                         family_name);

}  // namespace
}  // namespace link_test
