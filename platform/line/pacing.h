// The time a byte takes on a wire: its frame (start bit, data bits, parity, stop bits) at the
// programmed baud rate, and a pacer that spaces one direction's bytes by it. Pure arithmetic
// on times handed in by the caller, so any clock (the host's, a test's) can drive it.
#pragma once

#include <cstdint>

#include "platform/line/line.h"

namespace line {

// Nanoseconds from the start bit's leading edge to the end of the stop bits at `format`:
// (1 + data bits + parity bit) bit times plus stop_halves half bit times. A baud rate of 0
// is taken as 1.
uint64_t byte_time_ns(const Format& format);

// One direction of a wire: a byte starts when the previous one has ended (or at once when the
// wire is idle) and lands, whole, one byte time later.
class Pacer {
 public:
  // Schedules a byte handed over at `now_ns` that takes `byte_ns`; returns the time it lands.
  uint64_t schedule(uint64_t now_ns, uint64_t byte_ns);
  // Keeps the wire silent until `until_ns`: no later byte starts before it.
  void hold_until(uint64_t until_ns);
  // When the wire is free for the next byte to start.
  uint64_t free_at() const { return free_at_; }

 private:
  uint64_t free_at_ = 0;
};

}  // namespace line
