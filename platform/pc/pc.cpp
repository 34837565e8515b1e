// The emulated PC's facade: the parts put together, and the guard of every platform call.
// A CallGuard brings machine time (read only when a timer, the line's flush or a conditioned wire
// may be due, and left to a handler's return inside one), the timers and the line's hand-over
// up to date on entry, and on leaving recomputes the interrupt lines and delivers. The devices
// change only by a port access or input moved in, so the lines are recomputed only when one of
// those came first, and a request can only have come from one of those, a timer or a sleep, so
// only such a call delivers. On entry it is also where the CPU thread ends the program in order
// after SIGINT, SIGTERM or SIGHUP (exit_signals).
#include "platform/pc/pc.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/host/exit_signals.h"
#include "platform/pc/board_ibm.h"
#include "platform/pc/board_pc98.h"
#include "platform/pc/cpu.h"
#include "platform/pc/dos_memory.h"
#include "platform/pc/host_clock.h"
#include "platform/pc/idle.h"
#include "platform/pc/serial_wiring.h"
#include "platform/pc/timers.h"

namespace pc {
namespace {

constexpr uint16_t kBiosClockByte = 0x0501;
constexpr uint8_t kVectorTick = 0x08;      // IRQ 0 on both families
constexpr uint8_t kVectorUserTick = 0x1C;  // called by the IBM BIOS tick
// The longest sleep with no event ahead: a loop that polls for something that never comes
// still passes now and then.
constexpr uint64_t kLongestSleepUs = 1000000;
// The longest machine time the line may hold bytes the program sent while it keeps working
// (a program that polls has them put on the wire at once).
constexpr uint64_t kFlushBoundUs = 1000;
// What the program reads besides ports, as the wire's pace tells its loop by them (ports are
// themselves, below 0x10000).
constexpr uint32_t kSiteClock = 0x10000;
constexpr uint32_t kSiteKeys = 0x10001;
constexpr uint32_t kSiteIdle = 0x10002;
constexpr uint32_t kSiteInputEnded = 0x10003;

// The idle CPU looks for a wake in memory before it sleeps only when the line's next byte is
// due within the look: from the waits that input ended lately (inside a burst, an answer
// within microseconds), each weighing a quarter. At a line's pace it sleeps at once. The look
// is twice the wait expected, up to kLongestLookUs. A host descriptor the CPU thread reads
// itself is never looked for: the kernel wakes some thread for its bytes in any case, and the
// CPU's own ppoll is the cheapest (a look beside a watcher was as fast and cost a fifth more
// CPU on a transfer).
constexpr uint64_t kLongestLookUs = 100;
constexpr uint64_t kFirstInputWaitUs = 1000;

// Longest wait for a full screen between two looks at the line: a millisecond of a fast line
// is far less than the receive ring keeps free above its XOFF mark.
constexpr int kScreenWaitMs = 1;

[[noreturn]] void machine_failure(const char* what) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what);
  std::exit(1);
}

// The BIOS work area, 64 KiB read as zeros until written: the kernel's zero pages, so a run
// pays only for the few pages a program touches, not for clearing all sixteen.
class WorkArea {
 public:
  static constexpr std::size_t kSize = 65536;
  WorkArea() {
    void* pages = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) machine_failure("no memory for the BIOS work area");
    bytes_ = static_cast<uint8_t*>(pages);
  }
  ~WorkArea() { munmap(bytes_, kSize); }
  WorkArea(const WorkArea&) = delete;
  WorkArea& operator=(const WorkArea&) = delete;
  uint8_t& operator[](uint16_t offset) { return bytes_[offset]; }

 private:
  uint8_t* bytes_ = nullptr;
};

}  // namespace

struct Pc::Impl final : InterruptBus {
  explicit Impl(Config config);
  // The line goes first, then the host console's key watcher: nothing they feed (the inbox
  // and its wake signal) is destroyed while they may still deliver.
  ~Impl() {
    wiring.stop();
    owned_console.reset();
  }

  // InterruptBus.
  // The timers pulse their 8259 themselves; the serial lines can only have changed through
  // input moved in, as every platform call recomputes them on leaving.
  Pic8259* refresh(bool raise_timers) override {
    if (raise_timers) timers.raise_due(now);
    if (take_input()) update_irq_lines();
    return pending_pic();
  }
  Pic8259* pending_pic() {
    if (pc98.pic().pending()) return &pc98.pic();
    if (ibm.pic().pending()) return &ibm.pic();
    return nullptr;
  }
  void taking(const Pic8259&, int) override { idle.work(); }
  void bios_service(Pic8259& pic, int irq) override;

  void update_irq_lines() {
    pc98.update_irq_lines();
    ibm.update_irq_lines();
    lines_stale = false;
  }
  // The line's hand-over; whatever it moved counts for the interrupt lines.
  [[gnu::always_inline]] bool take_input() {
    const bool moved = wiring.take_input(now);
    if (moved) lines_stale = true;
    return moved;
  }
  void learn_input_wait(uint64_t waited_us) {
    input_wait_us = (3 * input_wait_us + waited_us) / 4;
  }
  // The plugged controller's interrupt passes its 8259.
  bool serial_unmasked() const {
    const Wire wire = wiring.wired();
    return wire == Wire::kUsart ? pc98.serial_unmasked() : ibm.serial_unmasked(wire);
  }
  // The program read something (a port, the clock, the keys) or idled: on its main line, its
  // loop may have come round, and the wire may give it the next byte.
  void program_read(uint32_t site) {
    if (!cpu.in_service()) wiring.program_read(site);
  }
  // Once, on standard error: the program's output is held by a CTS that was never on.
  void say_output_held() {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name,
                 line::line_error(line_name, "output held: CTS off since open (a line without "
                                             "handshake wires needs [local])")
                     .c_str());
  }
  // A plain poll: what the program sent goes on the wire, and the CPU sleeps until the next
  // event.
  void sleep_if(bool plain_poll) {
    if (plain_poll) sleep_on_poll();
  }
  void sleep_on_poll();
  uint64_t next_event_us();
  // Machine time read now, for what needs it exactly rather than only against the horizon.
  uint64_t exact_now() {
    if (!now_exact) {
      now = time->now_us();
      now_exact = true;
    }
    return now;
  }
  void flush_line(uint64_t rough_now_us) {
    wiring.line().flush();
    flush_due_us = rough_now_us + kFlushBoundUs;
  }

  // The guard of one platform call.
  class CallGuard {
   public:
    explicit CallGuard(Impl& machine) : m_(machine) {
      host::end_if_signalled();
      m_.now_exact = false;
      const bool main_line = !m_.cpu.in_service();
      // Inside a handler no timer interrupt can be taken and the line is flushed when it
      // waits: the clock is left for the handler's return, unless the wire runs in exact
      // machine time. No timer is due before next_due_us(): while the rough time tells it
      // is still ahead, machine time need not be read exactly.
      if (main_line || m_.wiring.conditioned()) {
        const uint64_t rough = m_.time->rough_now_us();
        const uint64_t due = m_.timers.next_due_us();
        if (m_.wiring.conditioned() || due <= rough || due - rough <= m_.rough_lag_us) {
          m_.exact_now();
          m_.timers.raise_due(m_.now);
          requests_may_change_ = true;
        }
        if (rough >= m_.flush_due_us) m_.flush_line(rough);
      }
      m_.wiring.begin_call(main_line);
      m_.wiring.poll_line_again();
      if (m_.take_input()) {
        m_.update_irq_lines();
        requests_may_change_ = true;
      }
    }
    // The call reads or writes a port: the devices' lines may change, and with them what the
    // 8259s request (the 8259s' own ports too), and the read may let the wiring move input.
    void port_access() {
      m_.lines_stale = true;
      accessed_ = true;
      // Asked only where the call may deliver on leaving.
      if (m_.cpu.interrupt_flag() && !m_.cpu.in_service()) {
        requests_before_access_ = m_.request_state();
      }
    }
    // Every earlier request was delivered when it came (or at the unmask or the handler's
    // return that let it through), so a call delivers only when something in it may have
    // raised one: a timer or input at its entry, machine time read anew (a sleep, a timer
    // armed), or a port access that changed what the 8259s hold or let input move. Input that
    // a read of the clock or the keys lets move comes at the next call.
    ~CallGuard() {
      if (m_.lines_stale) m_.update_irq_lines();
      if (!m_.cpu.in_service()) {
        if (!m_.cpu.interrupt_flag()) {
          m_.requests_held = true;  // masked on the program's main line: its unmask delivers
        } else if (requests_may_change_ || m_.deliver_due ||
                   (accessed_ && (m_.request_state() != requests_before_access_ ||
                                  m_.wiring.input_may_move()))) {
          m_.deliver_due = false;
          m_.cpu.deliver();
        }
      }
      end_conditioned();
    }
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;

   private:
    void end_conditioned() {
      if (m_.wiring.conditioned()) {
        m_.wiring.call_ended(m_.cpu.interrupt_flag() && !m_.cpu.in_service(),
                             m_.serial_unmasked());
      }
    }

    Impl& m_;
    bool requests_may_change_ = false;
    bool accessed_ = false;
    uint64_t requests_before_access_ = 0;
  };
  // What the 8259s hold and how they are set: a call that left it as it was raised nothing.
  uint64_t request_state() const {
    return uint64_t{pc98.pic().state()} << 32 | ibm.pic().state();
  }

  HostTime host_time;
  TimeSource* time;
  uint64_t rough_lag_us;  // the time source's, kept: asked at every platform call
  std::unique_ptr<Console> owned_console;
  Console* console;
  WorkArea work_area;  // at 0000
  Pc98Board pc98{work_area[kBiosClockByte]};
  IbmBoard ibm;
  Cpu cpu{*this};
  Timers timers{ibm.pic(), pc98.pic()};
  IdlePolicy idle;
  DosMemory memory;
  uint64_t now = 0;
  bool now_exact = true;  // `now` was read in this call, not kept from an earlier one
  uint64_t flush_due_us = 0;  // rough machine time
  uint64_t sleeps = 0;
  bool loss_to_program = false;  // the program takes a lost line itself
  std::string lost_message;
  bool lines_stale = true;  // a port was accessed or input moved since the lines were computed
  bool requests_held = false;  // a call ended with interrupts masked: the unmask delivers
  bool deliver_due = false;  // the call under way read machine time anew (slept, armed a timer)
  uint64_t input_wait_us = kFirstInputWaitUs;  // how long the idle CPU waits for input lately
  std::string line_name;
  SerialWiring wiring;  // last: its line may deliver as soon as it is attached
};

Pc::Impl::Impl(Config config)
    : time(config.time ? config.time : &host_time),
      rough_lag_us(time->rough_lag_us()),
      owned_console(config.console ? nullptr : make_host_console()),
      console(config.console ? config.console : owned_console.get()),
      memory(config.memory_capacity),
      wiring(std::move(config.line), config.conditions, config.faults, pc98.usart(), ibm.com(0),
             ibm.com(1)) {
  line_name = config.line_name.empty() ? wiring.line().name() : config.line_name;
  work_area[kBiosClockByte] = config.bios_0501;
  now = time->now_us();
  timers.start(now);
}

// The IBM BIOS tick calls the user tick and the PC-9801 timer BIOS calls its callback; every
// hardware interrupt is then acknowledged.
void Pc::Impl::bios_service(Pic8259& pic, int irq) {
  if (irq == Timers::kTimerIrq && &pic == &ibm.pic()) {
    cpu.vector(kVectorUserTick)();
  } else if (irq == Timers::kTimerIrq) {
    if (const InterruptHandler callback = timers.take_bios_callback()) callback();
  }
  pic.end_of_interrupt();
}

// The next event that can change what a polling program reads: a timer request it can see,
// the next calendar second when it reads the clock, the wire's next change under conditions.
uint64_t Pc::Impl::next_event_us() {
  const bool tick_observable =
      !cpu.holds_default(kVectorTick) || !cpu.holds_default(kVectorUserTick);
  uint64_t next = timers.next_event_us(tick_observable);
  if (idle.clock_polled()) next = std::min(next, now + time->us_to_next_second());
  return std::min(next, wiring.next_event_us());
}

void Pc::Impl::sleep_on_poll() {
  deliver_due = true;  // what the idle finds (a timer, input, a request) is delivered on leaving
  // A handler's waits (the link's line mode above all) spin up to their bound, each poll
  // cheap: what they sent goes out, and no clock is read for a sleep that is not taken.
  if (cpu.in_service()) {
    flush_line(now);
    return;
  }
  exact_now();  // the one exact reading of this idle decision
  // An interrupt that this call's input raised is taken when the call returns: no sleep
  // before it.
  if (cpu.interrupt_flag() && pending_pic() != nullptr) return;
  line::WakeSignal& signal = wiring.inbox().wake_signal();
  // A host line the CPU thread reads itself: the sleep is a ppoll on its descriptor, and the
  // machine's signal an eventfd beside it.
  const int machine_fd = wiring.line().wake_fd().fd >= 0 ? signal.descriptor() : -1;
  signal.set_sleeping(true, machine_fd >= 0);
  const bool look = time == &host_time && machine_fd < 0 && input_wait_us <= kLongestLookUs;
  const uint64_t look_until = look ? now + std::min(2 * input_wait_us, kLongestLookUs) : 0;
  WakeSources wake{&signal, signal.ticket(), wiring.line().wake_word(), {}, machine_fd, look_until};
  // From the ticket on, whatever arrives ends the sleep (room for bytes the flush left too);
  // what is there already ends it now.
  flush_line(now);
  wiring.poll_line_again();
  if (take_input() || wiring.input_waiting()) {
    signal.set_sleeping(false);
    learn_input_wait(0);
    idle.work();
    return;
  }
  // A lost line fails the machine once the program, with every byte of it taken, waits on
  // the hardware again: nothing can arrive any more.
  if (idle.ports_polled() && !loss_to_program) {
    if (const char* why = wiring.lost_and_drained()) {
      signal.set_sleeping(false);
      machine_failure(line::line_error(line_name, why).c_str());
    }
  }
  uint64_t deadline = next_event_us();
  if (deadline == kNever && time == &host_time) deadline = now + kLongestSleepUs;
  const uint64_t slept_at = now;
  if (deadline > now) {
    console->flush();
    if (idle.keys_polled()) console->wake_on_key(&signal);
    ++sleeps;
    if (machine_fd >= 0) wake.line_fd = wiring.line().wake_fd();  // as the flush left it
    time->sleep_until(deadline, wake);
  }
  signal.set_sleeping(false);
  now = time->now_us();
  wiring.poll_line_again();
  if (take_input()) learn_input_wait(now - slept_at);
}

// --- The platform calls ----------------------------------------------------------------

Pc::Pc(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}
Pc::~Pc() = default;

uint8_t Pc::port_in(uint16_t port) {
  Impl& m = *impl_;
  Impl::CallGuard call(m);
  call.port_access();
  std::optional<uint8_t> value = m.pc98.in(port, m.wiring);
  if (!value) value = m.ibm.in(port, m.wiring);
  const uint8_t read = value.value_or(0xFF);
  if (m.wiring.held_notice()) m.say_output_held();
  m.program_read(port);
  m.sleep_if(m.idle.port_read(port, read));
  return read;
}

void Pc::port_out(uint16_t port, uint8_t value) {
  Impl& m = *impl_;
  Impl::CallGuard call(m);
  call.port_access();
  if (!m.pc98.out(port, value, m.wiring, m.timers)) m.ibm.out(port, value, m.wiring);
  m.idle.work();
}

// Masking is the CPU's flag: nothing the devices drive changes, so only a conditioned wire,
// which counts the CPU's chances to take a byte in machine time, needs the whole call. The
// call still counts towards the unpaced wire's pace of the program.
void Pc::mask_interrupts() {
  Impl& m = *impl_;
  if (m.wiring.conditioned()) {
    Impl::CallGuard call(m);
    m.cpu.set_interrupt_flag(false);
    m.idle.masked();
    return;
  }
  m.wiring.begin_call(!m.cpu.in_service());
  m.cpu.set_interrupt_flag(false);
  m.idle.masked();
}

// Unmasking delivers what was held while masked, and what the line has brought meanwhile; a
// mask with no call between it and the unmask held nothing.
void Pc::unmask_interrupts() {
  Impl& m = *impl_;
  if (m.wiring.conditioned()) {
    Impl::CallGuard call(m);
    m.cpu.set_interrupt_flag(true);
    m.idle.unmasked();
    return;
  }
  m.wiring.begin_call(!m.cpu.in_service());
  m.cpu.set_interrupt_flag(true);
  m.idle.unmasked();
  if (!m.requests_held && !m.lines_stale && !m.wiring.input_may_move()) return;
  m.requests_held = false;
  if (m.lines_stale) m.update_irq_lines();
  m.cpu.deliver();
}

void Pc::idle() {
  Impl& m = *impl_;
  Impl::CallGuard call(m);
  m.program_read(kSiteIdle);
  m.sleep_if(m.idle.spin());
}

InterruptHandler Pc::vector_get(uint8_t number) {
  Impl::CallGuard call(*impl_);
  return impl_->cpu.vector(number);
}

void Pc::vector_set(uint8_t number, InterruptHandler handler) {
  Impl::CallGuard call(*impl_);
  impl_->cpu.set_vector(number, handler);
  impl_->idle.work();
}

uint8_t Pc::bios_work_byte(uint16_t offset) {
  Impl::CallGuard call(*impl_);
  return impl_->work_area[offset];
}

// The BIOS programs counter 0 for the interval, drops a stale timer request and unmasks the
// timer interrupt; a count of 0 runs out at once.
void Pc::bios_timer_interval(uint16_t count, InterruptHandler callback) {
  Impl& m = *impl_;
  Impl::CallGuard call(m);
  m.lines_stale = true;
  m.pc98.program_timer_counter();
  m.timers.arm_bios(m.exact_now(), count, callback);
  m.deliver_due = true;  // a count of 0 is due at once
  m.idle.work();
}

void* Pc::mem_alloc(uint32_t size) {
  Impl::CallGuard call(*impl_);
  impl_->idle.work();
  return impl_->memory.alloc(size);
}

void* Pc::mem_resize(void* block, uint32_t size) {
  Impl::CallGuard call(*impl_);
  impl_->idle.work();
  DosMemory::Result result;
  void* moved = impl_->memory.resize(block, size, &result);
  if (result == DosMemory::Result::kUnknownBlock) {
    machine_failure("dos_resize of a block that is not allocated");
  }
  return moved;
}

void Pc::mem_free(void* block) {
  Impl::CallGuard call(*impl_);
  impl_->idle.work();
  if (!impl_->memory.release(block)) machine_failure("dos_free of a block that is not allocated");
}

uint32_t Pc::clock_seconds() {
  Impl& m = *impl_;
  Impl::CallGuard call(m);
  uint32_t seconds = m.time->calendar_seconds();
  m.program_read(kSiteClock);
  const uint64_t sleeps_before = m.sleeps;
  m.sleep_if(m.idle.clock_read(seconds));
  // A sleep here runs to the next second: the second read before it is a second old, and the
  // program's next poll would sleep on to the second after.
  if (m.sleeps != sleeps_before) seconds = m.time->calendar_seconds();
  return seconds;
}

bool Pc::console_key_ready() {
  Impl& m = *impl_;
  Impl::CallGuard call(m);
  const bool ready = m.console->key_ready();
  m.program_read(kSiteKeys);
  m.sleep_if(m.idle.key_poll(ready));
  return ready;
}

uint8_t Pc::console_read_key() {
  Impl::CallGuard call(*impl_);
  impl_->idle.work();
  return impl_->console->read_key();
}

void Pc::console_put_byte(uint8_t byte) {
  Impl::CallGuard call(*impl_);
  impl_->idle.work();
  // A screen whose display is full (a reader slower than the program) is waited for as a DOS
  // write waits, with interrupts taken: the line is served meanwhile, so the receive ring
  // fills in step and its XOFF goes out in time, instead of a blocked write letting the
  // line's bytes pile up beyond what the ring can hold once the write is done.
  while (!impl_->console->try_put_byte(byte)) {
    impl_->console->await_room(kScreenWaitMs);
    host::end_if_signalled();
    impl_->now = impl_->time->now_us();
    impl_->wiring.poll_line_again();
    impl_->cpu.deliver();
  }
}

void Pc::console_raw_begin() {
  Impl::CallGuard call(*impl_);
  impl_->idle.work();
  impl_->console->raw_begin();
}

void Pc::console_raw_end() {
  Impl::CallGuard call(*impl_);
  impl_->idle.work();
  impl_->console->raw_end();
}

// A read that changes nothing the program sees until input ends: a poll like the key poll.
bool Pc::console_input_ended() {
  Impl& m = *impl_;
  Impl::CallGuard call(m);
  const bool ended = m.console->input_ended();
  m.program_read(kSiteInputEnded);
  m.sleep_if(m.idle.key_poll(ended));
  return ended;
}

void Pc::line_loss_to_program() { impl_->loss_to_program = true; }

// Neither counts as work nor as a poll: a program that asks between its polls still idles.
bool Pc::line_lost() {
  Impl& m = *impl_;
  Impl::CallGuard call(m);
  return m.wiring.lost_and_drained() != nullptr;
}

const char* Pc::line_lost_message() {
  Impl& m = *impl_;
  const char* why = m.wiring.lost_and_drained();
  m.lost_message = why ? line::line_error(m.line_name, why) : std::string();
  return m.lost_message.c_str();
}

bool Pc::line_reopen() {
  Impl& m = *impl_;
  Impl::CallGuard call(m);
  if (m.wiring.lost_and_drained() == nullptr) return true;
  std::string error;
  const bool reopened = m.wiring.line().reopen(&error);
  m.wiring.line_reopened();
  return reopened;
}

bool Pc::interrupts_enabled() const { return impl_->cpu.interrupt_flag(); }

void Pc::set_bios_work_byte(uint16_t offset, uint8_t value) { impl_->work_area[offset] = value; }

void Pc::set_memory_capacity(uint32_t bytes) { impl_->memory.set_capacity(bytes); }

uint32_t Pc::memory_free() const { return impl_->memory.free_bytes(); }

line::Line& Pc::line() { return impl_->wiring.line(); }

uint64_t Pc::sleeps() const { return impl_->sleeps; }

}  // namespace pc
