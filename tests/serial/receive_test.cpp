// The receive interrupts: the order of the tests on a received byte (link bytes, XOFF/XON,
// data), their port sequences, receive flow control of both families, and the line-error
// report of rs_rxcount.
#include <vector>

#include "tests/serial/serial_fixture.h"

namespace serial_test {
namespace {

using record::Event;
using record::In;
using record::Mask;
using record::Out;
using record::Unmask;

// The tests set the driver's state directly in rs_port, deliver bytes through receive, and then
// look at the ring, the flags and the port log. FlowTest below builds on the same fixture with
// smaller rings.
class ReceiveTest : public SerialTest {};

TEST_F(ReceiveTest, ByteHandlingFollowsLinkThenFlowThenData) {
  enum Effect { kStored, kEnq, kNak, kAck, kHeld, kReleased };
  struct Case {
    const char* what;
    int16_t link_on, flow_on, may_send;
    uint8_t byte;
    Effect effect;
  };
  // A control byte is consumed only where it has an effect: link bytes need link_on, XOFF needs
  // flow_on with may_send 1, and XON needs flow_on with may_send 0. Anything else goes into the
  // ring, so a second XOFF in a row reaches the program as data.
  const Case cases[] = {
      {"ENQ to the link", -1, 0, 1, 0x05, kEnq},
      {"NAK to the link", -1, 0, 1, 0x15, kNak},
      {"ACK to the link", -1, 1, 0, 0x06, kAck},
      {"ENQ is data while the link is off", 0, 1, 1, 0x05, kStored},
      {"NAK is data while the link is off", 0, 0, 1, 0x15, kStored},
      {"ACK is data while the link is off", 0, 0, 1, 0x06, kStored},
      {"XOFF holds output", 0, 1, 1, 0x13, kHeld},
      {"XOFF holds output with the link on", -1, 1, 1, 0x13, kHeld},
      {"second XOFF is data", 0, 1, 0, 0x13, kStored},
      {"XON releases output", 0, 1, 0, 0x11, kReleased},
      {"XON while sending is allowed is data", 0, 1, 1, 0x11, kStored},
      {"XOFF is data with flow control off", 0, 0, 1, 0x13, kStored},
      {"XON is data with flow control off", 0, 0, 0, 0x11, kStored},
      {"plain byte with everything on", -1, 1, 1, 'A', kStored},
  };
  for (const Family* family : {&kPc98, &kIbm0, &kIbm1}) {
    for (const Case& c : cases) {
      reset_driver();
      install_counting_link_handlers();
      open(*family, c.flow_on);
      rs_port.link_on = c.link_on;
      rs_port.may_send = c.may_send;
      receive(*family, c.byte);
      SCOPED_TRACE(std::string(family->name) + ": " + c.what);
      EXPECT_EQ(ring_count(&rs_port.rx), c.effect == kStored ? 1 : 0);
      if (c.effect == kStored) {
        EXPECT_EQ(rs_getc(), c.byte);
      }
      EXPECT_EQ(link_calls.enq, c.effect == kEnq ? 1 : 0);
      EXPECT_EQ(link_calls.nak, c.effect == kNak ? 1 : 0);
      EXPECT_EQ(link_calls.ack, c.effect == kAck ? 1 : 0);
      // Only the held and released cases change may_send; in the others, link bytes included, it
      // must keep the value set before the byte arrived.
      int16_t may_send = c.effect == kHeld ? 0 : c.effect == kReleased ? 1 : c.may_send;
      EXPECT_EQ(rs_port.may_send, may_send);
      rs_close();
    }
  }
}

// No counting handlers are installed here, yet with the link on the three link bytes must still
// stay out of the ring.
TEST_F(ReceiveTest, EmptyLinkEntryConsumesByte) {
  open(kPc98);
  rs_port.link_on = -1;
  for (uint8_t b : {0x05, 0x15, 0x06}) receive(kPc98, b);
  EXPECT_EQ(ring_count(&rs_port.rx), 0);
}

TEST_F(ReceiveTest, InterruptReadsDataSendsEndOfInterruptAndUnmasks) {
  struct Case {
    const Family* family;
    uint16_t pic_command;
  };
  // 0x20 is the end-of-interrupt command, written to the controller's command port: 0x00 on the
  // PC-9801, 0x20 on the IBM types. It comes after the data read and before the unmask.
  for (const Case& c : {Case{&kPc98, 0x00}, Case{&kIbm0, 0x20}, Case{&kIbm1, 0x20}}) {
    open(*c.family);
    receive(*c.family, 'k');
    std::vector<Event> expected = {Mask(), In(c.family->data_port, 'k'),
                                   Out(c.pic_command, 0x20), Unmask()};
    EXPECT_EQ(m.events(), expected) << c.family->name;
    rs_close();
  }
}

// Small rings (255 bytes: rx_high 189, rx_low 63) keep the flow-control runs short.
class FlowTest : public SerialTest {
 protected:
  // Ring sizes are fixed during rs_open, so the capacity has to be set before a test opens the
  // port.
  void SetUp() override {
    SerialTest::SetUp();
    m.set_capacity(1000);
  }
  void fill(const Family& family, int n) {
    for (int i = 0; i < n; ++i) receive(family, 'd');
  }
  void take(int n) {
    for (int i = 0; i < n; ++i) rs_getc();
  }
};

// The mark itself is still allowed: 189 waiting bytes send nothing, and the 190th triggers XOFF.
TEST_F(FlowTest, Pc98SendsOneXoffAboveHighMarkAfterTransmitterEmpties) {
  open(kPc98, 1);
  ASSERT_EQ(rs_port.rx_high, 189);
  fill(kPc98, 189);
  EXPECT_TRUE(m.writes_to(0x30).empty());
  m.clear_log();
  // Two scripted zeros make the driver poll twice in vain; the port then answers 0x04, the
  // transmitter-empty bit, and only then may 0x13 be written.
  m.script_reads(0x32, {0x00, 0x00});
  receive(kPc98, 'd');
  std::vector<Event> expected = {Mask(),          In(0x30, 'd'),   In(0x32, 0x00),
                                 In(0x32, 0x00),  In(0x32, 0x04),  Out(0x30, 0x13),
                                 Out(0x00, 0x20), Unmask()};
  EXPECT_EQ(m.events(), expected);
  EXPECT_EQ(rs_port.xoff_sent, 1);
  fill(kPc98, 20);
  EXPECT_EQ(m.writes_to(0x30), std::vector<uint8_t>{0x13}) << "one XOFF only";
}

// Taking 128 of 190 bytes leaves 62, one below the low mark of 63. rs_getc leaves the sender
// stopped, so a program that never calls rs_rxcount gets XON only if another byte happens to
// arrive.
TEST_F(FlowTest, Pc98XonOnlyOnNextRxcountBelowLowMark) {
  open(kPc98, 1);
  fill(kPc98, 190);
  ASSERT_EQ(rs_port.xoff_sent, 1);
  m.clear_log();
  take(190 - 62);
  EXPECT_TRUE(m.writes_to(0x30).empty()) << "rs_getc sends nothing";
  m.clear_log();
  m.script_reads(0x32, {0x00});
  EXPECT_EQ(rs_rxcount(), 62);
  // The first two status reads wait for the empty transmitter. The last one is the line-error
  // check, which on this family comes after the XON.
  std::vector<Event> expected = {Mask(),         In(0x32, 0x00), In(0x32, 0x04),
                                 Out(0x30, 0x11), In(0x32, 0x04), Unmask()};
  EXPECT_EQ(m.events(), expected);
  EXPECT_EQ(rs_port.xoff_sent, 0);
  m.clear_log();
  EXPECT_EQ(rs_rxcount(), 62);
  EXPECT_TRUE(m.writes_to(0x30).empty()) << "one XON only";
}

// The comparison is strict: with exactly 63 bytes left no XON goes out and xoff_sent stays set.
TEST_F(FlowTest, Pc98RxcountAtLowMarkSendsNoXon) {
  open(kPc98, 1);
  fill(kPc98, 190);
  take(190 - 63);
  m.clear_log();
  EXPECT_EQ(rs_rxcount(), 63);
  EXPECT_TRUE(m.writes_to(0x30).empty());
  EXPECT_EQ(rs_port.xoff_sent, 1);
}

TEST_F(FlowTest, IbmWritesXoffAtOnceAndXonFromRxcountBelowLowMark) {
  for (const Family* family : {&kIbm0, &kIbm1}) {
    reset_driver();
    open(*family, 1);
    const uint16_t thr = family->data_port;
    const uint16_t lsr = family->data_port + 5;
    fill(*family, 189);
    m.clear_log();
    receive(*family, 'd');
    // Unlike the PC-9801 path, no status is read before the XOFF is written.
    std::vector<Event> expected = {Mask(), In(thr, 'd'), Out(thr, 0x13), Out(0x20, 0x20),
                                   Unmask()};
    EXPECT_EQ(m.events(), expected) << family->name;
    // The count goes from 190 to 63, at the mark, and then to 62, below it, to pin down the step
    // at which XON is sent.
    take(190 - 63);
    EXPECT_EQ(rs_rxcount(), 63);
    EXPECT_EQ(m.writes_to(thr), std::vector<uint8_t>{0x13}) << "no XON at rx_low";
    take(1);
    m.clear_log();
    EXPECT_EQ(rs_rxcount(), 62);
    // Here the line status is read first and the XON follows, the reverse of the PC-9801 order.
    expected = {Mask(), In(lsr, 0x60), Out(thr, 0x11), Unmask()};
    EXPECT_EQ(m.events(), expected) << family->name << ": XON at once below rx_low";
    EXPECT_EQ(rs_port.xoff_sent, 0);
    m.clear_log();
    EXPECT_EQ(rs_rxcount(), 62);
    receive(*family, 'd');
    EXPECT_TRUE(m.writes_to(thr).empty()) << family->name << ": one XON only";
    rs_close();
  }
}

// Since the error check comes first on this family, an error returns 0 before the XON is reached.
// xoff_sent stays set, so the next clean call sends it.
TEST_F(FlowTest, IbmRxcountReportingAnErrorLeavesXonToTheNextCall) {
  open(kIbm0, 1);
  fill(kIbm0, 190);
  take(190 - 62);
  m.clear_log();
  m.script_reads(0x3FD, {0x02});
  EXPECT_EQ(rs_rxcount(), 0);
  EXPECT_TRUE(m.writes_to(0x3F8).empty());
  EXPECT_EQ(rs_rxcount(), 62);
  EXPECT_EQ(m.writes_to(0x3F8), std::vector<uint8_t>{0x11});
}

TEST_F(FlowTest, IbmInterruptStillSendsXonWhenAByteArrivesBelowLowMark) {
  open(kIbm0, 1);
  fill(kIbm0, 190);
  // This leaves 61, so the next byte makes 62, still under 63, and the interrupt itself releases
  // the sender.
  take(190 - 61);
  m.clear_log();
  receive(kIbm0, 'd');  // 62 waiting, rs_rxcount not called since the XOFF
  EXPECT_EQ(m.writes_to(0x3F8), std::vector<uint8_t>{0x11});
  EXPECT_EQ(rs_port.xoff_sent, 0);
}

TEST_F(FlowTest, FlowOffNeverSendsXoff) {
  for (const Family* family : {&kPc98, &kIbm0}) {
    reset_driver();
    open(*family, 0);
    // 254 bytes fill a 255-byte ring completely, far past the high mark of 189, so a missing
    // flow_on test would show up here.
    fill(*family, 254);
    take(250);
    rs_rxcount();
    fill(*family, 1);
    EXPECT_TRUE(m.writes_to(family->data_port).empty()) << family->name;
    EXPECT_EQ(rs_port.xoff_sent, 0);
    rs_close();
  }
}

TEST_F(ReceiveTest, LineErrorMakesRxcountReturnZeroOnce) {
  struct Case {
    const Family* family;
    uint16_t status_port;
    uint8_t error;
    std::vector<Event> reset;  // what follows the status read
  };
  // The PC-9801 error bits are 0x08, 0x10 and 0x20; 0x3C has all three plus the transmitter-empty
  // bit. They are cleared by command 0x37, which includes the error-reset bit. On the 8250 type,
  // reading the line status clears them, so a further read takes the place of a command.
  const Case cases[] = {
      {&kPc98, 0x32, 0x08, {Out(0x32, 0x37)}},
      {&kPc98, 0x32, 0x10, {Out(0x32, 0x37)}},
      {&kPc98, 0x32, 0x3C, {Out(0x32, 0x37)}},
      {&kIbm0, 0x3FD, 0x02, {In(0x3FD, 0x60)}},
      {&kIbm0, 0x3FD, 0x04, {In(0x3FD, 0x60)}},
      {&kIbm1, 0x2FD, 0x08, {In(0x2FD, 0x60)}},
  };
  for (const Case& c : cases) {
    reset_driver();
    open(*c.family);
    for (uint8_t b : {'1', '2', '3'}) receive(*c.family, b);
    m.clear_log();
    m.script_reads(c.status_port, {c.error});
    EXPECT_EQ(rs_rxcount(), 0) << c.family->name << " error " << int{c.error};
    std::vector<Event> expected = {Mask(), In(c.status_port, c.error)};
    expected.insert(expected.end(), c.reset.begin(), c.reset.end());
    expected.push_back(Unmask());
    EXPECT_EQ(m.events(), expected) << c.family->name;
    // A return of 0 can mean an error as well as an empty ring. The error is reported once, and
    // the three bytes received earlier can still be read.
    EXPECT_EQ(rs_rxcount(), 3) << "the bytes stay";
    EXPECT_EQ(rs_getc(), '1');
    rs_close();
  }
}

}  // namespace
}  // namespace serial_test
