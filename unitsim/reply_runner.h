// Plays the unit engine's replies with the scenario's byte delay, for both of its runners:
// the `sim` line's thread and the `unitsim` program's serving loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "unitsim/far_end.h"
#include "unitsim/unit_sim.h"

namespace unitsim {

class ReplyRunner final : public FarEnd {
 public:
  explicit ReplyRunner(Scenario scenario);

  bool accepting() const override { return pending_.size() - sent_ < kMaxPending; }
  void receive(uint8_t byte, Clock::time_point now) override;
  // Everything pending without a byte delay, else the next byte once its delay has passed.
  std::string_view due(Clock::time_point now) const override;
  void sent(std::size_t count, Clock::time_point now) override;
  std::optional<Clock::time_point> next_due() const override;
  // A byte already due keeps its time.
  void set_byte_delay(std::chrono::microseconds delay) override { delay_ = delay; }
  bool answered() const override { return engine_.answered() > 0; }
  const Scenario& scenario() const { return engine_.scenario(); }

 private:
  UnitSim engine_;
  std::chrono::microseconds delay_;
  std::string pending_;
  std::size_t sent_ = 0;
  Clock::time_point due_at_{};
};

}  // namespace unitsim
