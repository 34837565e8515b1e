// The replaceable machine behind platform.h. The emulated PC and the test machines implement
// it; the library never sees it, only the C functions that forward to the installed machine.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace platform {

class Machine {
 public:
  virtual ~Machine() = default;

  virtual uint8_t port_in(uint16_t port) = 0;
  virtual void port_out(uint16_t port, uint8_t value) = 0;
  virtual void mask_interrupts() = 0;
  virtual void unmask_interrupts() = 0;
  virtual void idle() = 0;
  virtual InterruptHandler vector_get(uint8_t number) = 0;
  virtual void vector_set(uint8_t number, InterruptHandler handler) = 0;
  virtual uint8_t bios_work_byte(uint16_t offset) = 0;
  virtual void bios_timer_interval(uint16_t count, InterruptHandler callback) = 0;
  virtual void* mem_alloc(uint32_t size) = 0;
  virtual void* mem_resize(void* block, uint32_t size) = 0;
  virtual void mem_free(void* block) = 0;
  virtual uint32_t clock_seconds() = 0;
  virtual bool console_key_ready() = 0;
  virtual uint8_t console_read_key() = 0;
  virtual void console_put_byte(uint8_t byte) = 0;
  virtual void console_raw_begin() = 0;
  virtual void console_raw_end() = 0;
  // A machine whose console input cannot end keeps this default.
  virtual bool console_input_ended() { return false; }
  // A machine whose line cannot be lost keeps these defaults.
  virtual void line_loss_to_program() {}
  virtual bool line_lost() { return false; }
  virtual const char* line_lost_message() { return ""; }
  virtual bool line_reopen() { return false; }
};

// Makes `machine` the one behind platform.h (not owned). nullptr goes back to the default
// machine, which is made on first use.
void install_machine(Machine* machine);

// The installed machine; the default (the emulated PC wired to RS232C_LINE) when none is.
Machine& current_machine();

// Made once on first use when no machine is installed. Defined by the emulated PC.
Machine& default_machine();

}  // namespace platform
