// The host clock: machine time on the host's own clocks, the machine's default time source.
// Its sleep is wait_for_wake (machine_time.h), where a test's fake clock also waits when
// another thread has to wake it.
#pragma once

#include <cstdint>

#include "platform/pc/machine_time.h"

namespace pc {

// The host's clocks: a steady microsecond count (CLOCK_MONOTONIC) for the machine,
// the coarse wall clock's seconds for the calendar; a sleep is one futex wait on every source
// at once.
class HostTime final : public TimeSource {
 public:
  HostTime();
  uint64_t now_us() override;
  // The kernel's coarse clock: a memory read, behind the steady one by at most about one
  // kernel tick; two of its steps are taken as its lag.
  uint64_t rough_now_us() override;
  uint64_t rough_lag_us() const override { return rough_lag_us_; }
  uint32_t calendar_seconds() override;
  uint64_t us_to_next_second() override;
  void sleep_until(uint64_t deadline_us, const WakeSources& wake) override;

 private:
  uint64_t rough_lag_us_;
  uint64_t calendar_step_us_;  // how late the coarse wall clock may turn its second
};

}  // namespace pc
