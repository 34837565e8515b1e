// The interval timer on both families (countdown, expiry, cancel, restart), the break, the
// line-status words and the RTS switches, against the recording machine.
#include <vector>

#include "tests/serial/serial_fixture.h"

namespace serial_test {
namespace {

using record::Event;
using record::In;
using record::Mask;
using record::Out;
using record::RecordingMachine;
using record::Unmask;

// The tick interrupt of the IBM-type machines, which comes about every 55 ms. The PC-9801 start
// test looks at the same vector only to see that it is left alone.
constexpr uint8_t kTick = 0x1C;

class TimerTest : public SerialTest {
 protected:
  // What the recording machine has in the tick vector before the driver hooks it; finding it there
  // again means the hook is out.
  InterruptHandler old_tick() const { return RecordingMachine::default_handler(kTick); }
};

TEST_F(TimerTest, IbmFlagRisesOnTickAfterCountdown) {
  struct Case {
    uint16_t count;
    int32_t countdown;
  };
  // The countdowns fit count * 2 / 11 rounded down, as 10 ms units over a 55 ms tick would give:
  // 10 becomes 20 / 11 = 1 and 100 becomes 200 / 11 = 18. For 65535 the product, 131070, no longer
  // fits 16 bits.
  const Case cases[] = {{0, 0},  {5, 0},   {6, 1},          {10, 1},
                        {11, 2}, {100, 18}, {65535, 11915}};
  for (int16_t machine : {2, 3, 4}) {
    for (const Case& c : cases) {
      reset_driver();
      rs_port.machine = machine;
      // A flag left up by an earlier interval would end the new one at once, so the start has to
      // clear it.
      timer_expired = -1;
      rs_timer_start(c.count);
      SCOPED_TRACE("machine " + std::to_string(machine) + " count " + std::to_string(c.count));
      EXPECT_EQ(tick_countdown, c.countdown);
      EXPECT_EQ(timer_expired, 0);
      EXPECT_EQ(m.vector(kTick), &tick_hook);
      // These ticks only use up the countdown; the flag rises on the one after. A count of 11
      // therefore takes three ticks, and a count of 0 still takes one.
      for (int32_t t = 0; t < c.countdown; ++t) m.raise(kTick);
      EXPECT_EQ(rs_timer_expired(), 0);
      m.raise(kTick);
      EXPECT_EQ(timer_expired, -1);
      EXPECT_EQ(m.vector(kTick), &tick_hook) << "the hook stays until polled";
      // The poll that reports the expiry also lowers the flag and takes the hook out. reset_driver
      // leaves vectors alone, so a hook still in here would be there when the next case starts.
      EXPECT_EQ(rs_timer_expired(), 1);
      EXPECT_EQ(m.vector(kTick), old_tick());
      EXPECT_EQ(tick_countdown, 0);
      EXPECT_EQ(rs_timer_expired(), 0);
    }
  }
}

// A count of 10 gives a countdown of 1, so the cancel comes before any tick, halfway, and after
// the second tick has raised the flag. In that last case the expiry is lost, unlike on the
// PC-9801.
TEST_F(TimerTest, IbmCancelPutsHandlerBackAndClearsFlag) {
  for (int ticks : {0, 1, 2}) {
    reset_driver();
    rs_port.machine = 2;
    rs_timer_start(10);
    for (int t = 0; t < ticks; ++t) m.raise(kTick);
    rs_timer_cancel();
    EXPECT_EQ(m.vector(kTick), old_tick()) << ticks;
    EXPECT_EQ(timer_expired, 0) << ticks;
    EXPECT_EQ(tick_countdown, 0) << ticks;
    EXPECT_EQ(rs_timer_expired(), 0) << ticks;
  }
}

// saved_tick_vector is null at this point, so a cancel that put it back without checking would
// leave the vector null.
TEST_F(TimerTest, IbmCancelWithNoIntervalEverStartedDoesNothing) {
  rs_port.machine = 3;
  rs_timer_cancel();
  EXPECT_TRUE(m.events().empty());
  EXPECT_EQ(m.vector(kTick), old_tick());
}

TEST_F(TimerTest, IbmRestartKeepsFirstSavedHandler) {
  rs_port.machine = 2;
  rs_timer_start(100);
  m.raise(kTick);
  // The vector already holds tick_hook. Saving it again would lose the original handler, and the
  // hook would count as its own predecessor.
  rs_timer_start(10);
  EXPECT_EQ(saved_tick_vector, old_tick());
  EXPECT_EQ(tick_countdown, 1);
  m.raise(kTick);
  m.raise(kTick);
  EXPECT_EQ(rs_timer_expired(), 1);
  EXPECT_EQ(m.vector(kTick), old_tick());
  rs_timer_start(10);
  rs_timer_cancel();
  EXPECT_EQ(m.vector(kTick), old_tick());
}

// Codes 0 and 5 behave as machine 1 does: whatever is not 2, 3 or 4 is driven as a PC-9801. The
// count reaches the BIOS unscaled, and the timer request is the only event logged.
TEST_F(TimerTest, Pc98StartHandsCountToBiosAndCallbackRaisesFlag) {
  for (int16_t machine : {1, 0, 5}) {
    reset_driver();
    rs_port.machine = machine;
    timer_expired = -1;
    rs_timer_start(50);
    SCOPED_TRACE("machine " + std::to_string(machine));
    EXPECT_EQ(m.events(), (std::vector<Event>{{record::Op::kTimer, 50, 0}}));
    EXPECT_EQ(m.timer_callback(), &interval_callback);
    EXPECT_EQ(timer_expired, 0);
    EXPECT_EQ(rs_timer_expired(), 0);
    m.fire_timer();
    EXPECT_EQ(rs_timer_expired(), 1);
    EXPECT_EQ(rs_timer_expired(), 0);
    EXPECT_EQ(m.vector(kTick), old_tick());
  }
}

TEST_F(TimerTest, Pc98CancelStopsCounterMasksTimerAndLeavesRisenFlag) {
  for (int16_t machine : {1, 0, 5}) {
    reset_driver();
    rs_port.machine = machine;
    rs_timer_start(20);
    // The flag is up before the cancel, so the polls at the end can show that the expiry is still
    // reported, once.
    m.fire_timer();
    m.clear_log();
    m.script_reads(0x02, {0x7C});
    rs_timer_cancel();
    // The mask register is read and written back with only bit 0 added, 0x7C to 0x7D, so the other
    // interrupts keep their state. Interrupts stay off throughout, so no handler can come between
    // the read and the write.
    std::vector<Event> expected = {Mask(),          Out(0x77, 0x30), Out(0x71, 0x00),
                                   Out(0x71, 0x00), In(0x02, 0x7C),  Out(0x02, 0x7D),
                                   Unmask()};
    EXPECT_EQ(m.events(), expected) << machine;
    EXPECT_EQ(rs_timer_expired(), 1) << machine;
    EXPECT_EQ(rs_timer_expired(), 0) << machine;
  }
}

TEST_F(TimerTest, Pc98BreakHoldsBreakCommandUntilIntervalRunsOut) {
  for (int16_t machine : {1, 0, 5}) {
    reset_driver();
    rs_port.machine = machine;
    int idles = 0;
    // The break waits by idling, so time has to pass from inside this callback; the third call
    // ends the interval, and the count of 3 below shows that the wait stops right there.
    m.on_idle([&] {
      if (++idles == 3) m.fire_timer();
    });
    rs_break();
    // The callback refers to the local idles, which ends with this pass of the loop, so it must be
    // removed first.
    m.on_idle(nullptr);
    // The two commands differ only in bit 0x08, the break; the other bits of the normal command
    // stay set while it lasts.
    std::vector<Event> expected = {Out(0x32, 0x3F), {record::Op::kTimer, 10, 0},
                                   Out(0x32, 0x37)};
    EXPECT_EQ(m.events(), expected) << machine;
    EXPECT_EQ(idles, 3);
  }
}

TEST_F(TimerTest, IbmBreakSetsBreakBitAndPutsLineControlBack) {
  for (const Family* family : {&kIbm0, &kIbm1}) {
    reset_driver();
    rs_port.machine = family->machine;
    rs_port.port_index = family->port_index;
    const uint16_t lcr = family->data_port + 3;
    // The break bit is 0x40: 0x1B goes out as 0x5B, and then the value read at the start is
    // written back, so the line format survives.
    m.script_reads(lcr, {0x1B});
    int ticks = 0;
    m.on_idle([&] {
      ++ticks;
      m.raise(kTick);
    });
    rs_break();
    m.on_idle(nullptr);
    // Hooking the tick vector is logged too, so only the port events are compared.
    EXPECT_EQ(m.port_events(), (std::vector<Event>{In(lcr, 0x1B), Out(lcr, 0x5B), Out(lcr, 0x1B)}))
        << family->name;
    EXPECT_EQ(ticks, 2) << "a break of 10 units ends on the second tick";
    EXPECT_EQ(m.vector(kTick), old_tick());
  }
}

TEST_F(TimerTest, Pc98LineStatusWord) {
  struct Case {
    uint8_t usart, port_b;
    int16_t may_send;
    uint16_t word;
  };
  // The words fit four USART bits passed through (0xB4), 0x01 and 0x02 set while port B bits 0x20
  // and 0x40 are clear, and 0x40 set while may_send is 0. So 0x4B with 0x9F and may_send 0 gives 0
  // + 0x03 + 0x40 = 0x43.
  const Case cases[] = {
      {0xFF, 0xFF, 1, 0x00B4}, {0xFF, 0xFF, 0, 0x00F4}, {0x00, 0x00, 1, 0x0003},
      {0x00, 0x20, 1, 0x0002}, {0x00, 0x40, 1, 0x0001}, {0x4B, 0x9F, 0, 0x0043},
      {0x04, 0x00, 1, 0x0007},
  };
  for (int16_t machine : {1, 0, 5}) {
    for (const Case& c : cases) {
      m.clear_log();
      rs_port.machine = machine;
      rs_port.may_send = c.may_send;
      m.script_reads(0x32, {c.usart});
      m.script_reads(0x33, {c.port_b});
      EXPECT_EQ(rs_line_status(), c.word)
          << "machine " << machine << " usart " << int{c.usart} << " port B " << int{c.port_b};
      EXPECT_EQ(m.events(), (std::vector<Event>{Mask(), In(0x32, c.usart), In(0x33, c.port_b),
                                                Unmask()}));
    }
  }
}

TEST_F(TimerTest, IbmLineStatusWord) {
  struct Case {
    const Family* family;
    uint8_t msr;
    int16_t may_send;
    uint16_t word;
  };
  // The modem status fills the low byte unchanged, and 0x0800 is added while may_send is set: 0x10
  // gives 0x0810. The sense is the reverse of the PC-9801 word, whose bit marks sending as held.
  const Case cases[] = {
      {&kIbm0, 0xFF, 1, 0x08FF}, {&kIbm0, 0xFF, 0, 0x00FF},
      {&kIbm1, 0x10, 1, 0x0810}, {&kIbm1, 0x00, 0, 0x0000},
  };
  for (const Case& c : cases) {
    m.clear_log();
    rs_port.machine = 4;
    rs_port.port_index = c.family->port_index;
    rs_port.may_send = c.may_send;
    const uint16_t msr = c.family->data_port + 6;
    m.script_reads(msr, {c.msr});
    EXPECT_EQ(rs_line_status(), c.word) << c.family->name << " msr " << int{c.msr};
    EXPECT_EQ(m.events(), (std::vector<Event>{Mask(), In(msr, c.msr), Unmask()}));
  }
}

TEST_F(TimerTest, RtsSwitchesWriteLineModeValues) {
  struct Case {
    int16_t machine, port_index;
    uint16_t port;
    uint8_t off, on;
  };
  // On the IBM type only bit 0x02 changes. The PC-9801 off value, 0x02, drops far more of the
  // command than RTS, so it is not the value rs_set_control_lines writes for DTR alone.
  const Case cases[] = {{1, 0, 0x32, 0x02, 0x37}, {5, 0, 0x32, 0x02, 0x37},
                        {2, 0, 0x3FC, 0x09, 0x0B}, {4, 1, 0x2FC, 0x09, 0x0B}};
  for (const Case& c : cases) {
    m.clear_log();
    rs_port.machine = c.machine;
    rs_port.port_index = c.port_index;
    rs_rts_off();
    rs_rts_on();
    EXPECT_EQ(m.events(), (std::vector<Event>{Out(c.port, c.off), Out(c.port, c.on)}))
        << "machine " << c.machine;
  }
}

TEST_F(TimerTest, ControlLineSwitchesKeepTheLineInNormalOperation) {
  struct Case {
    int16_t machine, port_index;
    uint16_t port;
    uint8_t neither, dtr_only, rts_only, both;
  };
  // Each value is a fixed base plus one bit per line: 0x15 with 0x02 for DTR and 0x20 for RTS, or
  // 0x08 with 0x01 and 0x02. The base bits stay even with both lines off.
  const Case cases[] = {{1, 0, 0x32, 0x15, 0x17, 0x35, 0x37}, {0, 0, 0x32, 0x15, 0x17, 0x35, 0x37},
                        {3, 0, 0x3FC, 0x08, 0x09, 0x0A, 0x0B},
                        {2, 1, 0x2FC, 0x08, 0x09, 0x0A, 0x0B}};
  for (const Case& c : cases) {
    m.clear_log();
    rs_port.machine = c.machine;
    rs_port.port_index = c.port_index;
    rs_set_control_lines(0, 0);
    rs_set_control_lines(1, 0);
    // The first argument is DTR, the second RTS, and any nonzero value means on, so -1 must act as
    // 1 does.
    rs_set_control_lines(0, -1);
    rs_set_control_lines(-1, 1);
    EXPECT_EQ(m.events(), (std::vector<Event>{Out(c.port, c.neither), Out(c.port, c.dtr_only),
                                              Out(c.port, c.rts_only), Out(c.port, c.both)}))
        << "machine " << c.machine;
  }
}

}  // namespace
}  // namespace serial_test
