// Machine time on the emulated PC: the IBM-type BIOS tick through vector 0x1C and the
// PC-9801 timer BIOS with its cancel, all on the fake clock.
#include <vector>

#include "pc_fixture.h"

namespace pc_test {
namespace {

// A full 65536 counts of the PC's 1193182 Hz timer clock, cut to whole microseconds.
constexpr uint64_t kTickUs = 54925;

// Vectors take plain functions, which can't reach the fixture, so the counts live at file scope
// and must be reset by each test that uses them.
int ticks = 0;
void count_tick() { ++ticks; }

int callbacks = 0;
bool callback_flag_set = true;
// The flag starts out true, so a false afterwards proves both that the callback ran and that
// interrupts were off inside it.
void count_callback() {
  ++callbacks;
  callback_flag_set = PcTest::current->interrupts_enabled();
}

TEST_F(PcTest, BiosTickCallsTheUserTickEvery54925us) {
  ticks = 0;
  machine->vector_set(0x1C, count_tick);
  time.advance_us(kTickUs - 1);
  machine->idle();
  EXPECT_EQ(ticks, 0);
  time.advance_us(1);
  machine->idle();
  EXPECT_EQ(ticks, 1);
  // One idle call catches up on the whole gap: 1 + 10 = 11 ticks.
  time.advance_us(10 * kTickUs);  // time that passed between two platform calls
  machine->idle();
  EXPECT_EQ(ticks, 11);
  EXPECT_EQ(ibm_isr(), 0x00);  // each tick was acknowledged
}

TEST_F(PcTest, MaskedTickWaitsAsOneRequest) {
  ticks = 0;
  machine->vector_set(0x1C, count_tick);
  out(kIbmPicMask, in(kIbmPicMask) | 0x01);
  time.advance_us(3 * kTickUs);
  machine->idle();
  EXPECT_EQ(ticks, 0);
  // Clearing the mask bit delivers the waiting tick within the port write; no idle call comes
  // between.
  out(kIbmPicMask, in(kIbmPicMask) & 0xFE);
  EXPECT_EQ(ticks, 1) << "the request register holds one request, not three";
  time.advance_us(kTickUs);
  machine->idle();
  EXPECT_EQ(ticks, 2) << "and ticks come again once the line is unmasked";
}

class TimerBiosTest : public PcTest {
 protected:
  TimerBiosTest() {
    callbacks = 0;
    callback_flag_set = true;
  }
};

// Count 10 means 100000 us, so one microsecond less must not fire. The further second shows that
// the interval doesn't repeat, and the in-service register at 0 that the interrupt was
// acknowledged.
TEST_F(TimerBiosTest, CallbackRunsOnceAfterCountTimesTenMilliseconds) {
  machine->bios_timer_interval(10, count_callback);
  EXPECT_EQ(in(kPc98PicMask) & 0x01, 0);  // IRQ 0 unmasked by the BIOS
  time.advance_us(99999);
  machine->idle();
  EXPECT_EQ(callbacks, 0);
  time.advance_us(1);
  machine->idle();
  EXPECT_EQ(callbacks, 1);
  EXPECT_FALSE(callback_flag_set);  // called as from an interrupt
  time.advance_us(1000000);
  machine->idle();
  EXPECT_EQ(callbacks, 1);
  out(kPc98PicCommand, kOcw3ReadIsr);
  EXPECT_EQ(in(kPc98PicCommand), 0x00);
}

// Neither the clock nor idle is touched: the callback runs inside the BIOS call.
TEST_F(TimerBiosTest, CountZeroRunsOutAtOnce) {
  machine->bios_timer_interval(0, count_callback);
  EXPECT_EQ(callbacks, 1);
}

// The interval ends after 10 ms, within the masked 20 ms. The callback is held, not lost, and runs
// inside unmask_interrupts.
TEST_F(TimerBiosTest, MaskedIntervalIsDeliveredNeverWhileMasked) {
  machine->mask_interrupts();
  machine->bios_timer_interval(1, count_callback);
  time.advance_us(20000);
  machine->idle();
  EXPECT_EQ(callbacks, 0);
  machine->unmask_interrupts();
  EXPECT_EQ(callbacks, 1);
}

struct CancelCase {
  const char* name;
  std::vector<std::pair<uint16_t, uint8_t>> writes;
  bool mask_irq0;
};

class TimerCancelTest : public TimerBiosTest, public ::testing::WithParamInterface<CancelCase> {};

// The cancel comes halfway, at 50 of 100 ms, with interrupts masked around its writes. The second
// interval must also work after the cases that mask IRQ 0, so starting one has to unmask it again.
TEST_P(TimerCancelTest, CancelledIntervalNeverCallsBack) {
  machine->bios_timer_interval(10, count_callback);
  time.advance_us(50000);
  machine->mask_interrupts();
  for (auto [port, value] : GetParam().writes) out(port, value);
  if (GetParam().mask_irq0) out(kPc98PicMask, in(kPc98PicMask) | 0x01);
  machine->unmask_interrupts();
  time.advance_us(1000000);
  machine->idle();
  EXPECT_EQ(callbacks, 0);
  machine->bios_timer_interval(1, count_callback);  // a new interval still works
  time.advance_us(10000);
  machine->idle();
  EXPECT_EQ(callbacks, 1);
}

// The first case does everything at once: control word 0x30 for counter 0, a zero count, and the
// mask. The other two show that the control word alone, or the mask alone, is enough.
INSTANTIATE_TEST_SUITE_P(
    Cancels, TimerCancelTest,
    ::testing::Values(
        CancelCase{"driver_cancel",
                   {{kPitControl, 0x30}, {kPitCounter0, 0x00}, {kPitCounter0, 0x00}}, true},
        CancelCase{"counter_reloaded", {{kPitControl, 0x30}}, false},
        CancelCase{"irq0_masked", {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pc_test
