// Polled sending: the drain's port sequence on both families, output held by a received XOFF,
// flow control off forcing output on, and the wait for a link send before the drain.
#include <vector>

#include "tests/serial/serial_fixture.h"

namespace serial_test {
namespace {

using record::Event;
using record::In;
using record::Out;

class FlushTest : public SerialTest {
 protected:
  // rs_putc must accept each byte by returning 1. The bytes then wait in the transmit ring until a
  // test calls rs_flush.
  void queue(const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) ASSERT_EQ(rs_putc(b), 1);
  }
};

TEST_F(FlushTest, Pc98DrainWaitsForClearToSendThenTransmitterEmpty) {
  open(kPc98);
  queue({'A', 'B'});
  // Scripted values are read first, then the port falls back to its steady value: 0x00 here and
  // 0x04 on 0x32.
  m.script_reads(0x33, {0x40, 0x40});
  m.script_reads(0x32, {0x00});
  rs_flush();
  // For 'A' the drain reads 0x33 until bit 0x40 clears, then 0x32 until bit 0x04 is set. 'B' meets
  // the steady values, so one read of each is enough.
  std::vector<Event> expected = {In(0x33, 0x40), In(0x33, 0x40), In(0x33, 0x00), In(0x32, 0x00),
                                 In(0x32, 0x04), Out(0x30, 'A'), In(0x33, 0x00), In(0x32, 0x04),
                                 Out(0x30, 'B')};
  EXPECT_EQ(m.events(), expected);
  EXPECT_EQ(ring_count(&rs_port.tx), 0);
}

TEST_F(FlushTest, IbmDrainWaitsForEmptyClearToSendAndHoldingRegister) {
  for (const Family* family : {&kIbm0, &kIbm1}) {
    open(*family);
    const uint16_t b = family->data_port;
    queue({'A', 'B'});
    // One script feeds two separate waits on this register: 0x00 then 0x40 for the first, and the
    // second 0x40 for the later one, which goes on until 0x60 is read.
    m.script_reads(b + 5, {0x00, 0x40, 0x40});  // TEMT, then THRE missing once
    m.script_reads(b + 6, {0x00});              // CTS off once
    rs_flush();
    std::vector<Event> expected = {In(b + 5, 0x00), In(b + 5, 0x40), In(b + 6, 0x00),
                                   In(b + 6, 0x10), In(b + 5, 0x40), In(b + 5, 0x60),
                                   Out(b, 'A'),     In(b + 5, 0x60), In(b + 6, 0x10),
                                   In(b + 5, 0x60), Out(b, 'B')};
    EXPECT_EQ(m.events(), expected) << family->name;
    rs_close();
  }
}

TEST_F(FlushTest, HeldOutputReturnsAtOnceAndKeepsQueue) {
  for (const Family* family : {&kPc98, &kIbm0}) {
    reset_driver();
    open(*family, 1);
    receive(*family, 0x13);
    ASSERT_EQ(rs_port.may_send, 0);
    queue({'x', 'y', 'z'});
    // Clears what opening and receiving left in the log, so even a status read by the flush would
    // show.
    m.clear_log();
    rs_flush();
    EXPECT_TRUE(m.events().empty()) << family->name;
    EXPECT_EQ(ring_count(&rs_port.tx), 3);
    receive(*family, 0x11);
    rs_flush();
    EXPECT_EQ(m.writes_to(family->data_port), (std::vector<uint8_t>{'x', 'y', 'z'}));
    rs_close();
  }
}

TEST_F(FlushTest, XoffDuringPc98DrainStopsBeforeNextByte) {
  open(kPc98, 1);
  queue({'1', '2', '3'});
  bool raised = false;
  m.on_port_access([&](const Event& e) {
    // Delivers the XOFF in the middle of the drain, just as '1' is written. `raised` is set before
    // receive() so that port accesses made inside it cannot trigger another.
    if (!raised && e.op == record::Op::kOut && e.arg == 0x30) {
      raised = true;
      receive(kPc98, 0x13);
    }
  });
  rs_flush();
  // The hook refers to a local of this test, so it is removed before that goes out of scope.
  m.on_port_access(nullptr);
  EXPECT_EQ(m.writes_to(0x30), std::vector<uint8_t>{'1'});
  EXPECT_EQ(ring_count(&rs_port.tx), 2);
}

TEST_F(FlushTest, FlowOffForcesOutputOn) {
  for (const Family* family : {&kPc98, &kIbm0}) {
    reset_driver();
    open(*family, 0);
    // Cleared by hand to stand for output left held. With flow control off the flush must set it
    // back to 1 and send, rather than return with the queue kept.
    rs_port.may_send = 0;
    queue({'p', 'q'});
    rs_flush();
    EXPECT_EQ(m.writes_to(family->data_port), (std::vector<uint8_t>{'p', 'q'})) << family->name;
    EXPECT_EQ(rs_port.may_send, 1);
    rs_close();
  }
}

TEST_F(FlushTest, WaitsWhileLinkSendIsPending) {
  struct Case {
    const char* what;
    volatile int16_t* word;
  };
  // Clearing either word alone must end the wait, so each case clears a different one.
  const Case cases[] = {{"send ends", &rs_port.link_tx_pending}, {"link off", &rs_port.link_on}};
  for (const Case& c : cases) {
    reset_driver();
    open(kPc98);
    queue({'L'});
    rs_port.link_on = -1;
    rs_port.link_tx_pending = -1;
    // Starts at a value that fails the check below if the hook never records a count.
    size_t events_while_waiting = 99;
    int idles = 0;
    // The third idle call counts the port events first and then clears the word, which lets the
    // flush go on. Exactly three idles show that it looks at the words again after each one.
    m.on_idle([&] {
      if (++idles == 3) {
        events_while_waiting = m.events().size();
        *c.word = 0;
      }
    });
    rs_flush();
    m.on_idle(nullptr);
    EXPECT_EQ(idles, 3) << c.what;
    EXPECT_EQ(events_while_waiting, 0u) << c.what << ": nothing touched while waiting";
    EXPECT_EQ(m.writes_to(0x30), std::vector<uint8_t>{'L'}) << c.what;
    rs_close();
  }
}

TEST_F(FlushTest, NoWaitWhenOnlyOneLinkWordIsSet) {
  for (int16_t on : {0, -1}) {
    reset_driver();
    open(kIbm0);
    queue({'n'});
    rs_port.link_on = on;
    // Sets whichever word `on` leaves clear, so the two passes cover both ways of having just one
    // set.
    rs_port.link_tx_pending = on == 0 ? -1 : 0;
    rs_flush();
    EXPECT_EQ(m.idle_count(), 0u);
    EXPECT_EQ(m.writes_to(0x3F8), std::vector<uint8_t>{'n'});
    rs_close();
  }
}

}  // namespace
}  // namespace serial_test
