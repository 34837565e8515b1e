// The machine behind platform.h for fuzz targets that run library code over a stubbed byte
// layer: a calendar clock that moves one second every kReadsPerSecond reads, so every wait
// runs into its bound, and nothing else (ports read 0xFF, no console input).
#pragma once

#include <cstdint>

#include "platform/machine.h"

namespace fuzz {

class ClockMachine final : public platform::Machine {
 public:
  static constexpr uint32_t kReadsPerSecond = 64;

  void reset() { reads_ = 0; }
  uint32_t seconds() const { return static_cast<uint32_t>(reads_ / kReadsPerSecond); }

  uint8_t port_in(uint16_t) override { return 0xFF; }
  void port_out(uint16_t, uint8_t) override {}
  void mask_interrupts() override {}
  void unmask_interrupts() override {}
  void idle() override {}
  InterruptHandler vector_get(uint8_t) override { return nullptr; }
  void vector_set(uint8_t, InterruptHandler) override {}
  uint8_t bios_work_byte(uint16_t) override { return 0; }
  void bios_timer_interval(uint16_t, InterruptHandler) override {}
  void* mem_alloc(uint32_t) override { return nullptr; }
  void* mem_resize(void*, uint32_t) override { return nullptr; }
  void mem_free(void*) override {}
  uint32_t clock_seconds() override { return 1000 + static_cast<uint32_t>(reads_++ / kReadsPerSecond); }
  bool console_key_ready() override { return false; }
  uint8_t console_read_key() override { return 0; }
  void console_put_byte(uint8_t) override {}
  void console_raw_begin() override {}
  void console_raw_end() override {}

 private:
  uint64_t reads_ = 0;
};

ClockMachine& machine();

}  // namespace fuzz
