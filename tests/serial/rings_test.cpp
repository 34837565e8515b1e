// The rings: their sizes with memory to spare and under pressure, the capacity of size - 1
// bytes on both sides, wrap-around, the empty ring, and the byte operations' masking.
#include <vector>

#include "tests/serial/serial_fixture.h"

namespace serial_test {
namespace {

using record::Alloc;
using record::Event;
using record::Resize;

// Memory events show how the rings are obtained, while rs_port shows the sizes and marks that
// result. Capacity is set before opening, because each open sizes the receive ring first and the
// transmit ring from what remains.
class RingsTest : public SerialTest {};

TEST_F(RingsTest, MemoryToSpareGivesTwoRingsOf16380) {
  ASSERT_EQ(rs_open(1, 7, 3, 0, 1, 0, 0), 0);
  std::vector<Event> expected = {Alloc(65520, false), Alloc(32760, true), Resize(16380, true),
                                 Alloc(65520, false), Alloc(32760, true), Resize(16380, true)};
  EXPECT_EQ(m.memory_events(), expected);
  EXPECT_EQ(rs_port.rx.size, 16380);
  EXPECT_EQ(rs_port.tx.size, 16380);
  EXPECT_EQ(rs_port.rx_high, 12285);
  EXPECT_EQ(rs_port.rx_low, 4095);
  EXPECT_EQ(m.bytes_in_use(), 2u * 16380u);
}

TEST_F(RingsTest, RingSizesUnderMemoryPressure) {
  struct Case {
    uint32_t capacity;
    uint16_t rx, tx;  // 0: the open fails
    uint16_t rx_high, rx_low;
  };
  // Requests halve until one fits, and the block is then shrunk to half. With 1000 bytes, 511 fits
  // and becomes 255; 745 remain, so 511 fits again. With 700, only 445 remain for the transmit
  // ring, and the open fails rather than go below a 511-byte block. The marks are rx_low = size /
  // 4 and rx_high = 3 * rx_low, so 255 gives 63 and 189.
  const Case cases[] = {
      {40000, 16380, 8190, 12285, 4095}, {20000, 8190, 4095, 6141, 2047},
      {5000, 2047, 1023, 1533, 511},     {1000, 255, 255, 189, 63},
      {700, 0, 0, 0, 0},                 {510, 0, 0, 0, 0},
  };
  for (const Family* family : {&kPc98, &kIbm0}) {
    for (const Case& c : cases) {
      reset_driver();
      m.set_capacity(c.capacity);
      int16_t result = rs_open(family->machine, 7, 3, 0, 1, 0, family->port_index);
      SCOPED_TRACE(std::string(family->name) + " capacity " + std::to_string(c.capacity));
      if (c.rx == 0) {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(m.blocks_in_use(), 0u);
        continue;
      }
      ASSERT_EQ(result, 0);
      EXPECT_EQ(rs_port.rx.size, c.rx);
      EXPECT_EQ(rs_port.tx.size, c.tx);
      EXPECT_EQ(rs_port.rx_high, c.rx_high);
      EXPECT_EQ(rs_port.rx_low, c.rx_low);
      rs_close();
      EXPECT_EQ(m.blocks_in_use(), 0u);
    }
  }
}

TEST_F(RingsTest, FullRingRefusesThe16380thByteBothWays) {
  open(kPc98);
  for (int i = 0; i < 16379; ++i) ASSERT_EQ(rs_putc(static_cast<uint8_t>(i)), 1) << i;
  EXPECT_EQ(rs_putc(0xEE), 0);
  EXPECT_EQ(ring_count(&rs_port.tx), 16379);

  // One byte more than fits is received. The last one is dropped and the oldest are kept, so
  // reading returns the first 16379 in order.
  for (int i = 0; i < 16380; ++i) receive(kPc98, static_cast<uint8_t>(i % 251));
  EXPECT_EQ(rs_rxcount(), 16379);
  for (int i = 0; i < 16379; ++i) ASSERT_EQ(rs_getc(), i % 251) << i;
  EXPECT_EQ(rs_rxcount(), 0);
}

TEST_F(RingsTest, RingsWrapAround) {
  m.set_capacity(1000);  // two rings of 255 bytes
  for (const Family* family : {&kPc98, &kIbm0}) {
    open(*family);
    ASSERT_EQ(rs_port.rx.size, 255);
    std::vector<uint8_t> sent;
    std::vector<uint8_t> queued;
    // Three rounds push 600 bytes through 255 slots, so both rings must wrap. Draining after each
    // 200 keeps them from filling up.
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 200; ++i) {
        uint8_t b = static_cast<uint8_t>(round * 200 + i);
        receive(*family, b);
        ASSERT_EQ(rs_putc(b), 1);
        queued.push_back(b);
      }
      ASSERT_EQ(rs_rxcount(), 200);
      for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(rs_getc(), static_cast<uint8_t>(round * 200 + i)) << family->name;
      }
      rs_flush();
    }
    EXPECT_EQ(m.writes_to(family->data_port), queued) << family->name;
    rs_close();
    m.clear_log();
  }
}

TEST_F(RingsTest, EmptyRingGivesZeroAndKeepsLastByte) {
  open(kIbm0);
  receive(kIbm0, 'q');
  EXPECT_EQ(rs_getc(), 'q');
  EXPECT_EQ(rs_rxcount(), 0);
  // Zero is also a possible data byte, so a caller can tell an empty ring only from the count.
  // last_byte keeps the last byte really taken.
  EXPECT_EQ(rs_getc(), 0);
  EXPECT_EQ(rs_port.last_byte, 'q');
}

TEST_F(RingsTest, GetcRunsMaskedAndPutcTouchesNothing) {
  open(kPc98);
  receive(kPc98, 'a');
  m.clear_log();
  // The first call takes the byte and the second finds the ring empty; both must unmask again.
  rs_getc();
  rs_getc();
  EXPECT_EQ(m.events(), (std::vector<Event>{record::Mask(), record::Unmask(), record::Mask(),
                                            record::Unmask()}));
  m.clear_log();
  rs_putc('z');
  EXPECT_TRUE(m.events().empty());
}

TEST_F(RingsTest, StatusDelayReadsModemStatusOfFamily) {
  struct Case {
    const Family* family;
    uint16_t port;
  };
  for (const Case& c : {Case{&kPc98, 0x33}, Case{&kIbm0, 0x3FE}, Case{&kIbm1, 0x2FE}}) {
    open(*c.family);
    rs_status_delay(30);
    // The delay is a number of modem-status reads, one for each unit of the argument, and not a
    // measured time.
    std::vector<Event> expected(30, record::In(c.port, c.family == &kPc98 ? 0x00 : 0x10));
    EXPECT_EQ(m.events(), expected) << c.family->name;
    rs_close();
  }
}

}  // namespace
}  // namespace serial_test
