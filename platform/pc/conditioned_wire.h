// The conditions of a real wire between the serial wiring and its line (faults, pacing, a cut,
// an inverted line-mode bit), on the CPU thread in machine time (ns); the wiring holds one
// when the setting gave conditions and carries out on controller and line what it decides.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/line/conditions.h"
#include "platform/line/faults.h"
#include "platform/line/inbox.h"
#include "platform/line/line.h"
#include "platform/line/pacing.h"

namespace pc {

class ConditionedWire {
 public:
  // A byte off the wire on its way to the receive register.
  struct RxByte {
    uint8_t byte;
    uint8_t errors;
    uint64_t land_ns;
  };
  // A byte written to the transmitter, as the wire takes it: `count` copies of `byte` (0
  // when the model drops it, 2 for a duplicate), to go on the line now or, `pending`, once
  // the wire is free (next_start); `cut` when the wire goes silent after it.
  struct TxOutcome {
    uint8_t byte = 0;
    uint8_t count = 0;
    bool pending = false;
    bool cut = false;
  };

  // `faults`: told of every fault applied (nullptr: nobody).
  ConditionedWire(const line::Conditions& conditions, line::FaultObserver* faults);

  // The frame the controller was programmed with, which paces the bytes.
  void set_format(const std::optional<line::Format>& format) { format_ = format; }
  // Whether the conditions cut the wire from the start.
  bool cut_from_start() const { return model_.cut(); }
  bool cut() const { return cut_; }
  // Goes silent: nothing on the wire either way from now on. Reported once.
  void cut_now();

  // ---- Received bytes.
  // Whether the wire takes another byte off the line now (a cut wire takes and loses all).
  bool wants_input() const { return cut_ || rx_count_ + 2 <= kRxQueue; }
  // A byte off the line at `now_ns`: its fault decision, and its landing time when it is
  // delivered. Returns true when the wire went silent after it.
  bool offer(uint8_t byte, uint8_t errors, uint64_t now_ns);
  // The byte that may go into the receive register at `now_ns`: landed, and the register
  // empty, or, paced, full past the overrun rule. nullptr when none.
  const RxByte* next_ready(uint64_t now_ns, bool register_full) const;
  // The byte next_ready() gave went into the register at `now_ns`.
  void placed(uint64_t now_ns);
  // Bytes still on the wire, not yet in a register.
  bool holds_input() const { return rx_count_ > 0; }
  // Would the wiring move something at `now_ns`, with the line's modem inputs `raw` and
  // whether its inbox holds bytes?
  bool input_waiting(uint64_t now_ns, uint8_t raw, bool inbox_empty, bool register_full) const;

  // ---- The overrun rule of a paced wire.
  // The plugged controller's status was read in this platform call.
  void status_read() { status_read_ = true; }
  // The end of a platform call: see SerialWiring::call_ended. `looked`: the line's interrupt
  // is unmasked or the call read the status.
  void call_ended(uint64_t now_ns, bool cpu_open, bool line_unmasked, bool register_full);

  // ---- Transmitted bytes.
  // A byte written to the transmitter at `now_ns`; `line_free`: nothing else waits for the
  // line, so a byte that may start now goes at once.
  TxOutcome transmit(uint8_t byte, uint64_t now_ns, bool line_free);
  // A held byte whose start has come at `now_ns`: its copies (0 when none is due).
  uint8_t take_started(uint64_t now_ns, uint8_t* byte);
  // A byte waits in the holding register for the wire.
  bool tx_pending() const { return thr_pending_; }
  // The held byte and its copies, for a cut that lets it through first; clears it.
  uint8_t take_held(uint8_t* byte);
  // The controller was unplugged: its held byte goes nowhere.
  void drop_held();

  // ---- Modem inputs.
  // The inputs as the wire presents them, from what the line gives (`raw`): in a line-mode
  // bit slot the model picked, CTS (the data bit) inverted. Not meaningful after a cut.
  uint8_t modem_bits(uint8_t raw);
  void set_raw_modem_bits(uint8_t raw) { raw_modem_bits_ = raw; }

  // The machine time (ns) at which the wire next changes what the controller shows (a held
  // byte starts, a received one lands or falls due over the one in the register); UINT64_MAX
  // when none is ahead.
  uint64_t next_event_ns(uint64_t now_ns, bool register_full) const;

 private:
  static constexpr std::size_t kRxQueue = 8;  // bytes off the wire not yet in a register

  void report(bool transmit, const line::FaultDecision& decision);
  void hold(line::Pacer& pacer, uint64_t stall_ns, uint64_t now_ns);
  void apply_stall(const line::FaultDecision& decision, uint64_t now_ns);
  uint64_t byte_ns() const;
  uint8_t data_bits() const;
  // When the next byte off the wire is due over the one in the register.
  uint64_t due_ns() const;

  line::FaultModel model_;
  line::FaultObserver* faults_;
  bool paced_;
  std::optional<line::Format> format_;
  line::Pacer tx_;
  line::Pacer rx_;
  bool cut_ = false;
  // The byte written to the transmitter, in the holding register until it starts.
  uint8_t thr_ = 0;
  uint8_t thr_count_ = 0;  // a duplicate goes out twice; a dropped byte has no copy
  uint64_t thr_start_ns_ = 0;
  bool thr_pending_ = false;
  std::array<RxByte, kRxQueue> rx_queue_{};
  std::size_t rx_head_ = 0;
  std::size_t rx_count_ = 0;
  uint64_t placed_ns_ = 0;  // when the byte in the receive register was placed
  int chances_ = 0;         // chances since then, after the next byte was due
  bool status_read_ = false;  // in the platform call under way
  uint8_t raw_modem_bits_ = 0;  // as the line last gave them
  bool slot_inverted_ = false;  // the line-mode bit slot now open reads inverted
};

}  // namespace pc
