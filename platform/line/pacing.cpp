// Byte times and the pacer of one direction of a conditioned line.
#include "platform/line/pacing.h"

#include <algorithm>

namespace line {
namespace {
constexpr uint64_t kNsPerSecond = 1000000000;
constexpr uint64_t kStartBits = 1;
}  // namespace

uint64_t byte_time_ns(const Format& format) {
  const uint64_t baud = std::max<uint32_t>(format.baud, 1);
  const uint64_t parity_bits = format.parity == Parity::kNone ? 0 : 1;
  const uint64_t half_bits = 2 * (kStartBits + format.data_bits + parity_bits) + format.stop_halves;
  // Adding baud, half the divisor, rounds to the nearest nanosecond: 8 data bits, no parity and 2
  // stop halves at 9600 baud give 20 half bits, so 1041667.
  return (half_bits * kNsPerSecond + baud) / (2 * baud);
}

uint64_t Pacer::schedule(uint64_t now_ns, uint64_t byte_ns) {
  const uint64_t start = std::max(now_ns, free_at_);
  free_at_ = start + byte_ns;
  return free_at_;
}

// The later time wins, so a hold never cuts into bytes already scheduled.
void Pacer::hold_until(uint64_t until_ns) { free_at_ = std::max(free_at_, until_ns); }

}  // namespace line
