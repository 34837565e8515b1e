// The emulated PC: the CPU (interrupt flag and delivery), the port bus of both families, the
// vector table with its BIOS defaults, the timer tick and the timer BIOS, DOS memory, the
// clock and the console, with the serial controllers wired to the line.
//
// Every platform call is one frame: enter() brings machine time and the line's hand-over up
// to date, the call does its work, leave() recomputes the interrupt lines and delivers.
#include "platform/pc/pc.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/pc/parker.h"
#include "platform/pc/pic8259.h"
#include "platform/pc/pit8253.h"
#include "platform/pc/rx_queue.h"
#include "platform/pc/uart8250.h"
#include "platform/pc/usart8251.h"

namespace pc {
namespace {

// PC-9801 ports.
constexpr uint16_t kPc98PicCommand = 0x00;  // 8259: ICW1, OCW2, OCW3; IRR/ISR read
constexpr uint16_t kPc98PicMask = 0x02;     // 8259: ICW2..4, mask
constexpr uint16_t kUsartData = 0x30;       // 8251 data
constexpr uint16_t kUsartControl = 0x32;    // 8251 mode/command write, status read
constexpr uint16_t kSysPortB = 0x33;        // 8255 port B (input): modem inputs
constexpr uint16_t kSysPortC = 0x35;        // 8255 port C: serial interrupt enables
constexpr uint16_t kSysPortControl = 0x37;  // 8255 control: port C bit set/reset
constexpr uint16_t kPitCounter0 = 0x71;     // 8253 counter 0: the timer BIOS's interval
constexpr uint16_t kPitCounter1 = 0x73;     // 8253 counter 1: the beeper
constexpr uint16_t kPitCounter2 = 0x75;     // 8253 counter 2: the USART's baud clock
constexpr uint16_t kPitControl = 0x77;      // 8253 control word

constexpr uint8_t PORTB_CD = 0x20;        // carrier detect, 0 = on
constexpr uint8_t PORTB_CS = 0x40;        // clear to send, 0 = on
constexpr uint8_t PORTB_CI = 0x80;        // ring indicator, 0 = on
constexpr uint8_t PORTC_RXRE = 0x01;      // serial receive interrupt enable
constexpr uint8_t PPI_MODE_SET = 0x80;    // control byte is a mode set (else a bit set/reset)
constexpr uint8_t PIT_COUNTER0_MODE0 = 0x30;  // counter 0, LSB then MSB, interrupt on count

// IBM-type ports.
constexpr uint16_t kIbmPicCommand = 0x20;  // 8259: ICW1, OCW2, OCW3; IRR/ISR read
constexpr uint16_t kIbmPicMask = 0x21;     // 8259: ICW2..4, mask
constexpr uint16_t kCom1Base = 0x3F8;      // first 8250, IRQ 4
constexpr uint16_t kCom2Base = 0x2F8;      // second 8250, IRQ 3
constexpr uint16_t kUartPorts = 8;

constexpr int kIrqTimer = 0;
constexpr int kIrqPc98Serial = 4;
constexpr int kIrqCom1 = 4;
constexpr int kIrqCom2 = 3;
constexpr uint8_t kVectorIrqBase = 0x08;  // both families: IRQ n on vector 0x08 + n
constexpr uint8_t kVectorUserTick = 0x1C;

// BIOS work byte 0000:0501 tells which clock drives the 8253 of a PC-9801.
constexpr uint16_t kBiosClockByte = 0x0501;
constexpr uint32_t kPitClock8MhzLine = 1996800;  // (b & 0x70) != 0x10 and bit 7 set
constexpr uint32_t kPitClock5MhzLine = 2457600;  // every other machine

constexpr uint64_t kTickPeriodUs = 54925;  // the IBM BIOS tick, 18.2 per second
// Ticks owed for longer than this (a suspended process) are dropped, as an 8259 that holds
// one request would drop them.
constexpr uint64_t kTickBacklogUs = 60u * 1000u * 1000u;
// How many owed timer requests one platform call raises, so a step-per-read fake clock can
// never keep the delivery loop busy for ever.
constexpr int kTimerRaisesPerCall = 256;
constexpr uint64_t kBiosTimerUnitUs = 10000;  // timer BIOS count unit, 10 ms

constexpr uint32_t kLargestBlock = 65510;  // DOS refuses larger requests
constexpr uint8_t kFreshBlockFill = 0xA5;  // DOS blocks are not cleared
constexpr uint8_t kFreedBlockFill = 0xDD;  // what a stale pointer into a moved block reads

// Plain polling: this many reads in a row that return what they returned before, with no
// interrupt, byte or write between, and the CPU thread parks for at most kParkBoundUs.
constexpr int kQuietCallsBeforePark = 32;
// ...and only once nothing has happened for this long: a program working through bytes already
// in its ring reads the same status and clock again and again too, without waiting for anything.
constexpr uint64_t kQuietUsBeforePark = 3000;
constexpr uint64_t kParkBoundUs = 2000;
constexpr uint64_t kShortestParkUs = 100;

enum class Wire : uint8_t { kNone, kUsart, kCom1, kCom2 };

constexpr uint8_t kInCts = 0x01;
constexpr uint8_t kInDsr = 0x02;
constexpr uint8_t kInCd = 0x04;
constexpr uint8_t kInRi = 0x08;

uint8_t pack(line::ModemInputs in) {
  return static_cast<uint8_t>((in.cts ? kInCts : 0) | (in.dsr ? kInDsr : 0) |
                               (in.cd ? kInCd : 0) | (in.ri ? kInRi : 0));
}

line::ModemInputs unpack(uint8_t bits) {
  return line::ModemInputs{.cts = (bits & kInCts) != 0,
                           .dsr = (bits & kInDsr) != 0,
                           .cd = (bits & kInCd) != 0,
                           .ri = (bits & kInRi) != 0};
}

[[noreturn]] void machine_failure(const std::string& what) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

// A serial port with no cable: nothing arrives, nothing is driven.
class OpenWire final : public line::Line {
 public:
  void attach(line::LineSink*) override {}
  void send(uint8_t) override {}
  void set_format(const line::Format&) override {}
  void set_modem_outputs(line::ModemOutputs) override {}
  void set_break(bool) override {}
  line::ModemInputs modem_inputs() const override { return {}; }
  std::string name() const override { return "none"; }
};

// The BIOS side of the default vectors: what the machine does when a vector still holds its
// default handler.
class BiosEntry {
 public:
  virtual void bios_entry(uint8_t vector) = 0;

 protected:
  ~BiosEntry() = default;
};

// The machine whose CPU is this thread, while it runs an interrupt handler.
thread_local BiosEntry* running_machine = nullptr;

// Each vector has a handler of its own, so a saved vector never equals a driver routine;
// 0x1C, the user tick, is a plain return.
template <std::size_t N>
void default_vector() {
  if constexpr (N != kVectorUserTick) {
    if (running_machine) running_machine->bios_entry(static_cast<uint8_t>(N));
  }
}

template <std::size_t... N>
constexpr std::array<InterruptHandler, 256> make_default_vectors(std::index_sequence<N...>) {
  return {&default_vector<N>...};
}

constexpr std::array<InterruptHandler, 256> kDefaultVectors =
    make_default_vectors(std::make_index_sequence<256>{});

}  // namespace

struct Pc::Impl final : line::LineSink, BiosEntry {
  explicit Impl(Config config);
  ~Impl() { line_->attach(nullptr); }

  // The line's thread.
  void receive(uint8_t byte, uint8_t errors) override {
    queue_.push(byte, errors);
    parker_.unpark();
  }
  void modem_inputs_changed(line::ModemInputs inputs) override {
    modem_bits_.store(pack(inputs), std::memory_order_release);
    parker_.unpark();
  }

  // The CPU thread.
  void enter();
  void leave();
  void deliver();
  void run_handler(Pic8259* pic, int irq);
  void bios_entry(uint8_t vector) override;
  void raise_due_timers();
  void take_line_input();
  bool line_input_waiting() const;
  void update_irq_lines();
  void note_poll(bool unchanged);
  // Something happened (an interrupt, a byte, a write, a changed read): polling starts afresh.
  void note_activity() {
    quiet_ = 0;
    activity_us_ = now_;
  }

  uint8_t in(uint16_t port);
  void out(uint16_t port, uint8_t value);
  void uart_out(int index, uint8_t offset, uint8_t value);
  line::ModemInputs inputs_for(Wire wire) const;
  void wire_to(Wire wire);
  void sync_line(bool force);
  uint32_t pit_clock_hz() const;
  void disarm_bios_timer() { bios_armed_ = false; }

  void* alloc(uint32_t size);
  void* resize(void* block, uint32_t size);
  void release(void* block);
  uint32_t free_bytes() const { return used_ >= capacity_ ? 0 : capacity_ - used_; }

  std::unique_ptr<line::Line> line_;
  HostTime host_time_;
  TimeSource* time_;
  bool may_park_;
  std::unique_ptr<Console> owned_console_;
  Console* console_;

  // CPU.
  uint64_t now_ = 0;
  bool interrupt_flag_ = true;
  bool in_handler_ = false;
  Pic8259* active_pic_ = nullptr;
  int active_irq_ = -1;
  int active_vector_ = -1;
  std::array<InterruptHandler, 256> vectors_ = kDefaultVectors;

  // Devices.
  Pic8259 pc98_pic_{kVectorIrqBase, kPc98PicMaskAtBoot};
  Pic8259 ibm_pic_{kVectorIrqBase, kIbmPicMaskAtBoot};
  Usart8251 usart_;
  Pit8253 pit_;
  uint8_t port_c_ = kSysPortCAtBoot;
  Uart8250 com_[2];

  // Wiring to the line.
  Wire wired_ = Wire::kNone;
  std::optional<line::Format> pushed_format_;
  line::ModemOutputs pushed_outputs_;
  bool pushed_break_ = false;
  RxQueue queue_;
  std::atomic<uint8_t> modem_bits_{0};
  uint8_t seen_modem_bits_ = 0;

  // Time.
  uint64_t next_tick_us_ = 0;
  bool bios_armed_ = false;
  bool bios_raised_ = false;
  uint64_t bios_deadline_us_ = 0;
  InterruptHandler bios_callback_ = nullptr;

  // Idle.
  Parker parker_;
  int quiet_ = 0;
  uint64_t activity_us_ = 0;
  std::vector<uint16_t> last_read_ = std::vector<uint16_t>(65536, 0);  // 0x100 | value
  uint32_t last_seconds_ = 0;

  // BIOS work area (segment 0000) and DOS memory.
  std::vector<uint8_t> work_area_ = std::vector<uint8_t>(65536, 0);
  struct Block {
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t size;
  };
  std::unordered_map<void*, Block> blocks_;
  uint32_t capacity_;
  uint32_t used_ = 0;
};

Pc::Impl::Impl(Config config)
    : line_(config.line ? std::move(config.line) : std::make_unique<OpenWire>()),
      time_(config.time ? config.time : &host_time_),
      may_park_(config.time == nullptr),
      owned_console_(config.console ? nullptr : make_host_console()),
      console_(config.console ? config.console : owned_console_.get()),
      capacity_(config.memory_capacity) {
  work_area_[kBiosClockByte] = config.bios_0501;
  now_ = time_->now_us();
  next_tick_us_ = now_ + kTickPeriodUs;
  line_->attach(this);
  modem_bits_.store(pack(line_->modem_inputs()), std::memory_order_release);
  seen_modem_bits_ = modem_bits_.load(std::memory_order_acquire);
}

// --- CPU -------------------------------------------------------------------------------

void Pc::Impl::enter() {
  now_ = time_->now_us();
  raise_due_timers();
  take_line_input();
  update_irq_lines();
}

void Pc::Impl::leave() {
  update_irq_lines();
  deliver();
}

// One interrupt after another while the flag is set; a handler's own platform calls never
// deliver (an unmask inside it takes effect at its return, as STI before IRET does).
void Pc::Impl::deliver() {
  if (!interrupt_flag_ || in_handler_) return;
  for (int pass = 0;; ++pass) {
    if (pass < kTimerRaisesPerCall) raise_due_timers();
    take_line_input();
    update_irq_lines();
    Pic8259* pic = pc98_pic_.pending() ? &pc98_pic_ : ibm_pic_.pending() ? &ibm_pic_ : nullptr;
    if (!pic) return;
    run_handler(pic, pic->acknowledge());
  }
}

void Pc::Impl::run_handler(Pic8259* pic, int irq) {
  const uint8_t vector = pic->vector_of(irq);
  const InterruptHandler handler = vectors_[vector];
  if (!handler) {
    char what[64];
    std::snprintf(what, sizeof what, "interrupt vector 0x%02X is null", vector);
    machine_failure(what);
  }
  active_pic_ = pic;
  active_irq_ = irq;
  active_vector_ = vector;
  in_handler_ = true;
  interrupt_flag_ = false;
  // The tick comes whether or not the program has work; only other interrupts bring it some.
  if (irq == kIrqTimer) {
    quiet_ = 0;
  } else {
    note_activity();
  }
  BiosEntry* outer = running_machine;
  running_machine = this;
  handler();
  running_machine = outer;
  in_handler_ = false;
  interrupt_flag_ = true;
  active_pic_ = nullptr;
  active_irq_ = -1;
  active_vector_ = -1;
}

// A default vector reached by the interrupt being delivered: the IBM BIOS tick calls the user
// tick and the PC-9801 timer BIOS calls its callback; every hardware interrupt is then
// acknowledged. Reached any other way, a default vector just returns.
void Pc::Impl::bios_entry(uint8_t vector) {
  if (!active_pic_ || vector != active_vector_) return;
  Pic8259* pic = active_pic_;
  if (active_irq_ == kIrqTimer && pic == &ibm_pic_) {
    vectors_[kVectorUserTick]();
  } else if (active_irq_ == kIrqTimer && bios_armed_ && bios_raised_) {
    bios_armed_ = false;
    const InterruptHandler callback = std::exchange(bios_callback_, nullptr);
    if (callback) callback();
  }
  pic->end_of_interrupt();
}

void Pc::Impl::raise_due_timers() {
  if (now_ >= next_tick_us_) {
    if (now_ - next_tick_us_ > kTickBacklogUs) next_tick_us_ = now_;
    if (!(ibm_pic_.irr() & (1u << kIrqTimer))) {
      ibm_pic_.pulse(kIrqTimer);
      next_tick_us_ += kTickPeriodUs;
    }
  }
  if (bios_armed_ && !bios_raised_ && now_ >= bios_deadline_us_) {
    pc98_pic_.pulse(kIrqTimer);
    bios_raised_ = true;
  }
}

// Modem inputs as they stand, and the next received byte into an empty receive register. A
// port with no controller programmed, or an 8251 with its receiver off, loses what arrives.
void Pc::Impl::take_line_input() {
  const uint8_t bits = modem_bits_.load(std::memory_order_acquire);
  if (bits != seen_modem_bits_) {
    seen_modem_bits_ = bits;
    if (wired_ == Wire::kCom1 || wired_ == Wire::kCom2) {
      com_[wired_ == Wire::kCom2].set_modem_inputs(unpack(bits));
    }
    note_activity();
  }
  RxQueue::Entry entry{};
  switch (wired_) {
    case Wire::kNone:
      while (queue_.pop(&entry)) {
      }
      break;
    case Wire::kUsart:
      if (!usart_.receiver_enabled()) {
        while (queue_.pop(&entry)) {
        }
      } else if (!usart_.rx_ready() && queue_.pop(&entry)) {
        usart_.receive(entry.byte, entry.errors);
        note_activity();
      }
      break;
    case Wire::kCom1:
    case Wire::kCom2: {
      Uart8250& uart = com_[wired_ == Wire::kCom2];
      if (uart.can_receive() && queue_.pop(&entry)) {
        uart.receive(entry.byte, entry.errors);
        note_activity();
      }
      break;
    }
  }
}

// Would take_line_input() move something now?
bool Pc::Impl::line_input_waiting() const {
  if (modem_bits_.load(std::memory_order_acquire) != seen_modem_bits_) return true;
  if (queue_.empty()) return false;
  switch (wired_) {
    case Wire::kUsart:
      return !usart_.receiver_enabled() || !usart_.rx_ready();
    case Wire::kCom1:
    case Wire::kCom2:
      return com_[wired_ == Wire::kCom2].can_receive();
    case Wire::kNone:
      break;
  }
  return true;
}

// The interrupt outputs of the serial controllers as they reach the 8259s: the 8251's RxRDY
// gated by system port C, each 8250's output gated by its OUT2.
void Pc::Impl::update_irq_lines() {
  pc98_pic_.set_line(kIrqPc98Serial, usart_.rx_ready() && (port_c_ & PORTC_RXRE));
  ibm_pic_.set_line(kIrqCom1, com_[0].irq());
  ibm_pic_.set_line(kIrqCom2, com_[1].irq());
}

// A read that returned what it returned last time counts towards plain polling; once the
// program has plainly polled for a while, the CPU thread parks until the line hands over
// something or the bound (or the next timer request) comes. Host time only: a test's clock
// does not move while the thread sleeps.
void Pc::Impl::note_poll(bool unchanged) {
  if (!unchanged) {
    note_activity();
    return;
  }
  if (!may_park_ || ++quiet_ < kQuietCallsBeforePark) return;
  if (now_ - activity_us_ < kQuietUsBeforePark) return;
  if (next_tick_us_ <= now_) return;
  uint64_t bound = std::min(kParkBoundUs, next_tick_us_ - now_);
  if (bios_armed_ && !bios_raised_) {
    if (bios_deadline_us_ <= now_) return;
    bound = std::min(bound, bios_deadline_us_ - now_);
  }
  if (bound < kShortestParkUs) return;
  const uint32_t ticket = parker_.ticket();
  if (line_input_waiting()) return;
  parker_.park(ticket, bound);
  now_ = time_->now_us();
}

// --- Port bus --------------------------------------------------------------------------

uint8_t Pc::Impl::in(uint16_t port) {
  switch (port) {
    case kPc98PicCommand:
      return pc98_pic_.read(false);
    case kPc98PicMask:
      return pc98_pic_.read(true);
    case kUsartData:
      return usart_.read_data();
    case kUsartControl:
      return usart_.read_status(inputs_for(Wire::kUsart).dsr);
    case kSysPortB: {
      const line::ModemInputs inputs = inputs_for(Wire::kUsart);
      return static_cast<uint8_t>((inputs.cd ? 0 : PORTB_CD) | (inputs.cts ? 0 : PORTB_CS) |
                                  (inputs.ri ? 0 : PORTB_CI));
    }
    case kSysPortC:
      return port_c_;
    case kPitCounter0:
    case kPitCounter1:
    case kPitCounter2:
      return 0x00;  // counting itself is not modelled
    case kIbmPicCommand:
      return ibm_pic_.read(false);
    case kIbmPicMask:
      return ibm_pic_.read(true);
    default:
      break;
  }
  if (port >= kCom1Base && port < kCom1Base + kUartPorts) {
    return com_[0].read(static_cast<uint8_t>(port - kCom1Base));
  }
  if (port >= kCom2Base && port < kCom2Base + kUartPorts) {
    return com_[1].read(static_cast<uint8_t>(port - kCom2Base));
  }
  return 0xFF;
}

void Pc::Impl::out(uint16_t port, uint8_t value) {
  switch (port) {
    case kPc98PicCommand:
      pc98_pic_.write(false, value);
      return;
    case kPc98PicMask:
      pc98_pic_.write(true, value);
      return;
    case kUsartData: {
      uint8_t wire_byte = 0;
      if (usart_.write_data(value, &wire_byte) && wired_ == Wire::kUsart) line_->send(wire_byte);
      return;
    }
    case kUsartControl: {
      const uint8_t change = usart_.write_control(value);
      if (change & Usart8251::kAsyncModeSet) {
        wire_to(Wire::kUsart);
      } else if ((change & Usart8251::kCommandSet) && wired_ == Wire::kUsart) {
        sync_line(false);
      }
      return;
    }
    case kSysPortC:
      port_c_ = value;
      return;
    case kSysPortControl:
      if (!(value & PPI_MODE_SET)) {
        const uint8_t bit = static_cast<uint8_t>(1u << ((value >> 1) & 7));
        port_c_ = (value & 1) ? (port_c_ | bit) : (port_c_ & static_cast<uint8_t>(~bit));
      }
      return;
    case kPitControl:
      if (pit_.write_control(value) == 0) disarm_bios_timer();
      return;
    case kPitCounter0:
      pit_.write_count(0, value);
      disarm_bios_timer();
      return;
    case kPitCounter1:
      pit_.write_count(1, value);
      return;
    case kPitCounter2:
      if (pit_.write_count(2, value) && wired_ == Wire::kUsart) sync_line(false);
      return;
    case kIbmPicCommand:
      ibm_pic_.write(false, value);
      return;
    case kIbmPicMask:
      ibm_pic_.write(true, value);
      return;
    default:
      break;
  }
  if (port >= kCom1Base && port < kCom1Base + kUartPorts) {
    uart_out(0, static_cast<uint8_t>(port - kCom1Base), value);
  } else if (port >= kCom2Base && port < kCom2Base + kUartPorts) {
    uart_out(1, static_cast<uint8_t>(port - kCom2Base), value);
  }
}

void Pc::Impl::uart_out(int index, uint8_t offset, uint8_t value) {
  const Wire wire = index ? Wire::kCom2 : Wire::kCom1;
  uint8_t wire_byte = 0;
  bool sent = false;
  const uint8_t change = com_[index].write(offset, value, &wire_byte, &sent);
  if (sent && wired_ == wire) line_->send(wire_byte);
  if (change & Uart8250::kLineSetup) {
    wire_to(wire);
  } else if ((change & Uart8250::kModemControl) && wired_ == wire) {
    sync_line(false);
  }
}

// A controller that is not plugged into the line sees every modem input off.
line::ModemInputs Pc::Impl::inputs_for(Wire wire) const {
  return wired_ == wire ? unpack(seen_modem_bits_) : line::ModemInputs{};
}

void Pc::Impl::wire_to(Wire wire) {
  if (wire == wired_) {
    sync_line(false);
    return;
  }
  if (wired_ == Wire::kCom1 || wired_ == Wire::kCom2) {
    com_[wired_ == Wire::kCom2].set_modem_inputs({});
  }
  wired_ = wire;
  if (wire == Wire::kCom1 || wire == Wire::kCom2) {
    com_[wire == Wire::kCom2].set_modem_inputs(unpack(seen_modem_bits_));
  }
  sync_line(true);
}

// Hands the line what the wired controller drives: frame, modem outputs, break. Only
// changes go out, except when a controller has just been plugged in.
void Pc::Impl::sync_line(bool force) {
  std::optional<line::Format> format;
  line::ModemOutputs outputs;
  bool break_on = false;
  switch (wired_) {
    case Wire::kNone:
      return;
    case Wire::kUsart:
      if (usart_.async_mode()) format = usart_.frame(pit_clock_hz(), pit_.divisor(2));
      outputs = usart_.outputs();
      break_on = usart_.break_on();
      break;
    case Wire::kCom1:
    case Wire::kCom2: {
      const Uart8250& uart = com_[wired_ == Wire::kCom2];
      format = uart.format();
      outputs = uart.outputs();
      break_on = uart.break_on();
      break;
    }
  }
  if (format && (force || format != pushed_format_)) {
    line_->set_format(*format);
    pushed_format_ = format;
  }
  if (force || outputs != pushed_outputs_) {
    line_->set_modem_outputs(outputs);
    pushed_outputs_ = outputs;
  }
  if (force || break_on != pushed_break_) {
    line_->set_break(break_on);
    pushed_break_ = break_on;
  }
}

uint32_t Pc::Impl::pit_clock_hz() const {
  const uint8_t b = work_area_[kBiosClockByte];
  return ((b & 0x70) != 0x10 && (b & 0x80)) ? kPitClock8MhzLine : kPitClock5MhzLine;
}

// --- DOS memory ------------------------------------------------------------------------

void* Pc::Impl::alloc(uint32_t size) {
  if (size > kLargestBlock || size > free_bytes()) return nullptr;
  Block block{std::make_unique<uint8_t[]>(std::max<uint32_t>(size, 1)), size};
  std::memset(block.bytes.get(), kFreshBlockFill, size);
  void* address = block.bytes.get();
  blocks_.emplace(address, std::move(block));
  used_ += size;
  return address;
}

// Always moves a block it grants, so a caller that keeps the old address is caught.
void* Pc::Impl::resize(void* address, uint32_t size) {
  const auto found = blocks_.find(address);
  if (found == blocks_.end()) machine_failure("dos_resize of a block that is not allocated");
  const uint32_t old_size = found->second.size;
  if (size > kLargestBlock || (size > old_size && size - old_size > free_bytes())) return nullptr;
  Block moved{std::make_unique<uint8_t[]>(std::max<uint32_t>(size, 1)), size};
  std::memset(moved.bytes.get(), kFreshBlockFill, size);
  std::memcpy(moved.bytes.get(), found->second.bytes.get(), std::min(size, old_size));
  std::memset(found->second.bytes.get(), kFreedBlockFill, old_size);
  blocks_.erase(found);
  void* moved_address = moved.bytes.get();
  blocks_.emplace(moved_address, std::move(moved));
  used_ = used_ - old_size + size;
  return moved_address;
}

void Pc::Impl::release(void* address) {
  if (!address) return;
  const auto found = blocks_.find(address);
  if (found == blocks_.end()) machine_failure("dos_free of a block that is not allocated");
  used_ -= found->second.size;
  blocks_.erase(found);
}

// --- The platform calls ----------------------------------------------------------------

Pc::Pc(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}
Pc::~Pc() = default;

uint8_t Pc::port_in(uint16_t port) {
  Impl& m = *impl_;
  m.enter();
  const uint8_t value = m.in(port);
  uint16_t& last = m.last_read_[port];
  const uint16_t seen = static_cast<uint16_t>(0x100 | value);
  const bool unchanged = last == seen;
  last = seen;
  m.note_poll(unchanged);
  m.leave();
  return value;
}

void Pc::port_out(uint16_t port, uint8_t value) {
  Impl& m = *impl_;
  m.enter();
  m.out(port, value);
  m.note_activity();
  m.leave();
}

void Pc::mask_interrupts() {
  impl_->enter();
  impl_->interrupt_flag_ = false;
  impl_->leave();
}

void Pc::unmask_interrupts() {
  impl_->enter();
  impl_->interrupt_flag_ = true;
  impl_->leave();
}

void Pc::idle() {
  impl_->enter();
  impl_->note_poll(true);
  impl_->leave();
}

InterruptHandler Pc::vector_get(uint8_t number) {
  impl_->enter();
  const InterruptHandler handler = impl_->vectors_[number];
  impl_->leave();
  return handler;
}

void Pc::vector_set(uint8_t number, InterruptHandler handler) {
  impl_->enter();
  impl_->vectors_[number] = handler;
  impl_->leave();
}

uint8_t Pc::bios_work_byte(uint16_t offset) {
  impl_->enter();
  const uint8_t value = impl_->work_area_[offset];
  impl_->leave();
  return value;
}

// The BIOS programs counter 0 for the interval, drops a stale timer request and unmasks the
// timer interrupt; a count of 0 runs out at once.
void Pc::bios_timer_interval(uint16_t count, InterruptHandler callback) {
  Impl& m = *impl_;
  m.enter();
  m.pit_.write_control(PIT_COUNTER0_MODE0);
  m.bios_armed_ = true;
  m.bios_raised_ = false;
  m.bios_deadline_us_ = m.now_ + uint64_t{count} * kBiosTimerUnitUs;
  m.bios_callback_ = callback;
  m.pc98_pic_.cancel_request(kIrqTimer);
  m.pc98_pic_.write(true, static_cast<uint8_t>(m.pc98_pic_.imr() & ~(1u << kIrqTimer)));
  m.leave();
}

void* Pc::mem_alloc(uint32_t size) {
  impl_->enter();
  void* block = impl_->alloc(size);
  impl_->leave();
  return block;
}

void* Pc::mem_resize(void* block, uint32_t size) {
  impl_->enter();
  void* moved = impl_->resize(block, size);
  impl_->leave();
  return moved;
}

void Pc::mem_free(void* block) {
  impl_->enter();
  impl_->release(block);
  impl_->leave();
}

uint32_t Pc::clock_seconds() {
  Impl& m = *impl_;
  m.enter();
  const uint32_t seconds = m.time_->calendar_seconds();
  m.note_poll(seconds == m.last_seconds_);
  m.last_seconds_ = seconds;
  m.leave();
  return seconds;
}

bool Pc::console_key_ready() {
  Impl& m = *impl_;
  m.enter();
  const bool ready = m.console_->key_ready();
  m.note_poll(!ready);
  m.leave();
  return ready;
}

uint8_t Pc::console_read_key() {
  impl_->enter();
  const uint8_t key = impl_->console_->read_key();
  impl_->leave();
  return key;
}

void Pc::console_put_byte(uint8_t byte) {
  impl_->enter();
  impl_->console_->put_byte(byte);
  impl_->leave();
}

void Pc::console_raw_begin() {
  impl_->enter();
  impl_->console_->raw_begin();
  impl_->leave();
}

void Pc::console_raw_end() {
  impl_->enter();
  impl_->console_->raw_end();
  impl_->leave();
}

bool Pc::console_input_ended() {
  impl_->enter();
  const bool ended = impl_->console_->input_ended();
  impl_->leave();
  return ended;
}

bool Pc::interrupts_enabled() const { return impl_->interrupt_flag_; }

void Pc::set_bios_work_byte(uint16_t offset, uint8_t value) { impl_->work_area_[offset] = value; }

void Pc::set_memory_capacity(uint32_t bytes) { impl_->capacity_ = bytes; }

uint32_t Pc::memory_free() const { return impl_->free_bytes(); }

line::Line& Pc::line() { return *impl_->line_; }

}  // namespace pc
