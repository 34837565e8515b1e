// The machine's timers: the IBM BIOS tick (about 18.2 a second) on line 0 of the IBM-type
// 8259, and the PC-9801 timer BIOS's one-shot interval on line 0 of the PC-9801's. Each raises
// its request when due; the idle asks when the next one comes.
#pragma once

#include <cstdint>

#include "platform/pc/pic8259.h"
#include "platform/platform.h"

namespace pc {

class Timers {
 public:
  static constexpr uint64_t kTickPeriodUs = 54925;  // the IBM BIOS tick, 18.2 per second
  static constexpr uint64_t kBiosTimerUnitUs = 10000;  // timer BIOS count unit, 10 ms
  static constexpr int kTimerIrq = 0;

  Timers(Pic8259& ibm_pic, Pic8259& pc98_pic) : ibm_pic_(ibm_pic), pc98_pic_(pc98_pic) {}

  void start(uint64_t now_us) { next_tick_us_ = now_us + kTickPeriodUs; }

  // Raises what is due at `now_us`: one tick request per call (owed ticks follow one by one as
  // each is taken), but a masked timer line holds a single request, as the 8259's request
  // register does, so ticks owed while it is masked merge into it.
  void raise_due(uint64_t now_us) {
    if (now_us >= next_due_us()) raise_what_is_due(now_us);
  }

  // The timer BIOS: `callback` once after `count` x 10 ms from `now_us`.
  void arm_bios(uint64_t now_us, uint16_t count, InterruptHandler callback);
  void disarm_bios() { bios_armed_ = false; }
  // The callback to run when the timer BIOS request is taken (nullptr: none, or cancelled).
  InterruptHandler take_bios_callback();

  // The next time a request the program can see comes: the tick when `tick_observable`
  // (its line unmasked and a handler of the program's behind it), the timer BIOS deadline
  // when armed; kNever when neither.
  uint64_t next_event_us(bool tick_observable) const;
  // The earliest time at which raise_due() can raise anything: before it, it does nothing.
  uint64_t next_due_us() const {
    return bios_armed_ && !bios_raised_ && bios_deadline_us_ < next_tick_us_ ? bios_deadline_us_
                                                                             : next_tick_us_;
  }
  bool tick_unmasked() const { return !(ibm_pic_.imr() & (1u << kTimerIrq)); }

 private:
  void raise_what_is_due(uint64_t now_us);

  Pic8259& ibm_pic_;
  Pic8259& pc98_pic_;
  uint64_t next_tick_us_ = 0;
  bool bios_armed_ = false;
  bool bios_raised_ = false;
  uint64_t bios_deadline_us_ = 0;
  InterruptHandler bios_callback_ = nullptr;
};

}  // namespace pc
