// The PC-9801 serial port of the emulated PC: 8251 reset idiom and mode byte, the baud rate
// from 8253 counter 2 and the machine's clock, enables that really gate, errors, the
// interrupt gated by system port C, and the modem lines on port B and the status.
#include <vector>

#include "pc_fixture.h"

namespace pc_test {
namespace {

// Two half stop bits, that is, one stop bit.
constexpr line::Format k9600_8N1{.baud = 9600, .data_bits = 8, .parity = line::Parity::kNone,
                                 .stop_halves = 2};

// In these bytes 0x4E is an asynchronous mode, 0x37 a command and 0x40 the internal reset. A mode
// with its low two bits clear is synchronous and makes the chip expect sync characters: two after
// 0x00, one after 0x80, where bit 7 is set.
struct ResetCase {
  const char* state;
  std::vector<uint8_t> before;  // control bytes that leave the chip in that state
};

class UsartResetTest : public PcTest, public ::testing::WithParamInterface<ResetCase> {};

// Three zeros cover the longest wait. A chip awaiting its mode takes the first as a synchronous
// mode and the next two as sync characters, so the 0x40 that follows is read as a command. With
// fewer, it could be swallowed as a sync character and 0x4E would not land as the mode.
TEST_P(UsartResetTest, ThreeZerosAndResetReachTheModeByteFromAnyState) {
  for (uint8_t byte : GetParam().before) out(kUsartControl, byte);
  program_usart(16, 0x4E);
  ASSERT_FALSE(wire->formats.empty());
  EXPECT_EQ(wire->formats.back(), k9600_8N1);
  out(kUsartData, 'A');
  EXPECT_EQ(wire->sent, std::vector<uint8_t>{'A'});
}

INSTANTIATE_TEST_SUITE_P(
    States, UsartResetTest,
    ::testing::Values(ResetCase{"out_of_reset", {}},
                      ResetCase{"running", {0x4E, 0x37}},
                      ResetCase{"awaiting_mode", {0x4E, 0x37, 0x40}},
                      ResetCase{"awaiting_two_sync_chars", {0x00}},
                      ResetCase{"awaiting_second_sync_char", {0x00, 0x16}},
                      ResetCase{"awaiting_single_sync_char", {0x80}}),
    [](const auto& info) { return std::string(info.param.state); });

struct FormatCase {
  uint8_t bios_0501;
  uint16_t divisor;
  uint8_t mode;
  line::Format expected;
};

class UsartFormatTest : public PcTest, public ::testing::WithParamInterface<FormatCase> {};

// The machine takes the BIOS byte when it is built, so it has to be made anew for each case. That
// replaces `wire` too, and `formats` starts empty.
TEST_P(UsartFormatTest, ModeByteAndDivisorGiveTheLineFormat) {
  const FormatCase& c = GetParam();
  make_pc(600u * 1024u, c.bios_0501);
  program_usart(c.divisor, c.mode);
  ASSERT_FALSE(wire->formats.empty());
  EXPECT_EQ(wire->formats.back(), c.expected);
}

using line::Parity;
// Baud is clock / 16 / divisor, as these modes all select the x16 factor. The cases with 0x80 and
// 0xA0 work out to a 1996800 Hz clock (1996800 / 16 / 13 = 9600), the others to 2457600 Hz
// (2457600 / 16 / 16 = 9600). Divisor 6 on the slower clock gives 20800, passed on as it is and
// not rounded to a usual rate.
INSTANTIATE_TEST_SUITE_P(
    Clocks, UsartFormatTest,
    ::testing::Values(
        FormatCase{0x00, 16, 0x4E, k9600_8N1},
        FormatCase{0x10, 16, 0x4E, k9600_8N1},
        FormatCase{0x90, 4, 0x7E, {38400, 8, Parity::kEven, 2}},
        FormatCase{0x80, 13, 0x4E, k9600_8N1},
        FormatCase{0xA0, 832, 0xDA, {150, 7, Parity::kOdd, 4}},
        FormatCase{0x80, 6, 0x4E, {20800, 8, Parity::kNone, 2}},
        FormatCase{0x00, 2048, 0x80 | 0x2 | 0x0, {75, 5, Parity::kNone, 3}},
        FormatCase{0x00, 64, 0x6E, {2400, 8, Parity::kNone, 2}}),  // EP without PEN: none
    [](const auto& info) {
      // Several cases share the format 9600_8N1; the BIOS byte in the name keeps the names unique,
      // which gtest demands.
      return format_name(info.param.expected) + "_bios" + std::to_string(info.param.bios_0501) +
             "_mode" + std::to_string(info.param.mode);
    });

// Control word 0xB6 makes counter 2 take its low byte, then its high byte. The old rate holds
// until the second: 2457600 / 16 / 8 = 19200. No new mode byte is needed.
TEST_F(PcTest, DivisorChangeAfterModeReachesTheLine) {
  program_usart(16, 0x4E);
  out(kPitControl, 0xB6);
  out(kPitCounter2, 8);
  EXPECT_EQ(wire->formats.back().baud, 9600u);  // only half the count loaded
  out(kPitCounter2, 0);
  EXPECT_EQ(wire->formats.back().baud, 19200u);
}

// Command bit 0 enables the transmitter and bit 2 the receiver. A byte written or received while
// its side is off is dropped, not kept for later: 'x' never goes out, and 'y' is still absent once
// 0x37 turns the receiver on again. With 7 data bits the top bit is lost both ways: 0xC1 is sent
// as 0x41, 0xD3 is read as 0x53.
TEST_F(PcTest, UsartTransmitterAndReceiverAreReallyOffWhenDisabled) {
  program_usart(16, 0x4A);  // 7 data bits
  out(kUsartData, 0xC1);
  out(kUsartControl, 0x36);  // TxEN clear
  out(kUsartData, 'x');
  EXPECT_EQ(wire->sent, std::vector<uint8_t>{0x41});

  out(kUsartControl, 0x33);  // RxE clear
  wire->put('y');
  in(kUsartControl);
  out(kUsartControl, 0x37);
  EXPECT_EQ(in(kUsartControl) & 0x02, 0);  // the byte was lost

  wire->put(0xD3);
  EXPECT_EQ(in(kUsartControl) & 0x02, 0x02);
  EXPECT_EQ(in(kUsartData), 0x53);
  EXPECT_EQ(in(kUsartControl) & 0x02, 0);
}

// The second byte arrives before the first is read, yet sets no overrun: it queues behind it.
// Polling the status takes nothing; each data read removes one byte, and RxRDY (0x02) falls with
// the last.
TEST_F(PcTest, ArrivingBytesWaitUntilTheDataRegisterIsRead) {
  program_usart(16, 0x4E);
  wire->put('1');
  wire->put('2');
  for (int i = 0; i < 3; ++i) EXPECT_EQ(in(kUsartControl) & 0x12, 0x02);  // RxRDY, no OE
  EXPECT_EQ(in(kUsartData), '1');
  EXPECT_EQ(in(kUsartControl) & 0x12, 0x02);
  EXPECT_EQ(in(kUsartData), '2');
  EXPECT_EQ(in(kUsartControl) & 0x12, 0x00);
}

struct ErrorCase {
  uint8_t rx_errors;
  uint8_t status_bits;
};

class UsartErrorTest : public PcTest, public ::testing::WithParamInterface<ErrorCase> {};

// Mask 0x38 covers parity (0x08), overrun (0x10) and framing (0x20). Unlike the 8250's, these bits
// survive both the status read and the data read; they go when a command has bit 4 set, as 0x37
// does.
TEST_P(UsartErrorTest, LineErrorsShowInStatusUntilErrorReset) {
  program_usart(16, 0x4E);
  wire->put('a', GetParam().rx_errors);
  EXPECT_EQ(in(kUsartControl) & 0x38, GetParam().status_bits);
  in(kUsartData);
  EXPECT_EQ(in(kUsartControl) & 0x38, GetParam().status_bits);  // reading data keeps them
  out(kUsartControl, 0x37);                                       // ER
  EXPECT_EQ(in(kUsartControl) & 0x38, 0);
}

INSTANTIATE_TEST_SUITE_P(Errors, UsartErrorTest,
                         ::testing::Values(ErrorCase{line::kRxParity, 0x08},
                                           ErrorCase{line::kRxOverrun, 0x10},
                                           ErrorCase{line::kRxFraming, 0x20},
                                           ErrorCase{line::kRxParity | line::kRxFraming, 0x28}),
                         [](const auto& info) { return error_name(info.param.rx_errors); });

int usart_interrupts = 0;
// The data read empties the receiver before the EOI, so the same byte doesn't interrupt again.
void usart_handler() {
  ++usart_interrupts;
  PcTest::current->port_in(kUsartData);
  PcTest::current->port_out(kPc98PicCommand, kEoi);
}

// IRQ 4 is opened at the PIC first (0xEF clears bit 4), leaving port C bit 0 as the one gate. The
// byte waits with RxRDY up, and setting the bit runs the handler inside that port write. With the
// gate open, 'b' then interrupts without further setup.
TEST_F(PcTest, UsartInterruptIsGatedBySystemPortC) {
  usart_interrupts = 0;
  machine->vector_set(0x0C, usart_handler);
  program_usart(16, 0x4E);
  out(kPc98PicMask, in(kPc98PicMask) & 0xEF);
  out(kSysPortC, in(kSysPortC) & 0xFE);
  wire->put('a');
  machine->idle();
  EXPECT_EQ(usart_interrupts, 0);
  EXPECT_EQ(in(kUsartControl) & 0x02, 0x02);
  out(kSysPortControl, 0x01);  // bit set: port C bit 0
  EXPECT_EQ(usart_interrupts, 1);
  EXPECT_EQ(in(kSysPortC) & 0x01, 0x01);
  wire->put('b');
  machine->idle();
  EXPECT_EQ(usart_interrupts, 2);
}

// On port B, 0x20 is CD and 0x40 is CTS, and a set bit means off: CTS on with CD off reads 0x20.
// DSR comes through status bit 0x80 instead, where set means on.
TEST_F(PcTest, ModemInputsReachPortBAndStatusActiveLowWhereWired) {
  EXPECT_EQ(in(kSysPortB) & 0x60, 0x60);  // not plugged in yet: every input off
  program_usart(16, 0x4E);
  wire->set_inputs({.cts = true, .dsr = true, .cd = false, .ri = false});
  EXPECT_EQ(in(kSysPortB) & 0x60, 0x20);
  EXPECT_EQ(in(kUsartControl) & 0x80, 0x80);
  wire->set_inputs({.cts = false, .dsr = false, .cd = true, .ri = false});
  EXPECT_EQ(in(kSysPortB) & 0x60, 0x40);
  EXPECT_EQ(in(kUsartControl) & 0x80, 0);
}

// Command bit 1 is DTR, bit 5 RTS and bit 3 the break. So 0x02 leaves DTR alone on, and 0x3F is
// the usual 0x37 plus the break. Each command byte sets them all afresh, which is why 0x37 both
// ends the break and keeps the outputs on.
TEST_F(PcTest, CommandByteDrivesModemOutputsAndBreak) {
  program_usart(16, 0x4E);
  ASSERT_FALSE(wire->outputs_set.empty());
  EXPECT_EQ(wire->outputs_set.back(), (line::ModemOutputs{.rts = true, .dtr = true}));
  out(kUsartControl, 0x02);
  EXPECT_EQ(wire->outputs_set.back(), (line::ModemOutputs{.rts = false, .dtr = true}));
  out(kUsartControl, 0x3F);
  EXPECT_EQ(wire->breaks.back(), true);
  out(kUsartControl, 0x37);
  EXPECT_EQ(wire->breaks.back(), false);
  EXPECT_EQ(wire->outputs_set.back(), (line::ModemOutputs{.rts = true, .dtr = true}));
}

}  // namespace
}  // namespace pc_test
