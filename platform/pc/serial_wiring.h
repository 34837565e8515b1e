// The serial wiring: which controller's wire is plugged into the line (the 8251 once it is
// given an asynchronous mode byte, an 8250 once its LCR or divisor latch is written), the
// line inbox through which the line hands over bytes and modem inputs, and the conditioned
// wire between them when the line's setting gave conditions. The machine stops and destroys
// its line (stop()) before anything the line feeds.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/line/conditions.h"
#include "platform/line/faults.h"
#include "platform/line/inbox.h"
#include "platform/line/line.h"
#include "platform/pc/conditioned_wire.h"
#include "platform/pc/serial_controller.h"
#include "platform/pc/uart8250.h"
#include "platform/pc/usart8251.h"

namespace pc {

enum class Wire : uint8_t { kNone, kUsart, kCom1, kCom2 };

// What a controller drives onto the line.
struct LineSetup {
  std::optional<line::Format> format;  // none until the controller is fully programmed
  line::ModemOutputs outputs;
  bool break_on = false;
};

class SerialWiring {
 public:
  // `line` nullptr: an unplugged port (nothing arrives, every modem input off). With
  // `conditions` the line runs through a conditioned wire, whose applied faults go to
  // `faults` (nullptr: nowhere).
  SerialWiring(std::unique_ptr<line::Line> line, const std::optional<line::Conditions>& conditions,
               line::FaultObserver* faults, Usart8251& usart, Uart8250& com1, Uart8250& com2);
  ~SerialWiring() { stop(); }
  SerialWiring(const SerialWiring&) = delete;
  SerialWiring& operator=(const SerialWiring&) = delete;

  // Detaches the line (a delivery in flight is waited out) and destroys it. A byte still in
  // a conditioned wire's holding register goes nowhere, as when a machine is switched off.
  void stop();

  // At every platform call, with machine time `now_us`: a thread-less line's poll, then the
  // modem inputs as they stand, a byte the line refused offered again, and the next received
  // byte into an empty receive register. A port with no controller programmed, or an 8251
  // with its receiver off, loses what arrives. Returns whether anything reached a controller.
  //
  // A conditioned wire runs here, on the CPU thread and in machine time (conditioned_wire.h):
  // paced, the holding register stays full (THRE, TxRDY clear) until its byte has started on
  // the wire. After a cut nothing passes either way, the controller sees every modem input
  // off and the line is given its modem outputs off.
  [[gnu::always_inline]] bool take_input(uint64_t now_us) {
    now_ns_ = now_us * kNsPerUs;
    if (polled_ && !line_polled_) {
      if ((!polled_into_empty_ || inbox_.empty()) && gate_says_poll()) line_->poll();
      line_polled_ = true;
    }
    if (placed_ && !plugged()->holds_byte()) note_taken();
    if (quiet()) return false;
    return take_arrived();
  }
  // A host line the CPU thread reads is polled once in a platform call that may access a
  // device (masking and unmasking never do), and again after the CPU has waited inside one.
  void poll_line_again() { line_polled_ = false; }
  // The line was opened again: what it says of its polls is asked anew.
  void line_reopened() { learn_line_polls(); }
  // Would take_input() move something now?
  bool input_waiting() const;
  // Might it (a cheaper look, never false where it would)?
  bool input_may_move() const { return !quiet(); }

  // The pace of an unpaced wire: fast, but never faster than the program. Once the program
  // has taken a received byte from the register, the next one reaches it only after the
  // program's loop has come round: on its main line it read again what it read when the
  // byte before came (the same port, the clock, the keys: `site`; any read when that was no
  // read of its main line), or made kCallsBeforeNextByte platform calls of any kind there;
  // inside a handler, it read the controller's status a second time with no byte taken
  // between (a handler that waits for the next byte gets it; a receive interrupt that takes
  // one byte and returns does not pull in the next). A paced wire keeps its frame times.
  void program_read(uint32_t site);
  // The start of a platform call, on the program's main line or inside a handler.
  void begin_call(bool main_line);
  static constexpr uint32_t kNoSite = UINT32_MAX;

  // The program read `wire`'s CTS (the modem status, system port B): with CTS off since the
  // line opened, a send is held. After kHeldNoticeUs of that, held_notice() says so once.
  void cts_read(Wire wire);
  // True once, when a send has been held that long by a CTS off since open.
  bool held_notice();
  static constexpr uint64_t kHeldNoticeUs = 2000000;
  // The machine time (µs) at which the wire next changes what the controller shows (under
  // conditions a held byte starts, a received one lands) or the held-send notice falls due;
  // kNever when none is ahead.
  uint64_t next_event_us() const;
  // A read of `wire`'s status register in this platform call.
  void status_read(Wire wire);
  // The end of a platform call, after its interrupts were delivered: the CPU had a chance to
  // take a received byte when it runs with interrupts on outside a handler (`cpu_open`) and
  // either the line's interrupt is unmasked or the call read the status. Reads with
  // interrupts off or inside a handler (the handler's own reading) give none.
  void call_ended(bool cpu_open, bool line_unmasked);
  // The line was reported lost and everything it delivered before has reached the program's
  // side: the inbox (and a conditioned wire) is empty, no byte waits in the plugged
  // controller's receive register and none for the line. nullptr while that is not so; else
  // why the line was lost.
  const char* lost_and_drained() const;

  // A byte the program wrote to the transmitter of `from`.
  void transmit(Wire from, uint8_t byte);
  // `wire`'s controller was programmed: it is plugged in (if it was not) and its setup goes
  // to the line, all of it when it has just been plugged in, else only what changed.
  void plug(Wire wire, const LineSetup& setup);
  // `wire`'s setup changed: the changes go to the line when it is the plugged one.
  void sync(Wire wire, const LineSetup& setup);

  Wire wired() const { return wired_; }
  // A controller that is not plugged into the line sees every modem input off.
  line::ModemInputs inputs_for(Wire wire) const {
    return wired_ == wire ? line::unpack_modem_inputs(seen_modem_bits_) : line::ModemInputs{};
  }
  line::Line& line() { return *line_; }
  // Under conditions: whether the wire is cut.
  bool cut() const { return cond_ && cond_->cut(); }
  // Whether the line runs under conditions (in exact machine time).
  bool conditioned() const { return cond_ != nullptr; }
  line::LineInbox& inbox() { return inbox_; }

 private:
  static constexpr uint64_t kNsPerUs = 1000;

  SerialController* controller(Wire wire) const { return controllers_[static_cast<int>(wire)]; }
  void learn_line_polls();
  // The line's gate, read as memory: shut, its poll is due only once in a period of calls.
  [[gnu::always_inline]] bool gate_says_poll() {
    if (gate_.word == nullptr || (gate_.word->load(std::memory_order_relaxed) & gate_.mask) != 0) {
      return true;
    }
    return ++shut_calls_ % line::kShutGatePollPeriod == 0;
  }
  SerialController* plugged() const { return controller(wired_); }
  bool register_full() const;
  // Nothing take_input() could move: no byte waits for the line, no conditions, no modem
  // change since the last look, and either the byte placed still waits in the register of a
  // receiving controller, or the inbox is empty or holds bytes that wait for the program's
  // loop to come round. Kept inline: it is asked several times in every platform call.
  [[gnu::always_inline]] bool quiet() const {
    if (held_count_ > 0 || cond_ || inbox_.mark() != quiet_mark_) return false;
    const SerialController* c = plugged();
    if (placed_) return c->holds_byte() && c->receiving();
    if (inbox_.empty()) return true;
    return !may_place_ && c != nullptr && c->receiving();
  }
  // The long way, out of line: the check before it is inlined into every platform call.
  [[gnu::noinline]] bool take_arrived();
  // The modem inputs as the controller sees them: with the `local` plug, CTS, DSR and CD on.
  uint8_t presented(uint8_t bits) const;
  void set_seen_modem_bits(uint8_t bits);
  void set_transmitter_busy(Wire wire, bool busy);
  void push_setup(const LineSetup& setup, bool force);
  bool send_out();
  void hold_out(uint8_t byte, uint8_t copies);
  void drain_inbox();
  // The byte placed in the register was taken: the next one waits for the program.
  void note_taken();
  void place(SerialController& c, uint8_t byte, uint8_t errors);
  void take_conditioned();
  void apply_cut();

  std::array<SerialController*, 4> controllers_;  // by Wire; none for kNone
  line::LineInbox inbox_;
  std::unique_ptr<line::Line> line_;  // after the inbox: destroyed (stopped) first
  bool polled_ = false;               // the line delivers on the CPU thread
  bool line_polled_ = false;          // in the platform call under way
  bool polled_into_empty_ = false;    // the line's poll matters only to an empty inbox
  line::PollGate gate_;
  unsigned shut_calls_ = 0;           // calls that found the gate shut
  Wire wired_ = Wire::kNone;
  uint8_t seen_modem_bits_ = 0;
  std::array<uint8_t, 4> held_{};  // bytes the line could not take yet, oldest first
  uint8_t held_count_ = 0;
  Wire held_from_ = Wire::kNone;
  std::optional<line::Format> pushed_format_;
  line::ModemOutputs pushed_outputs_;
  bool pushed_break_ = false;
  uint64_t now_ns_ = 0;
  line::LineInbox::Mark quiet_mark_;  // the inbox as take_arrived() last found it
  std::unique_ptr<ConditionedWire> cond_;  // a line with conditions only
  bool paced_ = false;    // the wire keeps frame times: no pace of the program
  bool local_ = false;    // the plug that ties the handshake inputs on
  bool cts_was_on_ = false;      // as the controller saw it, since the line opened
  bool cts_held_ = false;        // the program has read CTS off since open
  bool held_noticed_ = false;
  uint64_t cts_held_since_ns_ = 0;
  uint64_t cts_read_ns_ = 0;  // the last read of CTS
  bool placed_ = false;   // a byte of this wiring waits in the plugged register
  bool may_place_ = true;  // the program has run since the last byte was taken
  bool main_line_ = true;  // the platform call under way is not inside a handler
  uint32_t granting_site_ = kNoSite;  // the main-line read that let the next byte come
  uint32_t loop_site_ = kNoSite;      // the one that let the byte now placed come
  uint8_t status_reads_ = 0;     // inside a handler, since that byte was taken
  uint8_t main_line_calls_ = 0;  // since that byte was taken
};

}  // namespace pc
