// The serial wiring: which controller's wire is plugged into the line (the 8251 once it is
// given an asynchronous mode byte, an 8250 once its LCR or divisor latch is written), the
// line inbox through which the line hands over bytes and modem inputs, and the conditions of
// a real wire when the line carries them. The machine stops and destroys its line (stop())
// before anything the line feeds.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/line/faults.h"
#include "platform/line/inbox.h"
#include "platform/line/line.h"
#include "platform/line/pacing.h"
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
  // `line` nullptr: an unplugged port (nothing arrives, every modem input off).
  SerialWiring(std::unique_ptr<line::Line> line, Usart8251& usart, Uart8250& com1,
               Uart8250& com2);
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
  // A line with conditions (Line::conditions) is run as a wire here, on the CPU thread and
  // in machine time: each byte both ways gets the fault model's decision (each applied fault
  // goes to Line::fault_applied); paced, a transmitted byte starts on the wire when the one
  // before has ended, and the holding register stays full (THRE, TxRDY clear) until it has
  // started; a received byte reaches the receive register no sooner than its frame has
  // landed, one frame after the one before. A paced byte that lands while the register still
  // holds the one before overwrites it with an overrun only once the CPU has passed two
  // chances to take that one after the new byte was due (call_ended), so a CPU thread that
  // the host did not run, or that held the line masked, loses nothing. After a cut nothing passes either way, the controller
  // sees every modem input off and the line is given its modem outputs off. In line mode
  // the model may invert the received data bit (CTS) of a bit slot (from one change of DSR
  // to the next).
  bool take_input(uint64_t now_us);
  // Would take_input() move something now?
  bool input_waiting() const;
  // Under conditions: the machine time (µs) at which the wire next changes what the
  // controller shows (a held byte starts, a received one lands); kNever when none is ahead.
  uint64_t next_event_us() const;
  // A read of `wire`'s status register in this platform call.
  void status_read(Wire wire);
  // The end of a platform call, after its interrupts were delivered: the CPU had a chance to
  // take a received byte when it runs with interrupts on outside a handler (`cpu_open`) and
  // either the line's interrupt is unmasked or the call read the status. Reads with
  // interrupts off or inside a handler (the handler's own reading) give none.
  void call_ended(bool cpu_open, bool line_unmasked);
  // The line was reported lost and everything it delivered before has reached the program's
  // side: the inbox (and a conditioned wire) is empty, no byte waits in the plugged controller's receive register and
  // none for the line. nullptr while that is not so; else why the line was lost.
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
  line::ModemInputs inputs_for(Wire wire) const;
  line::Line& line() { return *line_; }
  // Under conditions: whether the wire is cut.
  bool cut() const { return cond_ && cond_->cut; }
  // Whether the line runs under conditions (in exact machine time).
  bool conditioned() const { return cond_ != nullptr; }
  line::LineInbox& inbox() { return inbox_; }

 private:
  Uart8250* uart(Wire wire);
  void set_transmitter_busy(Wire wire, bool busy);
  void push_setup(const LineSetup& setup, bool force);
  bool send_out();
  void hold_out(uint8_t byte);

  // Conditions at work: what is on the wire and what comes off it.
  struct RxByte {
    uint8_t byte;
    uint8_t errors;
    uint64_t land_ns;
  };
  static constexpr std::size_t kRxQueue = 8;  // bytes off the wire not yet in a register
  struct Conditioning {
    explicit Conditioning(const line::Conditions& conditions)
        : model(conditions), paced(conditions.paced) {}
    line::FaultModel model;
    bool paced;
    line::Pacer tx;
    line::Pacer rx;
    bool cut = false;
    // The byte written to the transmitter, in the holding register until it starts (lost on the
  // wire when the model drops it: then no copy).
    std::array<uint8_t, 2> thr{};  // a duplicate goes out twice
    uint8_t thr_count = 0;
    uint64_t thr_start_ns = 0;
    std::array<RxByte, kRxQueue> rx_queue{};
    std::size_t rx_head = 0;
    std::size_t rx_count = 0;
    uint64_t placed_ns = 0;  // when the byte in the receive register was placed
    int chances = 0;         // chances since then, after the next byte was due
    bool status_read = false;  // in the platform call under way
    bool thr_pending = false;  // the holding register waits for the wire
    uint8_t raw_modem_bits = 0;  // as the line last gave them
    bool slot_inverted = false;  // the line-mode bit slot now open reads inverted
  };
  uint8_t conditioned_modem_bits();
  void take_from_inbox();
  void apply_cut();
  void report(bool transmit, const line::FaultDecision& decision);
  void hold(line::Pacer& pacer, uint64_t stall_ns);
  uint64_t byte_ns() const;
  uint8_t data_bits() const;
  bool register_full() const;
  bool deliver_into_register(const RxByte& byte);
  uint64_t due_ns() const;
  bool conditioned_input_waiting() const;
  void conditioned_transmit(uint8_t byte);

  Usart8251& usart_;
  Uart8250& com1_;
  Uart8250& com2_;
  line::LineInbox inbox_;
  std::unique_ptr<line::Line> line_;  // after the inbox: destroyed (stopped) first
  bool polled_ = false;               // the line delivers on the CPU thread
  Wire wired_ = Wire::kNone;
  uint8_t seen_modem_bits_ = 0;
  std::array<uint8_t, 4> held_{};  // bytes the line could not take yet, oldest first
  uint8_t held_count_ = 0;
  Wire held_from_ = Wire::kNone;
  std::optional<line::Format> pushed_format_;
  line::ModemOutputs pushed_outputs_;
  bool pushed_break_ = false;
  uint64_t now_ns_ = 0;
  std::unique_ptr<Conditioning> cond_;  // a line with conditions only
};

}  // namespace pc
