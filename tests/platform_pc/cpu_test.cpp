// The CPU and the 8259s of the emulated PC: delivery order, no nesting, the interrupt flag,
// mask, in-service and EOI, and the default vector table.
#include <set>
#include <string>
#include <vector>

#include "pc_fixture.h"

namespace pc_test {
namespace {

struct Trace {
  std::vector<std::string> events;
  int depth = 0;
  int deepest = 0;
  bool flag_seen_set = false;
  bool send_eoi = true;
};
Trace trace;

void com1_handler() {
  ++trace.depth;
  trace.deepest = std::max(trace.deepest, trace.depth);
  trace.flag_seen_set |= PcTest::current->interrupts_enabled();
  const uint8_t byte = PcTest::current->port_in(kCom1);
  trace.events.push_back("rx " + std::to_string(byte));
  if (trace.send_eoi) PcTest::current->port_out(kIbmPicCommand, kEoi);
  PcTest::current->unmask_interrupts();  // as STI just before IRET
  --trace.depth;
}

void tick_hook() { trace.events.push_back("tick"); }

class CpuTest : public PcTest {
 protected:
  CpuTest() {
    trace = Trace{};
    machine->vector_set(0x0C, com1_handler);
    program_uart(kCom1, 12, 0x03);
    out(kIbmPicMask, in(kIbmPicMask) & 0xEF);
  }
};

TEST_F(CpuTest, BurstIsHandledOneInterruptAfterAnotherWithoutNesting) {
  for (uint8_t byte : {1, 2, 3}) wire->put(byte);
  for (int i = 0; i < 3; ++i) machine->idle();
  EXPECT_EQ(trace.events, (std::vector<std::string>{"rx 1", "rx 2", "rx 3"}));
  EXPECT_EQ(trace.deepest, 1);
  EXPECT_FALSE(trace.flag_seen_set);
  EXPECT_TRUE(machine->interrupts_enabled());
}

// The message link's exchange runs inside one receive interrupt and reads the bytes after the
// first straight from the controller.
void waiting_handler() {
  std::string got(1, static_cast<char>(PcTest::current->port_in(kCom1)));
  for (int polls = 0; polls < 100 && got.size() < 3; ++polls) {
    if (PcTest::current->port_in(kCom1 + 5) & 0x01) {
      got.push_back(static_cast<char>(PcTest::current->port_in(kCom1)));
    }
  }
  trace.events.push_back(got);
  PcTest::current->port_out(kIbmPicCommand, kEoi);
  PcTest::current->unmask_interrupts();
}

TEST_F(CpuTest, HandlerThatPollsForTheNextByteGetsItAndOneThatReturnsDoesNot) {
  machine->vector_set(0x0C, waiting_handler);
  for (char byte : std::string("abcdef")) wire->put(static_cast<uint8_t>(byte));
  machine->idle();
  EXPECT_EQ(trace.events, std::vector<std::string>{"abc"});

  // The driver's receive interrupt takes one byte and returns: one byte each time the
  // program runs, the rest waiting on the wire.
  machine->vector_set(0x0C, com1_handler);
  machine->idle();
  EXPECT_EQ(trace.events, (std::vector<std::string>{"abc", "rx 100"}));
  machine->idle();
  EXPECT_EQ(trace.events, (std::vector<std::string>{"abc", "rx 100", "rx 101"}));
}

TEST_F(CpuTest, MaskedFlagDefersDeliveryToTheUnmask) {
  machine->mask_interrupts();
  wire->put(7);
  machine->idle();
  in(kCom1 + 5);
  EXPECT_TRUE(trace.events.empty());
  machine->unmask_interrupts();
  EXPECT_EQ(trace.events, (std::vector<std::string>{"rx 7"}));
}

TEST_F(CpuTest, HigherPriorityRequestIsTakenFirst) {
  machine->vector_set(0x1C, tick_hook);
  machine->mask_interrupts();
  wire->put(9);
  machine->idle();
  time.advance_us(60000);
  machine->idle();
  machine->unmask_interrupts();
  EXPECT_EQ(trace.events, (std::vector<std::string>{"tick", "rx 9"}));
}

TEST_F(CpuTest, InServiceLevelHoldsLaterRequestsUntilEoi) {
  trace.send_eoi = false;
  wire->put(1);
  wire->put(2);
  machine->idle();
  machine->idle();
  EXPECT_EQ(trace.events, (std::vector<std::string>{"rx 1"}));
  EXPECT_EQ(ibm_isr(), 0x10);
  trace.send_eoi = true;
  out(kIbmPicCommand, kEoi);
  EXPECT_EQ(trace.events, (std::vector<std::string>{"rx 1", "rx 2"}));
  EXPECT_EQ(ibm_isr(), 0x00);
}

TEST_F(CpuTest, MaskBitHoldsTheRequestUntilCleared) {
  out(kIbmPicMask, in(kIbmPicMask) | 0x10);
  wire->put(5);
  machine->idle();
  EXPECT_TRUE(trace.events.empty());
  EXPECT_EQ(in(kIbmPicCommand) & 0x10, 0x10);  // IRR: requested, not delivered
  out(kIbmPicMask, in(kIbmPicMask) & 0xEF);
  EXPECT_EQ(trace.events, (std::vector<std::string>{"rx 5"}));
}

TEST_F(CpuTest, SpecificEoiClearsOnlyItsLevel) {
  trace.send_eoi = false;
  wire->put(1);
  machine->idle();
  out(kIbmPicCommand, 0x63);  // specific EOI, level 3: not in service
  EXPECT_EQ(ibm_isr(), 0x10);
  out(kIbmPicCommand, 0x64);
  EXPECT_EQ(ibm_isr(), 0x00);
}

TEST_F(PcTest, DefaultVectorsAreDistinctAndUserTickJustReturns) {
  std::set<InterruptHandler> seen;
  for (int n = 0; n < 256; ++n) seen.insert(machine->vector_get(static_cast<uint8_t>(n)));
  EXPECT_EQ(seen.size(), 256u);
  machine->vector_get(0x1C)();
  machine->vector_get(0x0C)();
  EXPECT_EQ(ibm_isr(), 0x00);
}

TEST_F(PcTest, PortWithNoDeviceReadsFFAndIgnoresWrites) {
  out(0x1234, 0x00);
  EXPECT_EQ(in(0x1234), 0xFF);
  EXPECT_EQ(in(0x3FF0), 0xFF);
}

}  // namespace
}  // namespace pc_test
