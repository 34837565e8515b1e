// The emulated PC: the machine the driver believes it runs on. It carries both families'
// serial hardware at their own ports, the interrupt controllers, the vector table, the timer
// tick and the PC-9801 timer BIOS, DOS memory, the calendar clock and the console. This is
// its facade; each job has a file of its own (cpu, board_pc98, board_ibm, serial_wiring,
// conditioned_wire, timers, idle, dos_memory, host_clock).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/line/conditions.h"
#include "platform/line/faults.h"
#include "platform/line/line.h"
#include "platform/machine.h"
#include "platform/pc/console.h"
#include "platform/pc/machine_time.h"

namespace pc {

struct Config {
  // The wire of the serial port that the program opens (PC-9801 port or either IBM port).
  // It is plugged into the controller the program programs: the 8251 once it is given an
  // asynchronous mode byte, an 8250 once its LCR or divisor latch is written. nullptr: an
  // unplugged port (nothing arrives, every modem input off).
  std::unique_ptr<line::Line> line;
  // The conditions of a real wire that the line's setting gave ("[ITEMS]LINE"): the machine
  // runs the line through a conditioned wire (faults, pacing, a cut) in machine time.
  std::optional<line::Conditions> conditions;
  // Told of each fault the conditions apply (a trace); nullptr: nobody. Not owned.
  line::FaultObserver* faults = nullptr;
  // The line as its setting named it, for messages; empty: the line's own name.
  std::string line_name;
  // nullptr: host time. Not owned.
  TimeSource* time = nullptr;
  // nullptr: the host console. Not owned.
  Console* console = nullptr;
  // BIOS work byte 0000:0501; 0x00 is a 2.4576 MHz machine, 0x80 a 1.9968 MHz one.
  uint8_t bios_0501 = 0x00;
  // Conventional memory free for DOS blocks, in bytes.
  uint32_t memory_capacity = 600u * 1024u;
};

// The emulated PC. All platform calls come from one host thread, the CPU; interrupts are
// delivered on it at platform calls while the interrupt flag is set, one after another and
// never nested. While the program plainly polls, the CPU sleeps on the time source until the
// next event that can change what it reads; never while a handler is in service. The line's
// thread only touches the line inbox. Failures of the machine itself (a block freed or
// resized that was never allocated; a line reported lost, once everything it delivered has
// been taken and the program waits on the hardware again, unless the program takes the loss
// itself) end the program with one line on standard error and status 1.
class Pc final : public platform::Machine {
 public:
  explicit Pc(Config config);
  ~Pc() override;
  Pc(const Pc&) = delete;
  Pc& operator=(const Pc&) = delete;

  uint8_t port_in(uint16_t port) override;
  void port_out(uint16_t port, uint8_t value) override;
  void mask_interrupts() override;
  void unmask_interrupts() override;
  void idle() override;
  InterruptHandler vector_get(uint8_t number) override;
  void vector_set(uint8_t number, InterruptHandler handler) override;
  uint8_t bios_work_byte(uint16_t offset) override;
  void bios_timer_interval(uint16_t count, InterruptHandler callback) override;
  void* mem_alloc(uint32_t size) override;
  void* mem_resize(void* block, uint32_t size) override;
  void mem_free(void* block) override;
  uint32_t clock_seconds() override;
  bool console_key_ready() override;
  uint8_t console_read_key() override;
  void console_put_byte(uint8_t byte) override;
  void console_raw_begin() override;
  void console_raw_end() override;
  bool console_input_ended() override;
  void line_loss_to_program() override;
  bool line_lost() override;
  const char* line_lost_message() override;
  bool line_reopen() override;

  // Test and tool access.
  // The CPU's interrupt flag (a handler runs with it clear).
  bool interrupts_enabled() const;
  // Sets a byte of the BIOS work area in segment 0000 (0x0501 selects the 8253 clock).
  void set_bios_work_byte(uint16_t offset, uint8_t value);
  // Total memory for DOS blocks; blocks already held count against it.
  void set_memory_capacity(uint32_t bytes);
  // Bytes still free for DOS blocks.
  uint32_t memory_free() const;
  line::Line& line();
  // How often the CPU has slept while the program polled.
  uint64_t sleeps() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pc
