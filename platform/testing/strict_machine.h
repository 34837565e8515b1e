// The base of the test machines: every platform call is a fault unless a derived machine takes
// it, so each test machine says what it serves and a call nobody expects is caught instead of
// being answered with a made-up value. Header-only, so fuzz targets use it too.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/machine.h"

namespace platform {

class StrictMachine : public Machine {
 public:
  uint8_t port_in(uint16_t) override { unexpected("port_in"); return 0xFF; }
  void port_out(uint16_t, uint8_t) override { unexpected("port_out"); }
  void mask_interrupts() override { unexpected("mask_interrupts"); }
  void unmask_interrupts() override { unexpected("unmask_interrupts"); }
  void idle() override { unexpected("idle"); }
  InterruptHandler vector_get(uint8_t) override { unexpected("vector_get"); return nullptr; }
  void vector_set(uint8_t, InterruptHandler) override { unexpected("vector_set"); }
  uint8_t bios_work_byte(uint16_t) override { unexpected("bios_work_byte"); return 0; }
  void bios_timer_interval(uint16_t, InterruptHandler) override {
    unexpected("bios_timer_interval");
  }
  void* mem_alloc(uint32_t) override { unexpected("mem_alloc"); return nullptr; }
  void* mem_resize(void*, uint32_t) override { unexpected("mem_resize"); return nullptr; }
  void mem_free(void*) override { unexpected("mem_free"); }
  uint32_t clock_seconds() override { unexpected("clock_seconds"); return 0; }
  bool console_key_ready() override { unexpected("console_key_ready"); return false; }
  uint8_t console_read_key() override { unexpected("console_read_key"); return 0; }
  void console_put_byte(uint8_t) override { unexpected("console_put_byte"); }
  void console_raw_begin() override { unexpected("console_raw_begin"); }
  void console_raw_end() override { unexpected("console_raw_end"); }
  bool console_input_ended() override { unexpected("console_input_ended"); return true; }

 protected:
  // A call that no derived machine takes. By default it names the call and aborts; a machine
  // of a GoogleTest test reports a failure of the test instead and lets it go on.
  virtual void unexpected(const char* call) {
    std::fprintf(stderr, "unexpected platform call: %s\n", call);
    std::abort();
  }
};

}  // namespace platform
