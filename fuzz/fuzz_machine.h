// The machine behind platform.h for fuzz targets that run library code over a stubbed byte
// layer: the strict machine with only a calendar clock, on the fake clock, that moves on
// 1/kReadsPerSecond of a second after every read, so every wait runs into its bound. Any other
// platform call aborts, which the fuzzer reports.
#pragma once

#include <cstdint>

#include "platform/testing/fake_time.h"
#include "platform/testing/strict_machine.h"

namespace fuzz {

class ClockMachine final : public platform::StrictMachine {
 public:
  static constexpr uint32_t kReadsPerSecond = 64;

  void reset() { time_.restart(kStartSeconds); }
  // Seconds of machine time since the reset.
  uint32_t seconds() { return static_cast<uint32_t>(time_.rough_now_us() / kUsPerSecond); }

  uint32_t clock_seconds() override {
    uint32_t now = time_.calendar_seconds();
    time_.advance_us(kUsPerSecond / kReadsPerSecond);
    return now;
  }

 private:
  static constexpr uint32_t kStartSeconds = 1000;
  static constexpr uint64_t kUsPerSecond = 1'000'000;
  pc::FakeTime time_{kStartSeconds};
};

ClockMachine& machine();

}  // namespace fuzz
