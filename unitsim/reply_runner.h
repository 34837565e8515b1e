// Plays the unit engine's replies with the scenario's byte delay, for both of its runners:
// the `sim` line's thread and the `unitsim` program's serving loop. It owns no descriptor and
// no thread: its caller feeds it, asks what is due, and sleeps until next_due().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "unitsim/unit_sim.h"

namespace unitsim {

class ReplyRunner {
 public:
  using Clock = std::chrono::steady_clock;
  // Output waiting beyond this stops the taking of input until the peer takes some, so a
  // peer that writes without reading cannot grow the queue without bound.
  static constexpr std::size_t kMaxPending = 64 * 1024;

  explicit ReplyRunner(Scenario scenario);

  // Whether the runner takes input now (see kMaxPending).
  bool accepting() const { return pending_.size() - sent_ < kMaxPending; }
  // One byte from the line, at `now`.
  void receive(uint8_t byte, Clock::time_point now);
  // The bytes that may go out at `now`: everything pending without a byte delay, else the
  // next byte once its delay has passed; empty when nothing is due.
  std::string_view due(Clock::time_point now) const;
  // `count` bytes of due() went out at `now`.
  void sent(std::size_t count, Clock::time_point now);
  // When the next byte becomes due; nullopt when nothing is pending.
  std::optional<Clock::time_point> next_due() const;
  // Paces from now on with `delay` before each byte (the line's speed changed); a byte
  // already due keeps its time.
  void set_byte_delay(std::chrono::microseconds delay) { delay_ = delay; }
  const Scenario& scenario() const { return engine_.scenario(); }

 private:
  UnitSim engine_;
  std::chrono::microseconds delay_;
  std::string pending_;
  std::size_t sent_ = 0;
  Clock::time_point due_at_{};
};

}  // namespace unitsim
