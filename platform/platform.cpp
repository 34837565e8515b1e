// Forwards the C calls of platform.h to the installed machine.
#include "platform/machine.h"

namespace platform {
namespace {
// Stays null until first_call() runs, and is kept apart from `active` so that removing an
// installed machine can bring the same default back.
Machine* made_default = nullptr;
// The installed machine, else the default one once made: every call after the first reaches
// it through this one pointer.
Machine* active = nullptr;

// Reached only while `active` is null. Setting both pointers means later calls skip this path, and
// keeping it out of line leaves just a null test and the forward in each wrapper.
[[gnu::noinline]] Machine& first_call() {
  made_default = &default_machine();
  active = made_default;
  return *active;
}

[[gnu::always_inline]] inline Machine& machine_now() { return active ? *active : first_call(); }
}  // namespace

// Null goes back to the default machine. If none was made yet, `active` becomes null too and the
// next platform call makes it. Only the pointer is kept, so the caller's machine must outlive its
// time as the active one.
void install_machine(Machine* machine) { active = machine ? machine : made_default; }

// Makes the default machine when none is active, so even asking for the current machine can create
// it.
Machine& current_machine() { return machine_now(); }

}  // namespace platform

using platform::machine_now;

extern "C" {

uint8_t port_in(uint16_t port) { return machine_now().port_in(port); }
void port_out(uint16_t port, uint8_t value) { machine_now().port_out(port, value); }
void cpu_mask_interrupts(void) { machine_now().mask_interrupts(); }
void cpu_unmask_interrupts(void) { machine_now().unmask_interrupts(); }
void cpu_idle(void) { machine_now().idle(); }
InterruptHandler vector_get(uint8_t number) { return machine_now().vector_get(number); }
void vector_set(uint8_t number, InterruptHandler handler) {
  machine_now().vector_set(number, handler);
}
uint8_t bios_work_byte(uint16_t offset) { return machine_now().bios_work_byte(offset); }
void bios_timer_interval(uint16_t count, InterruptHandler callback) {
  machine_now().bios_timer_interval(count, callback);
}
void* dos_alloc(uint32_t size) { return machine_now().mem_alloc(size); }
void* dos_resize(void* block, uint32_t size) { return machine_now().mem_resize(block, size); }
void dos_free(void* block) { machine_now().mem_free(block); }
uint32_t clock_seconds(void) { return machine_now().clock_seconds(); }
int16_t console_key_ready(void) { return machine_now().console_key_ready() ? 1 : 0; }
uint8_t console_read_key(void) { return machine_now().console_read_key(); }
void console_put_byte(uint8_t byte) { machine_now().console_put_byte(byte); }
void console_raw_begin(void) { machine_now().console_raw_begin(); }
void console_raw_end(void) { machine_now().console_raw_end(); }
int16_t console_input_ended(void) { return machine_now().console_input_ended() ? 1 : 0; }
void line_loss_to_program(void) { machine_now().line_loss_to_program(); }
int16_t line_lost(void) { return machine_now().line_lost() ? 1 : 0; }
const char* line_lost_message(void) { return machine_now().line_lost_message(); }
// Success is 0 here, unlike line_lost() and the console queries, where 1 means yes: a reopened
// line gives 0, a failed try -1.
int16_t line_reopen(void) { return machine_now().line_reopen() ? 0 : -1; }

}  // extern "C"
