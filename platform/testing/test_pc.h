// An emulated PC for tests: on the fake clock, with no console, plugged into a given line,
// and installed behind platform.h for as long as it lives.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "platform/line/line.h"
#include "platform/machine.h"
#include "platform/pc/pc.h"
#include "platform/testing/fake_time.h"
#include "platform/testing/null_console.h"

namespace pc {

class TestPc {
 public:
  // `step_per_read_us`: how far every platform call moves the fake clock (0: only advance()).
  explicit TestPc(std::unique_ptr<line::Line> wire, uint64_t step_per_read_us = 0) {
    time_.set_step_per_read_us(step_per_read_us);
    Config config;
    config.line = std::move(wire);
    config.time = &time_;
    config.console = &console_;
    pc_ = std::make_unique<Pc>(std::move(config));
    platform::install_machine(pc_.get());
  }
  ~TestPc() { platform::install_machine(nullptr); }
  TestPc(const TestPc&) = delete;
  TestPc& operator=(const TestPc&) = delete;

  Pc& pc() { return *pc_; }
  FakeTime& time() { return time_; }

 private:
  FakeTime time_;
  NullConsole console_;
  std::unique_ptr<Pc> pc_;
};

}  // namespace pc
