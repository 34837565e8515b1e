// A test machine behind platform.h: logs every port access in order with its value (and the
// interrupt flag, vector and memory calls among them), answers port reads from scripts, and
// fakes the vector table, BIOS and console; the calendar clock is the fake clock. DOS memory is
// the emulated PC's own, with a capacity and a refusal countdown for tests.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "platform/pc/dos_memory.h"
#include "platform/testing/fake_time.h"
#include "platform/testing/strict_machine.h"

namespace record {

enum class Op : uint8_t {
  kIn,         // port read: arg = port, value = byte returned
  kOut,        // port write: arg = port, value = byte written
  kMask,       // interrupts masked
  kUnmask,     // interrupts unmasked
  kVectorGet,  // arg = vector number
  kVectorSet,  // arg = vector number
  kTimer,      // BIOS timer interval: arg = count
  kAlloc,      // arg = size, value = 1 granted / 0 refused
  kResize,     // arg = new size, value = 1 granted / 0 refused
  kFree,       // value = 1 for a known block, 0 for an unknown pointer
};

struct Event {
  Op op;
  uint32_t arg = 0;
  uint32_t value = 0;
  friend bool operator==(const Event&, const Event&) = default;
};

// Short builders for expected sequences.
inline Event In(uint16_t port, uint8_t value) { return {Op::kIn, port, value}; }
inline Event Out(uint16_t port, uint8_t value) { return {Op::kOut, port, value}; }
inline Event Mask() { return {Op::kMask}; }
inline Event Unmask() { return {Op::kUnmask}; }
inline Event VectorGet(uint8_t number) { return {Op::kVectorGet, number}; }
inline Event VectorSet(uint8_t number) { return {Op::kVectorSet, number}; }
inline Event Alloc(uint32_t size, bool granted) { return {Op::kAlloc, size, granted ? 1u : 0u}; }
inline Event Resize(uint32_t size, bool granted) {
  return {Op::kResize, size, granted ? 1u : 0u};
}

std::string to_string(const Event& event);
// Lets GoogleTest print events readably.
void PrintTo(const Event& event, std::ostream* os);

class RecordingMachine final : public platform::StrictMachine {
 public:
  // Memory a fresh machine offers, in bytes.
  static constexpr uint32_t kDefaultCapacity = 600u * 1024u;
  // DOS refuses any block above this size.
  static constexpr uint32_t kLargestBlock = pc::DosMemory::kLargestBlock;
  // A spin loop that reads one port this often in a row with nothing else happening, or
  // idles this often in a row, is taken as hung: the machine reports it and aborts.
  static constexpr uint32_t kSpinLimit = 1'000'000;

  RecordingMachine();
  ~RecordingMachine() override;
  RecordingMachine(const RecordingMachine&) = delete;
  RecordingMachine& operator=(const RecordingMachine&) = delete;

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

  // The log.
  const std::vector<Event>& events() const { return events_; }
  // Only port reads and writes and the interrupt flag changes, in order.
  std::vector<Event> port_events() const;
  // The values written to one port, in order.
  std::vector<uint8_t> writes_to(uint16_t port) const;
  // Only the memory requests and releases, in order.
  std::vector<Event> memory_events() const;
  void clear_log() { events_.clear(); }

  // Port reads: the scripted values of a port are returned first, one per read, then the
  // port's default (0xFF, as a port with no device, until set).
  void script_reads(uint16_t port, std::vector<uint8_t> values);
  void set_read_default(uint16_t port, uint8_t value);
  // Called after every port read and write is logged, with the access; lets a test change
  // driver state or raise an interrupt "while" the driver waits on a port.
  void on_port_access(std::function<void(const Event&)> hook) { access_hook_ = std::move(hook); }

  // Interrupt flag as the driver left it.
  bool interrupts_masked() const { return masked_; }
  // Calls from inside idle(); counts them.
  void on_idle(std::function<void()> hook) { idle_hook_ = std::move(hook); }
  uint32_t idle_count() const { return idle_count_; }

  // Vectors: every entry starts as a distinct do-nothing default handler.
  static InterruptHandler default_handler(uint8_t number);
  InterruptHandler vector(uint8_t number) const { return vectors_[number]; }
  // Calls the handler installed on `number`, as the CPU would when that interrupt is taken.
  void raise(uint8_t number);

  void set_bios_work_byte(uint16_t offset, uint8_t value) { bios_bytes_[offset] = value; }

  // The last BIOS timer request; fire_timer() calls its callback as the BIOS would.
  uint16_t timer_count() const { return timer_count_; }
  InterruptHandler timer_callback() const { return timer_callback_; }
  void fire_timer();

  // Memory: requests beyond the capacity left are refused, as are blocks above
  // kLargestBlock. refuse_after(n) lets n more requests (allocs and resizes) through and
  // refuses the one after, and, when `persistent`, every one after that too.
  void set_capacity(uint32_t bytes) { memory_.set_capacity(bytes); }
  void refuse_after(uint32_t n, bool persistent);
  uint32_t bytes_in_use() const { return memory_.used_bytes(); }
  size_t blocks_in_use() const { return memory_.blocks(); }
  uint32_t unknown_frees() const { return unknown_frees_; }

  // Calendar clock: starts at second 1000 and stands still unless advanced, or given a step
  // that passes after every read (the first read sees the start).
  void advance_seconds(uint32_t seconds) { time_.advance_us(seconds * kUsPerSecond); }
  void set_seconds_step_per_read(uint32_t step) { seconds_step_ = step; }

  // Console: keys typed, bytes shown, raw-mode nesting.
  void type_keys(const std::string& keys);
  // Input ends after the keys typed so far (as a pipe's end does).
  void end_input() { input_ended_ = true; }
  const std::string& console_output() const { return console_out_; }
  int raw_depth() const { return raw_depth_; }

 private:
  void log(Event event);
  void note_spin(const Event& event);
  bool countdown_admits();

  std::vector<Event> events_;
  std::map<uint16_t, std::deque<uint8_t>> scripts_;
  std::map<uint16_t, uint8_t> defaults_;
  std::function<void(const Event&)> access_hook_;
  std::function<void()> idle_hook_;
  bool masked_ = false;
  uint32_t idle_count_ = 0;
  uint32_t idle_run_ = 0;
  uint16_t spin_port_ = 0;
  uint32_t spin_run_ = 0;
  InterruptHandler vectors_[256];
  std::map<uint16_t, uint8_t> bios_bytes_;
  uint16_t timer_count_ = 0;
  InterruptHandler timer_callback_ = nullptr;
  pc::DosMemory memory_{kDefaultCapacity};
  uint32_t unknown_frees_ = 0;
  bool countdown_armed_ = false;
  bool countdown_persistent_ = false;
  uint32_t countdown_ = 0;
  static constexpr uint64_t kUsPerSecond = 1'000'000;
  pc::FakeTime time_{1000};
  uint32_t seconds_step_ = 0;
  std::deque<uint8_t> keys_;
  std::string console_out_;
  int raw_depth_ = 0;
  bool input_ended_ = false;
};

}  // namespace record
