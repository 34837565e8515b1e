// The tick and the timer BIOS: when their requests are raised, and when the next one is due.
#include "platform/pc/timers.h"

#include <algorithm>
#include <utility>

#include "platform/pc/machine_time.h"

namespace pc {
namespace {
// Ticks owed for longer than this (a suspended process) are dropped, as an 8259 that holds
// one request would drop them.
constexpr uint64_t kTickBacklogUs = 60u * 1000u * 1000u;
constexpr uint8_t kTimerBit = 1u << Timers::kTimerIrq;
}  // namespace

void Timers::raise_what_is_due(uint64_t now_us) {
  if (now_us >= next_tick_us_) {
    if (now_us - next_tick_us_ > kTickBacklogUs) next_tick_us_ = now_us;
    if (!(ibm_pic_.irr() & kTimerBit)) {
      ibm_pic_.pulse(kTimerIrq);
      next_tick_us_ += kTickPeriodUs;
    } else if (ibm_pic_.imr() & kTimerBit) {
      next_tick_us_ += kTickPeriodUs * ((now_us - next_tick_us_) / kTickPeriodUs + 1);
    }
  }
  if (bios_armed_ && !bios_raised_ && now_us >= bios_deadline_us_) {
    pc98_pic_.pulse(kTimerIrq);
    bios_raised_ = true;
  }
}

// The BIOS programs counter 0 for the interval (the board does), drops a stale timer request
// and unmasks the timer interrupt; a count of 0 runs out at once.
void Timers::arm_bios(uint64_t now_us, uint16_t count, InterruptHandler callback) {
  bios_armed_ = true;
  bios_raised_ = false;
  bios_deadline_us_ = now_us + uint64_t{count} * kBiosTimerUnitUs;
  bios_callback_ = callback;
  pc98_pic_.cancel_request(kTimerIrq);
  pc98_pic_.write(true, static_cast<uint8_t>(pc98_pic_.imr() & ~kTimerBit));
}

InterruptHandler Timers::take_bios_callback() {
  if (!bios_armed_ || !bios_raised_) return nullptr;
  bios_armed_ = false;
  return std::exchange(bios_callback_, nullptr);
}

uint64_t Timers::next_event_us(bool tick_observable) const {
  uint64_t next = kNever;
  if (tick_observable && tick_unmasked()) next = next_tick_us_;
  if (bios_armed_ && !bios_raised_) next = std::min(next, bios_deadline_us_);
  return next;
}

}  // namespace pc
