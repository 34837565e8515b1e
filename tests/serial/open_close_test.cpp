// Open and close of both families against the recording machine: the exact port sequences,
// divisors, mode and line-control bytes, what close puts back, and opens that must fail
// without touching the hardware or keeping memory.
#include <vector>

#include "tests/serial/serial_fixture.h"

namespace serial_test {
namespace {

using record::Event;
using record::In;
using record::Mask;
using record::Out;
using record::Unmask;
using record::VectorGet;
using record::VectorSet;

// The tests call rs_open directly because the fixture's open() clears the log once the port is
// open, which would wipe the sequences checked here.
class OpenCloseTest : public SerialTest {};

TEST_F(OpenCloseTest, Pc98OpenWritesResetSequence) {
  m.script_reads(0x30, {0x11, 0x22});
  m.script_reads(0x35, {0x42});
  m.script_reads(0x02, {0xBD});
  ASSERT_EQ(rs_open(1, 7, 3, 0, 1, 0, 0), 0);
  // The order matters on the hardware: 0xB6 readies the timer for a low then a high divisor byte,
  // and the zeros bring the USART to where 0x40 is taken as a reset, after which the next write is
  // the mode and the one after it a command. The two data reads discard stale input. The interrupt
  // mask goes from 0xBD to 0xAD, clearing bit 4 alone, and 0x42 becomes 0x43, setting bit 0 alone,
  // all before the final Unmask.
  std::vector<Event> expected = {
      Mask(),          Out(0x77, 0xB6),   Out(0x75, 0x10),    Out(0x75, 0x00),
      Out(0x32, 0x00), Out(0x32, 0x00),   Out(0x32, 0x00),    Out(0x32, 0x00),
      Out(0x32, 0x00), Out(0x32, 0x00),   Out(0x32, 0x40),    Out(0x32, 0x4E),
      Out(0x32, 0x37), In(0x30, 0x11),    In(0x30, 0x22),     In(0x35, 0x42),
      Out(0x35, 0x42), In(0x02, 0xBD),    Out(0x02, 0xAD),    Out(0x35, 0x43),
      VectorGet(0x0C), Mask(),            VectorSet(0x0C),    Unmask()};
  EXPECT_EQ(hardware_events(), expected);
  EXPECT_EQ(m.vector(0x0C), &pc98_isr);
  EXPECT_FALSE(m.interrupts_masked());
}

TEST_F(OpenCloseTest, Pc98ClockByteAndBaudCodeChooseDivisor) {
  struct Case {
    uint8_t bios_byte;
    int16_t baud;
    uint8_t low, high;
  };
  // The divisor is 16 for code 7 unless the BIOS byte has bit 7 set and bit 4 clear, when it is
  // 13; so 0xA0 counts as 0x80 does, but 0x90 counts as 0x00. At 9600 baud these are 153600 / 9600
  // = 16 and 124800 / 9600 = 13. Fractions are dropped: code 8 under 0x80 is 124800 / 19200 = 6.5,
  // written as 6.
  const Case cases[] = {
      {0x80, 7, 0x0D, 0x00}, {0xA0, 7, 0x0D, 0x00}, {0x90, 7, 0x10, 0x00},
      {0x10, 7, 0x10, 0x00}, {0x00, 7, 0x10, 0x00}, {0x80, 1, 0x40, 0x03},
      {0x80, 8, 0x06, 0x00}, {0x80, 9, 0x03, 0x00}, {0x00, 0, 0x00, 0x08},
      {0x00, 9, 0x04, 0x00}, {0x80, 0, 0x80, 0x06},
  };
  for (const Case& c : cases) {
    reset_driver();
    m.set_bios_work_byte(0x0501, c.bios_byte);
    ASSERT_EQ(rs_open(1, c.baud, 3, 0, 1, 0, 0), 0);
    EXPECT_EQ(m.writes_to(0x75), (std::vector<uint8_t>{c.low, c.high}))
        << "bios byte " << int{c.bios_byte} << " baud code " << c.baud;
    rs_close();
    m.clear_log();
  }
}

TEST_F(OpenCloseTest, Pc98ModeByteFromLineCodes) {
  struct Case {
    int16_t data, parity, stop;
    uint8_t mode;
  };
  // The mode byte is stop << 6 | parity << 4 | data << 2 | 2, so data 2, parity 1, stop 3 gives
  // 0xC0 + 0x10 + 0x08 + 0x02 = 0xDA.
  const Case cases[] = {{3, 0, 1, 0x4E}, {2, 1, 3, 0xDA}, {0, 3, 2, 0xB2}, {3, 2, 1, 0x6E}};
  for (const Case& c : cases) {
    // Clearing here also drops the 0x00 that the previous round's close wrote to 0x32, which would
    // otherwise lead the list.
    m.clear_log();
    ASSERT_EQ(rs_open(1, 7, c.data, c.parity, c.stop, 0, 0), 0);
    EXPECT_EQ(m.writes_to(0x32), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0x40, c.mode, 0x37}))
        << c.data << "," << c.parity << "," << c.stop;
    rs_close();
  }
}

TEST_F(OpenCloseTest, Pc98CloseRestoresSystemPortMaskVectorAndTurnsUsartOff) {
  m.script_reads(0x35, {0x42});
  m.script_reads(0x02, {0xBD});
  ASSERT_EQ(rs_open(1, 7, 3, 0, 1, 0, 0), 0);
  rs_putc('x');
  m.clear_log();
  rs_close();
  // Port 0x35 gets its saved value twice, before the mask is restored and again after the vector
  // is back. The interrupt mask returns before the vector, which is harmless only because the
  // whole sequence runs between Mask and Unmask.
  std::vector<Event> expected = {Mask(),          Out(0x35, 0x42),  Out(0x02, 0xBD),
                                 VectorSet(0x0C), Out(0x35, 0x42),  Out(0x32, 0x00),
                                 Unmask()};
  EXPECT_EQ(hardware_events(), expected);
  EXPECT_EQ(m.vector(0x0C), record::RecordingMachine::default_handler(0x0C));
  EXPECT_EQ(m.blocks_in_use(), 0u);
  EXPECT_TRUE(m.writes_to(0x30).empty()) << "queued bytes are not sent by close";
}

TEST_F(OpenCloseTest, MachineCodesOutsideIbmRangeTakePc98Path) {
  // Only 2 to 4 select the IBM type. The code is stored unchanged, and close chooses its half from
  // it again; the last write to 0x32 tells the halves apart, since open leaves 0x37 there and
  // close 0x00.
  for (int16_t machine : {0, 5, -1, 1}) {
    m.clear_log();
    ASSERT_EQ(rs_open(machine, 7, 3, 0, 1, 0, 1), 0);
    EXPECT_EQ(rs_port.machine, machine);
    EXPECT_EQ(m.vector(0x0C), &pc98_isr) << machine;
    EXPECT_EQ(m.writes_to(0x77), std::vector<uint8_t>{0xB6}) << machine;
    EXPECT_TRUE(m.writes_to(0x3FB).empty() && m.writes_to(0x2FB).empty()) << machine;
    rs_close();
    EXPECT_EQ(m.writes_to(0x32).back(), 0x00) << "close went to the PC-9801 half";
  }
}

// Port index 0 and 1: vector, IRQ mask bit and the register column of each port.
struct IbmPort {
  int16_t index;
  uint8_t vector;
  uint16_t base;
  uint8_t pic_in, pic_out;
};
// Opening clears one mask bit: bit 4 turns 0xFF into 0xEF for vector 0x0C (8 + 4), and bit 3 turns
// it into 0xF7 for vector 0x0B (8 + 3).
const IbmPort kIbmPorts[] = {{0, 0x0C, 0x3F8, 0xFF, 0xEF}, {1, 0x0B, 0x2F8, 0xFF, 0xF7}};

TEST_F(OpenCloseTest, IbmOpenProgramsUartOfChosenPort) {
  for (int16_t machine : {2, 3, 4}) {
    for (const IbmPort& p : kIbmPorts) {
      reset_driver();
      m.clear_log();
      m.script_reads(p.base, {0x5A});
      m.script_reads(0x21, {p.pic_in});
      ASSERT_EQ(rs_open(machine, 7, 3, 0, 1, 0, p.index), 0);
      const uint16_t b = p.base;
      // Writing 0x80 to b + 3 turns b + 0 and b + 1 into the divisor latch; 0x03 turns them back
      // into data and interrupt enable, so it must precede the data read and the 0x01. The handler
      // is installed before the UART may interrupt, and the controller's mask bit is cleared last.
      std::vector<Event> expected = {
          Mask(),          VectorGet(p.vector), VectorSet(p.vector), Mask(),
          Out(b + 3, 0x80), Out(b + 0, 0x0C),   Out(b + 1, 0x00),    Out(b + 3, 0x03),
          In(b + 0, 0x5A),  Out(b + 1, 0x01),   Out(b + 4, 0x0B),    In(0x21, p.pic_in),
          Out(0x21, p.pic_out), Unmask()};
      EXPECT_EQ(hardware_events(), expected) << "machine " << machine << " port " << p.index;
      EXPECT_EQ(m.vector(p.vector), &ibm_isr);
      EXPECT_EQ(rs_port.port_index, p.index);
      rs_close();
    }
  }
}

TEST_F(OpenCloseTest, IbmDivisorAndLineControlFromCodes) {
  struct Case {
    int16_t baud, data, parity, stop;
    uint8_t low, high, lcr;
  };
  // The divisor is 115200 / baud, so code 7 gives 12. Line control is data | parity << 3, plus 4
  // for stop code 3 alone: data 2, parity 1, stop 3 gives 2 + 8 + 4 = 0x0E, while stop code 2 adds
  // nothing.
  const Case cases[] = {
      {7, 3, 0, 1, 0x0C, 0x00, 0x03}, {0, 3, 0, 1, 0x00, 0x06, 0x03},
      {9, 2, 1, 3, 0x03, 0x00, 0x0E}, {4, 3, 3, 1, 0x60, 0x00, 0x1B},
      {5, 0, 0, 2, 0x30, 0x00, 0x00}, {8, 3, 2, 3, 0x06, 0x00, 0x17},
      {10, 3, 0, 1, 0x02, 0x00, 0x03}, {11, 3, 3, 3, 0x01, 0x00, 0x1F},
  };
  for (const Case& c : cases) {
    m.clear_log();
    ASSERT_EQ(rs_open(2, c.baud, c.data, c.parity, c.stop, 0, 0), 0);
    EXPECT_EQ(m.writes_to(0x3F8), std::vector<uint8_t>{c.low}) << "baud " << c.baud;
    EXPECT_EQ(m.writes_to(0x3F9), (std::vector<uint8_t>{c.high, 0x01})) << "baud " << c.baud;
    EXPECT_EQ(m.writes_to(0x3FB), (std::vector<uint8_t>{0x80, c.lcr}))
        << c.data << "," << c.parity << "," << c.stop;
    rs_close();
  }
}

TEST_F(OpenCloseTest, IbmCloseRestoresMaskAndVectorOnlyAndLeavesUart) {
  for (const IbmPort& p : kIbmPorts) {
    // 0xB8 has both bit 3 and bit 4 set, so either port's open changes it and the write at close
    // shows the saved value coming back.
    m.script_reads(0x21, {0xB8});
    ASSERT_EQ(rs_open(2, 7, 3, 0, 1, 0, p.index), 0);
    m.clear_log();
    rs_close();
    std::vector<Event> expected = {Mask(), Out(0x21, 0xB8), VectorSet(p.vector), Unmask()};
    EXPECT_EQ(hardware_events(), expected) << "port " << p.index;
    EXPECT_EQ(m.vector(p.vector), record::RecordingMachine::default_handler(p.vector));
    EXPECT_EQ(m.blocks_in_use(), 0u);
  }
}

// A failed open: no hardware access, no memory held, link fields reset, machine stored.
void expect_clean_failure(const record::RecordingMachine& m,
                          const std::vector<Event>& hardware, int16_t machine) {
  // The message is evaluated only when the check fails, so front() is never called on an empty
  // list.
  EXPECT_TRUE(hardware.empty()) << "first access: " << record::to_string(hardware.front());
  EXPECT_EQ(m.blocks_in_use(), 0u);
  EXPECT_EQ(m.unknown_frees(), 0u);
  EXPECT_EQ(rs_port.machine, machine);
  EXPECT_EQ(rs_port.link_on, 0);
  EXPECT_EQ(rs_port.link_tx_pending, 0);
  EXPECT_EQ(rs_port.link_tx_state, 0);
  EXPECT_EQ(rs_port.link_rx_state, 3);
  EXPECT_EQ(rs_port.own_station, 0);
}

// Each value differs from what a failed open must leave, so the checks cannot pass on values left
// by reset_driver; it must therefore run after that call.
void dirty_link_fields() {
  rs_port.link_on = -1;
  rs_port.link_tx_pending = -1;
  rs_port.link_tx_state = 2;
  rs_port.link_rx_state = 1;
  rs_port.own_station = 7;
}

TEST_F(OpenCloseTest, FailedRingAllocationLeavesHardwareUntouchedAndLeaksNothing) {
  // Requests in order: rx 65520 (too big), rx 32760, rx shrink, tx 65520, tx 32760, tx shrink.
  struct Case {
    const char* what;
    uint32_t let_through;
  };
  // Each count is the number of requests answered normally before refusal begins. With 3, the
  // receive ring is complete and both transmit sizes are refused; with 5, the failure comes while
  // two blocks are held, and both must be given back.
  const Case cases[] = {{"no receive block", 0},
                        {"receive shrink refused", 2},
                        {"no transmit block", 3},
                        {"transmit shrink refused", 5}};
  for (const Family* family : {&kPc98, &kIbm0, &kIbm1}) {
    for (const Case& c : cases) {
      reset_driver();
      m.clear_log();
      dirty_link_fields();
      m.refuse_after(c.let_through, true);
      EXPECT_EQ(rs_open(family->machine, 7, 3, 0, 1, 0, family->port_index), -1)
          << family->name << ": " << c.what;
      SCOPED_TRACE(std::string(family->name) + ": " + c.what);
      expect_clean_failure(m, hardware_events(), family->machine);
      EXPECT_EQ(rs_port.port_index, family->port_index);
      EXPECT_EQ(m.vector(family->vector),
                record::RecordingMachine::default_handler(family->vector));
    }
  }
}

TEST_F(OpenCloseTest, BadBaudCodeOrPortIndexFailsBeforeAnything) {
  struct Case {
    int16_t machine, baud, port_index;
  };
  // 57600 and 115200 (codes 10 and 11) are the IBM type's alone.
  const Case cases[] = {{1, 10, 0}, {1, 11, 0}, {0, 11, 0}, {5, 10, 0}, {1, -1, 0},
                        {0, 32767, 0}, {2, 12, 0}, {4, 12, 1}, {2, 7, 2}, {3, 7, -1},
                        {4, -3, 1}};
  for (const Case& c : cases) {
    reset_driver();
    m.clear_log();
    dirty_link_fields();
    EXPECT_EQ(rs_open(c.machine, c.baud, 3, 0, 1, 0, c.port_index), -1)
        << "machine " << c.machine << " baud " << c.baud << " port " << c.port_index;
    SCOPED_TRACE("machine " + std::to_string(c.machine) + " baud " + std::to_string(c.baud));
    // The unfiltered log is passed here, so even a memory request made before the arguments are
    // checked fails the test.
    expect_clean_failure(m, m.events(), c.machine);
  }
}

TEST_F(OpenCloseTest, Pc98IgnoresPortIndex) {
  // An index of 5 is accepted and stored as 0, whereas the IBM type refuses anything but 0 and 1.
  ASSERT_EQ(rs_open(1, 7, 3, 0, 1, 0, 5), 0);
  EXPECT_EQ(rs_port.port_index, 0);
}

}  // namespace
}  // namespace serial_test
