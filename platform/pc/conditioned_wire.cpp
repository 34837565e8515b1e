// The conditioned wire: the fault model's decision for each byte both ways, the pacers that
// space them by their frame time, the short queue of bytes between the line and the receive
// register, the overrun rule of a paced wire, the cut and the inverted line-mode bit slot.
#include "platform/pc/conditioned_wire.h"

#include <algorithm>
#include <utility>

namespace pc {

ConditionedWire::ConditionedWire(const line::Conditions& conditions,
                                 line::FaultObserver* faults)
    : model_(conditions), faults_(faults), paced_(conditions.paced) {}

void ConditionedWire::cut_now() {
  if (cut_) return;
  cut_ = true;
  if (faults_ != nullptr) faults_->fault_applied(true, line::describe_cut().text);
  thr_count_ = 0;
  thr_pending_ = false;
  rx_count_ = 0;
}

bool ConditionedWire::offer(uint8_t byte, uint8_t errors, uint64_t now_ns) {
  if (cut_) return false;
  const line::FaultDecision decision = model_.decide(line::Way::kRx, byte, data_bits());
  report(false, decision);
  if (decision.action != line::FaultAction::kDrop &&
      decision.action != line::FaultAction::kSilent) {
    const bool parity = format_ && format_->parity != line::Parity::kNone;
    if (decision.action == line::FaultAction::kCorrupt && parity) errors |= line::kRxParity;
    const int copies = decision.action == line::FaultAction::kDuplicate ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      const uint64_t land = rx_.schedule(now_ns, byte_ns());
      rx_queue_[(rx_head_ + rx_count_) % kRxQueue] = RxByte{decision.delivered, errors, land};
      ++rx_count_;
    }
  }
  apply_stall(decision, now_ns);
  return decision.cut_after;
}

const ConditionedWire::RxByte* ConditionedWire::next_ready(uint64_t now_ns,
                                                           bool register_full) const {
  if (rx_count_ == 0) return nullptr;
  const RxByte& next = rx_queue_[rx_head_];
  if (now_ns < next.land_ns) return nullptr;
  const bool overrun = paced_ && chances_ >= 2 && now_ns >= due_ns();
  return !register_full || overrun ? &next : nullptr;
}

bool ConditionedWire::input_waiting(uint64_t now_ns, uint8_t raw, bool inbox_empty,
                                    bool register_full) const {
  if (cut_) return !inbox_empty;
  if (raw != raw_modem_bits_) return true;
  if (!inbox_empty && wants_input()) return true;
  if (thr_pending_ && now_ns >= thr_start_ns_) return true;
  if (rx_count_ == 0) return false;
  return now_ns >= rx_queue_[rx_head_].land_ns && !register_full;
}

void ConditionedWire::placed(uint64_t now_ns) {
  placed_ns_ = now_ns;
  chances_ = 0;
  rx_head_ = (rx_head_ + 1) % kRxQueue;
  --rx_count_;
}

// A paced byte that lands while the register still holds the one before overwrites it only
// once the CPU has passed two chances to take that one after the new byte was due, so a CPU
// thread that the host did not run, or that held the line masked, loses nothing.
void ConditionedWire::call_ended(uint64_t now_ns, bool cpu_open, bool line_unmasked,
                                 bool register_full) {
  if (!paced_) return;
  const bool looked = line_unmasked || status_read_;
  status_read_ = false;
  if (!cpu_open || !looked || rx_count_ == 0 || !register_full) return;
  if (now_ns < due_ns()) return;
  ++chances_;
}

ConditionedWire::TxOutcome ConditionedWire::transmit(uint8_t byte, uint64_t now_ns,
                                                     bool line_free) {
  TxOutcome outcome;
  if (cut_) return outcome;
  const line::FaultDecision decision = model_.decide(line::Way::kTx, byte, data_bits());
  report(true, decision);
  const uint64_t start = std::max(now_ns, tx_.free_at());
  tx_.schedule(now_ns, byte_ns());
  apply_stall(decision, now_ns);
  if (decision.action == line::FaultAction::kPass ||
      decision.action == line::FaultAction::kCorrupt) {
    outcome.count = 1;
  } else if (decision.action == line::FaultAction::kDuplicate) {
    outcome.count = 2;
  }
  outcome.byte = decision.delivered;
  outcome.cut = decision.cut_after;
  // A byte written while the last one still waits replaces it, as a holding register does.
  thr_ = outcome.byte;
  thr_start_ns_ = start;
  if (start <= now_ns && line_free) {
    thr_count_ = 0;
  } else {
    thr_count_ = outcome.count;
    thr_pending_ = true;
    outcome.pending = true;
  }
  return outcome;
}

uint8_t ConditionedWire::take_started(uint64_t now_ns, uint8_t* byte) {
  if (!thr_pending_ || now_ns < thr_start_ns_) return 0;
  thr_pending_ = false;
  return take_held(byte);
}

uint8_t ConditionedWire::take_held(uint8_t* byte) {
  *byte = thr_;
  return std::exchange(thr_count_, uint8_t{0});
}

void ConditionedWire::drop_held() {
  thr_count_ = 0;
  thr_pending_ = false;
}

// Each change of the received DSR opens a new line-mode bit slot.
uint8_t ConditionedWire::modem_bits(uint8_t raw) {
  if (raw != raw_modem_bits_) {
    const bool new_slot =
        line::unpack_modem_inputs(raw).dsr != line::unpack_modem_inputs(raw_modem_bits_).dsr;
    raw_modem_bits_ = raw;
    if (new_slot) {
      slot_inverted_ = model_.flip_bit_slot();
      if (slot_inverted_ && faults_ != nullptr) {
        faults_->fault_applied(false, "fault: line bit inverted");
      }
    }
  }
  if (!slot_inverted_) return raw;
  line::ModemInputs inputs = line::unpack_modem_inputs(raw);
  inputs.cts = !inputs.cts;
  return line::pack_modem_inputs(inputs);
}

uint64_t ConditionedWire::next_event_ns(uint64_t now_ns, bool register_full) const {
  if (cut_) return UINT64_MAX;
  uint64_t next_ns = UINT64_MAX;
  if (thr_pending_) next_ns = thr_start_ns_;
  if (rx_count_ > 0) {
    // A full register waits for the program, which reading it is work: the only event then
    // is the next byte falling due over it, while that is still ahead.
    if (!register_full) {
      next_ns = std::min(next_ns, rx_queue_[rx_head_].land_ns);
    } else if (paced_ && due_ns() > now_ns) {
      next_ns = std::min(next_ns, due_ns());
    }
  }
  return next_ns;
}

void ConditionedWire::report(bool transmit, const line::FaultDecision& decision) {
  if (faults_ == nullptr) return;
  line::FaultText text;
  if (line::describe_byte_fault(decision, &text)) faults_->fault_applied(transmit, text.text);
  if (decision.stall_ns != 0) {
    faults_->fault_applied(transmit, line::describe_stall(decision.stall_ns).text);
  }
}

void ConditionedWire::hold(line::Pacer& pacer, uint64_t stall_ns, uint64_t now_ns) {
  pacer.hold_until(std::max(now_ns, pacer.free_at()) + stall_ns);
}

void ConditionedWire::apply_stall(const line::FaultDecision& decision, uint64_t now_ns) {
  if (decision.stall_ns == 0) return;
  if (line::way_covers(decision.stall_way, line::Way::kTx)) hold(tx_, decision.stall_ns, now_ns);
  if (line::way_covers(decision.stall_way, line::Way::kRx)) hold(rx_, decision.stall_ns, now_ns);
}

uint64_t ConditionedWire::byte_ns() const {
  if (!paced_) return 0;
  return line::byte_time_ns(format_.value_or(line::Format{}));
}

uint8_t ConditionedWire::data_bits() const {
  return format_ ? format_->data_bits : line::Format{}.data_bits;
}

// Once it has landed, and no sooner than a frame after the one in the register was placed.
uint64_t ConditionedWire::due_ns() const {
  return std::max(rx_queue_[rx_head_].land_ns, placed_ns_ + byte_ns());
}

}  // namespace pc
