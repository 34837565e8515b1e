// Forwards the C calls of platform.h to the installed machine.
#include "platform/machine.h"

namespace platform {
namespace {
Machine* installed = nullptr;
// The default machine once made: every call after the first reaches it without asking again.
Machine* made_default = nullptr;
}

void install_machine(Machine* machine) { installed = machine; }

Machine& current_machine() {
  if (installed) return *installed;
  if (!made_default) made_default = &default_machine();
  return *made_default;
}

}  // namespace platform

using platform::current_machine;

extern "C" {

uint8_t port_in(uint16_t port) { return current_machine().port_in(port); }
void port_out(uint16_t port, uint8_t value) { current_machine().port_out(port, value); }
void cpu_mask_interrupts(void) { current_machine().mask_interrupts(); }
void cpu_unmask_interrupts(void) { current_machine().unmask_interrupts(); }
void cpu_idle(void) { current_machine().idle(); }
InterruptHandler vector_get(uint8_t number) { return current_machine().vector_get(number); }
void vector_set(uint8_t number, InterruptHandler handler) {
  current_machine().vector_set(number, handler);
}
uint8_t bios_work_byte(uint16_t offset) { return current_machine().bios_work_byte(offset); }
void bios_timer_interval(uint16_t count, InterruptHandler callback) {
  current_machine().bios_timer_interval(count, callback);
}
void* dos_alloc(uint32_t size) { return current_machine().mem_alloc(size); }
void* dos_resize(void* block, uint32_t size) { return current_machine().mem_resize(block, size); }
void dos_free(void* block) { current_machine().mem_free(block); }
uint32_t clock_seconds(void) { return current_machine().clock_seconds(); }
int16_t console_key_ready(void) { return current_machine().console_key_ready() ? 1 : 0; }
uint8_t console_read_key(void) { return current_machine().console_read_key(); }
void console_put_byte(uint8_t byte) { current_machine().console_put_byte(byte); }
void console_raw_begin(void) { current_machine().console_raw_begin(); }
void console_raw_end(void) { current_machine().console_raw_end(); }
int16_t console_input_ended(void) { return current_machine().console_input_ended() ? 1 : 0; }
void line_loss_to_program(void) { current_machine().line_loss_to_program(); }
int16_t line_lost(void) { return current_machine().line_lost() ? 1 : 0; }
const char* line_lost_message(void) { return current_machine().line_lost_message(); }
int16_t line_reopen(void) { return current_machine().line_reopen() ? 0 : -1; }

}  // extern "C"
