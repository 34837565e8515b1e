// The emulated PC: the machine the driver believes it runs on. It carries both families'
// serial hardware at their own ports, the interrupt controllers, the vector table, the timer
// tick and the PC-9801 timer BIOS, DOS memory, the calendar clock and the console.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/line/line.h"
#include "platform/machine.h"

namespace pc {

// Machine time: a monotonic microsecond count that drives the timer tick and the timer BIOS,
// and the calendar seconds read by clock_seconds(). Host time by default; tests use FakeTime.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual uint64_t now_us() = 0;
  virtual uint32_t calendar_seconds() = 0;
};

// The host's clocks: a steady microsecond count for the machine, wall-clock seconds for the
// calendar. The machine parks its CPU thread while polling only on this time source.
class HostTime final : public TimeSource {
 public:
  uint64_t now_us() override;
  uint32_t calendar_seconds() override;
};

// Time that moves only when told: by advance(), or by a fixed step on every read, which lets
// a polling loop run into its time-out deterministically. The step applies to every read of
// either clock, and the machine reads now_us() once at each platform call, so with a step
// every platform call moves time on. Listeners are called on the thread that moves the time,
// with the new time, so a scripted wire can deliver bytes "at" a time. One thread at a time.
class FakeTime final : public TimeSource {
 public:
  explicit FakeTime(uint32_t start_seconds = 1000);
  uint64_t now_us() override;
  uint32_t calendar_seconds() override;
  void advance_us(uint64_t us);
  void set_step_per_read_us(uint64_t us);
  void on_advance(std::function<void(uint64_t now_us)> listener);

 private:
  uint64_t now_us_ = 0;
  uint32_t start_seconds_;
  uint64_t step_per_read_us_ = 0;
  std::function<void(uint64_t)> listener_;
};

// The console the PC's keyboard and screen are wired to. The default is the host's standard
// input and output (raw mode between raw_begin and raw_end when they are terminals).
class Console {
 public:
  virtual ~Console() = default;
  virtual bool key_ready() = 0;
  virtual uint8_t read_key() = 0;
  virtual void put_byte(uint8_t byte) = 0;
  virtual void raw_begin() = 0;
  virtual void raw_end() = 0;
  // True once input has ended and every key has been read; a console that cannot end keeps
  // this default.
  virtual bool input_ended() { return false; }
};

// The host console: keys are the bytes of standard input (key_ready never blocks; after the
// end of input no key is ready, read_key returns 0xFF and input_ended is true); put_byte
// writes the byte unchanged to standard output after flushing stdout. A terminal on standard
// input is raw between raw_begin and raw_end (no echo, no line editing, ISIG off so Ctrl-C is
// a key) and is restored on every way out.
std::unique_ptr<Console> make_host_console();

// A console nobody types on and nobody reads, for programs and tests that use no console.
class NullConsole final : public Console {
 public:
  bool key_ready() override { return false; }
  uint8_t read_key() override { return 0; }
  void put_byte(uint8_t) override {}
  void raw_begin() override {}
  void raw_end() override {}
};

// Machine defaults that a program may meet: the masks the BIOS leaves in the two interrupt
// controllers and the system port C latch of the PC-9801.
constexpr uint8_t kPc98PicMaskAtBoot = 0x7D;  // timer and IRQ 2..6 masked; keyboard, cascade on
constexpr uint8_t kIbmPicMaskAtBoot = 0xB8;   // timer, keyboard, cascade, floppy on; 3..5, 7 off
constexpr uint8_t kSysPortCAtBoot = 0xF8;     // serial interrupt enables (bits 0..2) off

struct Config {
  // The wire of the serial port that the program opens (PC-9801 port or either IBM port).
  // It is plugged into the controller the program programs: the 8251 once it is given an
  // asynchronous mode byte, an 8250 once its LCR or divisor latch is written. nullptr: an
  // unplugged port (nothing arrives, every modem input off).
  std::unique_ptr<line::Line> line;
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
// never nested. The line's thread only queues bytes and modem-input changes. Failures of the
// machine itself (a block freed or resized that was never allocated) end the program with one
// line on standard error and status 1.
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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The PC wired to the line that RS232C_LINE names (the built-in unit when unset), traced to
// the file RS232C_TRACE names when set, with host time and the host console. On a line or
// trace that cannot be opened: nullptr and one line naming the setting and the reason.
std::unique_ptr<Pc> make_pc_from_environment(std::string* error);

}  // namespace pc
