// The recording machine: a platform::Machine for tests that logs what the library does to the
// hardware and answers from scripts. Sections: default vectors, log and spin guard, ports and
// interrupt flag, vectors and BIOS, memory, clock and console.
#include "platform/testing/recording_machine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <algorithm>
#include <array>
#include <utility>

namespace record {
namespace {

// Distinct default handlers, one per vector: each notes its own number, so no two bodies are
// alike and none can be folded into another.
volatile int last_default_called = -1;

template <int N>
void default_vector_handler() {
  last_default_called = N;
}

// Expands 0 to N-1 into handler addresses, so the index in the table is the vector number.
template <int... N>
constexpr auto make_default_table(std::integer_sequence<int, N...>) {
  return std::array<InterruptHandler, sizeof...(N)>{&default_vector_handler<N>...};
}

const auto kDefaultHandlers = make_default_table(std::make_integer_sequence<int, 256>{});

const char* op_name(Op op) {
  switch (op) {
    case Op::kIn: return "in";
    case Op::kOut: return "out";
    case Op::kMask: return "mask";
    case Op::kUnmask: return "unmask";
    case Op::kVectorGet: return "vector_get";
    case Op::kVectorSet: return "vector_set";
    case Op::kTimer: return "timer";
    case Op::kAlloc: return "alloc";
    case Op::kResize: return "resize";
    case Op::kFree: return "free";
  }
  return "?";
}

}  // namespace

std::string to_string(const Event& event) {
  std::ostringstream out;
  out << op_name(event.op);
  switch (event.op) {
    case Op::kIn:
    case Op::kOut:
      // setw holds only for the next item, so the value is padded but the port is not: In(0x3F8,
      // 5) prints as "in(0x3F8, 0x05)".
      out << std::hex << std::uppercase << "(0x" << event.arg << ", 0x" << std::setw(2)
          << std::setfill('0') << event.value << ")";
      break;
    case Op::kVectorGet:
    case Op::kVectorSet:
      out << std::hex << std::uppercase << "(0x" << event.arg << ")";
      break;
    case Op::kTimer:
      out << "(" << event.arg << ")";
      break;
    case Op::kAlloc:
    case Op::kResize:
      out << "(" << event.arg << (event.value ? ", granted)" : ", refused)");
      break;
    case Op::kFree:
      // A known block prints as plain "free"; only the unusual case gets a suffix.
      out << (event.value ? "" : "(unknown block)");
      break;
    case Op::kMask:
    case Op::kUnmask:
      break;
  }
  return out.str();
}

void PrintTo(const Event& event, std::ostream* os) { *os << to_string(event); }

RecordingMachine::RecordingMachine() {
  // vectors_ has no initializer of its own, so it must be filled here before raise() or
  // vector_get() can read it.
  for (int n = 0; n < 256; ++n) vectors_[n] = kDefaultHandlers[n];
}

RecordingMachine::~RecordingMachine() = default;

InterruptHandler RecordingMachine::default_handler(uint8_t number) {
  return kDefaultHandlers[number];
}

// ---- log and spin guard ----

void RecordingMachine::log(Event event) {
  // Every logged operation passes through the guard, so each one also ends a run of idles.
  note_spin(event);
  events_.push_back(event);
}

void RecordingMachine::note_spin(const Event& event) {
  // The reverse does not hold: idle() leaves spin_run_ alone, so a loop that alternates reads of
  // one port with idling still counts towards the port limit.
  idle_run_ = 0;
  if (event.op == Op::kIn && spin_run_ > 0 && event.arg == spin_port_) {
    // The first read of a run sets the count to 1, so exactly kSpinLimit reads in a row pass and
    // the next one aborts.
    if (++spin_run_ > kSpinLimit) {
      std::fprintf(stderr, "recording machine: port 0x%X read %u times in a row; hung wait\n",
                   static_cast<unsigned>(spin_port_), static_cast<unsigned>(kSpinLimit));
      std::abort();
    }
    return;
  }
  // A read of another port starts a new run at 1. Any other operation sets 0, which makes the port
  // stored below irrelevant until the next read.
  spin_run_ = event.op == Op::kIn ? 1 : 0;
  spin_port_ = static_cast<uint16_t>(event.arg);
}

// ---- ports and interrupt flag ----

uint8_t RecordingMachine::port_in(uint16_t port) {
  uint8_t value = 0xFF;
  auto script = scripts_.find(port);
  // A drained script stays in the map as an empty queue, so finding the port is not enough;
  // without the second test front() would be called on an empty deque.
  if (script != scripts_.end() && !script->second.empty()) {
    value = script->second.front();
    script->second.pop_front();
  } else if (auto d = defaults_.find(port); d != defaults_.end()) {
    value = d->second;
  }
  Event event = In(port, value);
  log(event);
  // The value is already chosen and logged, so a script added by the hook affects later reads
  // only. The hook gets the local event, not the log's element, because port accesses made inside
  // it can grow events_ and move its elements.
  if (access_hook_) access_hook_(event);
  return value;
}

void RecordingMachine::port_out(uint16_t port, uint8_t value) {
  Event event = Out(port, value);
  log(event);
  if (access_hook_) access_hook_(event);
}

void RecordingMachine::mask_interrupts() {
  // A flag and not a nesting count: a single unmask undoes any number of masks.
  masked_ = true;
  log(Mask());
}

void RecordingMachine::unmask_interrupts() {
  masked_ = false;
  log(Unmask());
}

void RecordingMachine::idle() {
  ++idle_count_;
  // Idling is not logged; only a logged event resets this run. Clock and console calls are not
  // logged, so a loop that idles and polls only those still reaches the limit.
  if (++idle_run_ > kSpinLimit) {
    std::fprintf(stderr, "recording machine: idled %u times in a row; hung wait\n",
                 static_cast<unsigned>(kSpinLimit));
    std::abort();
  }
  if (idle_hook_) idle_hook_();
}

void RecordingMachine::script_reads(uint16_t port, std::vector<uint8_t> values) {
  auto& script = scripts_[port];
  // Appends behind values not yet read, so successive calls for one port queue up in order.
  script.insert(script.end(), values.begin(), values.end());
}

void RecordingMachine::set_read_default(uint16_t port, uint8_t value) { defaults_[port] = value; }

std::vector<Event> RecordingMachine::port_events() const {
  std::vector<Event> out;
  for (const Event& e : events_) {
    if (e.op == Op::kIn || e.op == Op::kOut || e.op == Op::kMask || e.op == Op::kUnmask) {
      out.push_back(e);
    }
  }
  return out;
}

std::vector<uint8_t> RecordingMachine::writes_to(uint16_t port) const {
  std::vector<uint8_t> out;
  for (const Event& e : events_) {
    if (e.op == Op::kOut && e.arg == port) out.push_back(static_cast<uint8_t>(e.value));
  }
  return out;
}

std::vector<Event> RecordingMachine::memory_events() const {
  std::vector<Event> out;
  for (const Event& e : events_) {
    if (e.op == Op::kAlloc || e.op == Op::kResize || e.op == Op::kFree) out.push_back(e);
  }
  return out;
}

// ---- vectors and BIOS ----

InterruptHandler RecordingMachine::vector_get(uint8_t number) {
  log(VectorGet(number));
  return vectors_[number];
}

void RecordingMachine::vector_set(uint8_t number, InterruptHandler handler) {
  // The event carries the number only; which handler was installed is seen through vector().
  log(VectorSet(number));
  vectors_[number] = handler;
}

void RecordingMachine::raise(uint8_t number) {
  // Neither logged nor held back by masked_: the handler runs at once, and the test decides when
  // an interrupt may be taken.
  InterruptHandler handler = vectors_[number];
  if (handler != nullptr) handler();
}

uint8_t RecordingMachine::bios_work_byte(uint16_t offset) {
  auto b = bios_bytes_.find(offset);
  // An offset that was never set reads as 0, and the read leaves no event.
  return b == bios_bytes_.end() ? 0 : b->second;
}

void RecordingMachine::bios_timer_interval(uint16_t count, InterruptHandler callback) {
  log({Op::kTimer, count, 0});
  timer_count_ = count;
  timer_callback_ = callback;
}

void RecordingMachine::fire_timer() {
  // The callback is kept after the call, so firing again calls it again unless a new request
  // replaced it.
  if (timer_callback_ != nullptr) timer_callback_();
}

// ---- memory ----

void RecordingMachine::refuse_after(uint32_t n, bool persistent) {
  countdown_armed_ = true;
  countdown_persistent_ = persistent;
  countdown_ = n;
}

// The countdown's say on one request: false when it refuses this one.
bool RecordingMachine::countdown_admits() {
  if (!countdown_armed_) return true;
  // With refuse_after(2, false) the count goes 2, 1, 0 over two admitted requests; the third is
  // refused and disarms the countdown, and the fourth passes. When persistent, the count stays at
  // 0 and every later request is refused until refuse_after() is called again.
  if (countdown_ == 0) {
    if (!countdown_persistent_) countdown_armed_ = false;
    return false;
  }
  --countdown_;
  return true;
}

void* RecordingMachine::mem_alloc(uint32_t size) {
  // The countdown is asked first, so a request that it admits uses up one count even if the memory
  // then refuses it for lack of room.
  void* block = countdown_admits() ? memory_.alloc(size) : nullptr;
  log(Alloc(size, block != nullptr));
  return block;
}

void* RecordingMachine::mem_resize(void* block, uint32_t size) {
  void* moved = nullptr;
  // The order matters: a resize of an unknown block fails before the countdown is asked and so
  // uses up none of it.
  if (memory_.holds(block) && countdown_admits()) {
    pc::DosMemory::Result result;
    moved = memory_.resize(block, size, &result);
  }
  log(Resize(size, moved != nullptr));
  return moved;
}

void RecordingMachine::mem_free(void* block) {
  const bool known = memory_.release(block);
  // An unknown pointer is counted and logged with value 0 instead of aborting, so a test can check
  // for it afterwards.
  if (!known) ++unknown_frees_;
  log({Op::kFree, 0, known ? 1u : 0u});
}

// ---- clock and console ----

uint32_t RecordingMachine::clock_seconds() {
  uint32_t now = time_.calendar_seconds();
  // Advancing after the reading makes a step of 1 give 1000, then 1001. kUsPerSecond is 64 bits
  // wide, so the product does not wrap at 32 bits, as 5000 seconds (5,000,000,000 us) otherwise
  // would.
  if (seconds_step_ != 0) time_.advance_us(seconds_step_ * kUsPerSecond);
  return now;
}

void RecordingMachine::type_keys(const std::string& keys) {
  for (char c : keys) keys_.push_back(static_cast<uint8_t>(c));
}

bool RecordingMachine::console_key_ready() { return !keys_.empty(); }

uint8_t RecordingMachine::console_read_key() {
  // The 0 for an empty queue looks the same as a typed zero byte; console_key_ready() tells them
  // apart.
  if (keys_.empty()) return 0;
  uint8_t key = keys_.front();
  keys_.pop_front();
  return key;
}

void RecordingMachine::console_put_byte(uint8_t byte) {
  console_out_.push_back(static_cast<char>(byte));
}

void RecordingMachine::console_raw_begin() { ++raw_depth_; }

// Not clamped: an end without a begin leaves the depth negative, and balanced calls bring it back
// to 0.
void RecordingMachine::console_raw_end() { --raw_depth_; }

// Keys still queued hold the end back, so all typed input can be read before the end is reported.
bool RecordingMachine::console_input_ended() { return input_ended_ && keys_.empty(); }

}  // namespace record
