// The IBM-type serial ports of the emulated PC: the 8250 divisor latch behind DLAB, the
// frame from LCR, LSR and MSR read-to-clear bits, OUT2 gating the IRQ, and which port the
// line is plugged into.
#include <vector>

#include "pc_fixture.h"

namespace pc_test {
namespace {

using line::Parity;

// With LCR bit 7 set, the first two ports hold the divisor; with it clear, they are data and IER.
// Divisor 12 gives 115200 / 12 = 9600 baud. The count of one format also shows that the IER write
// sent no second one.
TEST_F(PcTest, DivisorLatchSitsBehindDlabAndFormatWaitsForItsEnd) {
  out(kCom1 + 3, 0x80);
  out(kCom1, 0x0C);
  out(kCom1 + 1, 0x00);
  EXPECT_EQ(in(kCom1), 0x0C);
  EXPECT_EQ(in(kCom1 + 1), 0x00);
  EXPECT_TRUE(wire->formats.empty());  // no frame while the latch is open
  out(kCom1 + 3, 0x03);
  out(kCom1 + 1, 0x01);
  EXPECT_EQ(in(kCom1 + 1), 0x01);  // IER again
  ASSERT_EQ(wire->formats.size(), 1u);
  EXPECT_EQ(wire->formats[0], (line::Format{9600, 8, Parity::kNone, 2}));
}

// The third number of `expected` after the parity is in half stop bits: 2 is one stop bit, 3 is
// one and a half, 4 is two.
struct LcrCase {
  uint16_t divisor;
  uint8_t lcr;
  line::Format expected;
};

class UartFormatTest : public PcTest, public ::testing::WithParamInterface<LcrCase> {};

TEST_P(UartFormatTest, LcrAndDivisorGiveTheLineFormat) {
  program_uart(kCom2, GetParam().divisor, GetParam().lcr);
  ASSERT_FALSE(wire->formats.empty());
  EXPECT_EQ(wire->formats.back(), GetParam().expected);
}

// LCR bits 0-1 are the data bits less 5, bit 2 the longer stop, bit 3 parity on, bit 4 even. So
// 0x0E is 7 bits, odd, two stops, and divisor 3 gives 115200 / 3 = 38400. With 5 data bits, bit 2
// means one and a half stops, as 0x04 shows.
INSTANTIATE_TEST_SUITE_P(Lcr, UartFormatTest,
                         ::testing::Values(LcrCase{12, 0x03, {9600, 8, Parity::kNone, 2}},
                                           LcrCase{3, 0x0E, {38400, 7, Parity::kOdd, 4}},
                                           LcrCase{1536, 0x1B, {75, 8, Parity::kEven, 2}},
                                           LcrCase{6, 0x04, {19200, 5, Parity::kNone, 3}}),
                         [](const auto& info) { return format_name(info.param.expected); });

// At 7 data bits the top bit is dropped: 0xC1 goes out as 0x41. LCR bit 6 switches the break while
// the frame bits stay. MCR 0x09 keeps DTR and OUT2 and drops RTS.
TEST_F(PcTest, UartSendsMaskedBytesAndBreakFollowsLcr) {
  program_uart(kCom1, 12, 0x02);  // 7 data bits
  out(kCom1, 0xC1);
  EXPECT_EQ(wire->sent, std::vector<uint8_t>{0x41});
  EXPECT_EQ(in(kCom1 + 5) & 0x60, 0x60);
  out(kCom1 + 3, 0x42);
  EXPECT_EQ(wire->breaks.back(), true);
  out(kCom1 + 3, 0x02);
  EXPECT_EQ(wire->breaks.back(), false);
  out(kCom1 + 4, 0x09);
  EXPECT_EQ(wire->outputs_set.back(), (line::ModemOutputs{.rts = false, .dtr = true}));
}

struct LsrCase {
  uint8_t rx_errors;
  uint8_t lsr_bits;
};

class UartLsrTest : public PcTest, public ::testing::WithParamInterface<LsrCase> {};

// 0x61 is data ready (0x01) plus the two transmitter-empty bits (0x60). The first LSR read takes
// the error bit away; the waiting byte keeps 0x01 up until the data port is read.
TEST_P(UartLsrTest, LineErrorsClearOnReadWhileDataReadyStays) {
  program_uart(kCom1, 12, 0x03);
  wire->put('z', GetParam().rx_errors);
  EXPECT_EQ(in(kCom1 + 5), 0x61 | GetParam().lsr_bits);
  EXPECT_EQ(in(kCom1 + 5), 0x61);
  EXPECT_EQ(in(kCom1), 'z');
  EXPECT_EQ(in(kCom1 + 5), 0x60);
}

INSTANTIATE_TEST_SUITE_P(Errors, UartLsrTest,
                         ::testing::Values(LsrCase{line::kRxOverrun, 0x02},
                                           LsrCase{line::kRxParity, 0x04},
                                           LsrCase{line::kRxFraming, 0x08}),
                         [](const auto& info) { return error_name(info.param.rx_errors); });

// Plugging in counts as a change from all inputs off, hence deltas for DSR (0x02) and CD (0x08).
// RI has none at first, since 0x04 marks just its trailing edge, which comes when RI drops in the
// second half.
TEST_F(PcTest, ModemStatusDeltasClearOnRead) {
  wire->set_inputs({.cts = false, .dsr = true, .cd = true, .ri = true});
  EXPECT_EQ(in(kCom1 + 6), 0x00);  // not plugged in yet
  program_uart(kCom1, 12, 0x03);
  EXPECT_EQ(in(kCom1 + 6), 0xE0 | 0x02 | 0x08);  // DSR, RI, CD with their deltas
  EXPECT_EQ(in(kCom1 + 6), 0xE0);
  wire->set_inputs({.cts = true, .dsr = true, .cd = true, .ri = false});
  EXPECT_EQ(in(kCom1 + 6), 0xB0 | 0x01 | 0x04);  // CTS on, RI trailing edge
  EXPECT_EQ(in(kCom1 + 6), 0xB0);
}

// The inbox keeps a modem change behind the bytes that came before it: once the wiring has
// taken them, the very next call shows it, with nothing else arriving to prompt a look.
TEST_F(PcTest, ModemChangeBehindAByteShowsOnceTheByteIsTaken) {
  program_uart(kCom1, 12, 0x03);
  in(kCom1 + 6);  // the deltas of plugging in
  wire->put('a');
  wire->set_inputs({.cts = false, .dsr = true, .cd = true, .ri = false});
  EXPECT_EQ(in(kCom1 + 5) & 0x01, 0x01);       // the byte in RBR
  EXPECT_EQ(in(kCom1 + 6) & 0x11, 0x01);       // CTS off, with its delta
  EXPECT_EQ(in(kCom1), 'a');
}

// Vector and mask bit both follow from the IRQ: COM1 on IRQ 4 has vector 8 + 4 = 0x0C and bit
// 0x10, COM2 on IRQ 3 has 0x0B and 0x08.
struct PortCase {
  uint16_t base;
  uint8_t vector;
  uint8_t mask_bit;
};

int uart_interrupts = 0;
uint16_t uart_base = 0;
// Reading the data port takes the byte and with it the cause of the interrupt; the EOI then frees
// the controller for the next one.
void uart_handler() {
  ++uart_interrupts;
  PcTest::current->port_in(uart_base);
  PcTest::current->port_out(kIbmPicCommand, kEoi);
}

class UartIrqTest : public PcTest, public ::testing::WithParamInterface<PortCase> {};

// The PIC mask is opened before the byte arrives, so OUT2 alone holds the interrupt back. Setting
// it with MCR 0x0B runs the handler within the port write, and IIR then reads 0x01, nothing
// pending, because the handler took the byte.
TEST_P(UartIrqTest, Out2GatesTheReceiveInterrupt) {
  const PortCase& c = GetParam();
  uart_interrupts = 0;
  uart_base = c.base;
  machine->vector_set(c.vector, uart_handler);
  program_uart(c.base, 12, 0x03, 0x03);  // DTR and RTS, OUT2 off
  out(kIbmPicMask, in(kIbmPicMask) & static_cast<uint8_t>(~c.mask_bit));
  wire->put('a');
  machine->idle();
  EXPECT_EQ(uart_interrupts, 0);
  EXPECT_EQ(in(c.base + 2), 0x04);  // IIR: received data, held at the gate
  out(c.base + 4, 0x0B);
  EXPECT_EQ(uart_interrupts, 1);
  EXPECT_EQ(in(c.base + 2), 0x01);
}

INSTANTIATE_TEST_SUITE_P(Ports, UartIrqTest,
                         ::testing::Values(PortCase{kCom1, 0x0C, 0x10},
                                           PortCase{kCom2, 0x0B, 0x08}),
                         [](const auto& info) { return std::string(info.param.base == kCom1 ? "com1" : "com2"); });

// Programming COM2 moves the line over in both directions: the 'p' written to the 8251 never
// reaches the wire, and the received 'r' shows up in COM2 alone.
TEST_F(PcTest, LineFollowsTheControllerLastProgrammed) {
  program_usart(16, 0x4E);
  program_uart(kCom2, 12, 0x03);
  out(kUsartData, 'p');  // the 8251 is no longer on the wire
  out(kCom2, 'i');
  EXPECT_EQ(wire->sent, std::vector<uint8_t>{'i'});
  wire->put('r');
  EXPECT_EQ(in(kCom2 + 5) & 0x01, 0x01);
  EXPECT_EQ(in(kUsartControl) & 0x02, 0);
}

}  // namespace
}  // namespace pc_test
