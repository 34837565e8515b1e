// The serial wiring: the line inbox moved into the plugged controller, the transmitter's
// bytes out to the line (held while the line cannot take them), the controller's frame,
// modem outputs and break pushed to the line when they change, and, for a line with
// conditions, what its conditioned wire decides carried out on the controller and the line.
#include "platform/pc/serial_wiring.h"

#include <algorithm>
#include <utility>

#include "platform/pc/machine_time.h"

namespace pc {
namespace {

// Platform calls on the program's main line, whatever they are, after which the next byte
// reaches the register even if the program read nothing again: a loop that takes bytes
// without reading any port still gets them.
constexpr uint8_t kCallsBeforeNextByte = 32;
// The longest gap between two reads of CTS by a send that waits for it.
constexpr uint64_t kHeldReadGapUs = 2500000;
// Status reads inside a handler after which it is plainly waiting for the next byte.
constexpr uint8_t kStatusReadsBeforeNextByte = 2;

// A serial port with no cable: nothing arrives, nothing is driven.
class OpenWire final : public line::Line {
 public:
  void attach(line::LineInbox*) override {}
  bool send(uint8_t) override { return true; }
  line::SetResult set_format(const line::Format&) override { return line::SetResult::kOk; }
  line::SetResult set_modem_outputs(line::ModemOutputs) override { return line::SetResult::kOk; }
  line::SetResult set_break(bool) override { return line::SetResult::kOk; }
  line::ModemInputs modem_inputs() const override { return {}; }
  std::string name() const override { return "none"; }
  line::Delivery delivery() const override { return line::Delivery::kCpuThread; }
};

}  // namespace

SerialWiring::SerialWiring(std::unique_ptr<line::Line> line,
                           const std::optional<line::Conditions>& conditions,
                           line::FaultObserver* faults, Usart8251& usart, Uart8250& com1,
                           Uart8250& com2)
    : controllers_{nullptr, &usart, &com1, &com2},
      line_(line ? std::move(line) : std::make_unique<OpenWire>()) {
  if (conditions) {
    local_ = conditions->local;
    if (conditions->acts_on_wire()) {
      cond_ = std::make_unique<ConditionedWire>(*conditions, faults);
      paced_ = conditions->paced;
    }
  }
  line_->attach(&inbox_);
  learn_line_polls();
  const uint8_t raw = inbox_.modem_bits();
  set_seen_modem_bits(presented(raw));
  if (cond_) {
    cond_->set_raw_modem_bits(raw);
    if (cond_->cut_from_start()) apply_cut();
  }
}

void SerialWiring::stop() {
  if (!line_) return;
  line_->attach(nullptr);
  line_.reset();
}

uint8_t SerialWiring::presented(uint8_t bits) const {
  if (!local_) return bits;
  line::ModemInputs inputs = line::unpack_modem_inputs(bits);
  inputs.cts = inputs.dsr = inputs.cd = true;
  return line::pack_modem_inputs(inputs);
}

void SerialWiring::set_seen_modem_bits(uint8_t bits) {
  seen_modem_bits_ = bits;
  if (line::unpack_modem_inputs(bits).cts) cts_was_on_ = true;
}

// A send that is held reads CTS again and again (at the latest when the notice falls due);
// reads further apart are looks at the modem lines, and the hold counts from the later one.
void SerialWiring::cts_read(Wire wire) {
  if (wire != wired_ || cts_was_on_ || held_noticed_) return;
  if (!cts_held_ || now_ns_ - cts_read_ns_ > kHeldReadGapUs * kNsPerUs) {
    cts_held_ = true;
    cts_held_since_ns_ = now_ns_;
  }
  cts_read_ns_ = now_ns_;
}

bool SerialWiring::held_notice() {
  if (!cts_held_ || cts_was_on_ || held_noticed_) return false;
  if (now_ns_ - cts_held_since_ns_ < kHeldNoticeUs * kNsPerUs) return false;
  held_noticed_ = true;
  return true;
}

bool SerialWiring::register_full() const {
  const SerialController* c = plugged();
  return c != nullptr && c->receiving() && c->holds_byte();
}

bool SerialWiring::send_out() {
  while (held_count_ > 0) {
    if (!line_->send(held_[0])) return false;
    std::move(held_.begin() + 1, held_.begin() + held_count_, held_.begin());
    --held_count_;
  }
  return true;
}

void SerialWiring::hold_out(uint8_t byte, uint8_t copies) {
  for (uint8_t i = 0; i < copies && held_count_ < held_.size(); ++i) held_[held_count_++] = byte;
}

void SerialWiring::drain_inbox() {
  line::LineInbox::Entry entry{};
  while (inbox_.take(&entry)) {
  }
}

void SerialWiring::learn_line_polls() {
  polled_ = line_->delivery() == line::Delivery::kCpuThread;
  polled_into_empty_ = polled_ && line_->polls_only_into_empty_inbox();
  gate_ = polled_ ? line_->poll_gate() : line::PollGate{};
}

void SerialWiring::note_taken() {
  if (!placed_) return;
  const SerialController* c = plugged();
  if (c != nullptr && c->holds_byte()) return;
  placed_ = false;
  if (paced_) return;
  may_place_ = false;
  status_reads_ = 0;
  main_line_calls_ = 0;
}

void SerialWiring::place(SerialController& c, uint8_t byte, uint8_t errors) {
  c.receive(byte, errors);
  placed_ = true;
  loop_site_ = granting_site_;
  granting_site_ = kNoSite;
}

// A read that took the byte itself counts: the next one comes at the next call.
void SerialWiring::program_read(uint32_t site) {
  note_taken();
  if (may_place_ || (loop_site_ != kNoSite && site != loop_site_)) return;
  may_place_ = true;
  granting_site_ = site;
}

void SerialWiring::begin_call(bool main_line) {
  main_line_ = main_line;
  if (main_line && !may_place_ && ++main_line_calls_ >= kCallsBeforeNextByte) {
    may_place_ = true;
    granting_site_ = kNoSite;
  }
}

bool SerialWiring::take_arrived() {
  quiet_mark_ = inbox_.mark();  // taken first: whatever changes after it is looked at again
  note_taken();
  bool moved = false;
  uint8_t bits = inbox_.modem_bits();
  if (cond_) bits = cond_->cut() ? seen_modem_bits_ : cond_->modem_bits(bits);
  bits = presented(bits);
  if (bits != seen_modem_bits_) {
    set_seen_modem_bits(bits);
    if (SerialController* c = plugged()) c->set_modem_inputs(line::unpack_modem_inputs(bits));
    moved = true;
  }
  if (held_count_ > 0 && send_out()) {
    set_transmitter_busy(held_from_, cond_ && cond_->tx_pending());
    moved = true;
  }
  if (cond_) {
    uint8_t byte = 0;
    if (cond_->tx_pending()) {
      const uint8_t copies = cond_->take_started(now_ns_, &byte);
      if (!cond_->tx_pending()) {
        hold_out(byte, copies);
        held_from_ = wired_;
        if (send_out()) set_transmitter_busy(wired_, false);
        moved = true;
      }
    }
    take_conditioned();
    const bool held_back = register_full() || !may_place_;
    if (const ConditionedWire::RxByte* next = cond_->next_ready(now_ns_, held_back)) {
      SerialController* c = plugged();
      if (c != nullptr && c->receiving()) {
        place(*c, next->byte, next->errors);
        moved = true;
      }
      cond_->placed(now_ns_);
    }
    return moved;
  }
  if (inbox_.empty()) return moved;
  SerialController* c = plugged();
  if (c == nullptr || !c->receiving()) {
    drain_inbox();
  } else if (!c->holds_byte() && may_place_) {
    line::LineInbox::Entry entry{};
    if (inbox_.take(&entry)) {
      place(*c, entry.byte, entry.errors);
      moved = true;
    }
  }
  // The CPU's own takes move the mark, nothing the line did: no reason to look again.
  quiet_mark_ = inbox_.mark_after_takes(quiet_mark_);
  return moved;
}

// Bytes off the line onto the conditioned wire, each with its fault decision and landing.
void SerialWiring::take_conditioned() {
  line::LineInbox::Entry entry{};
  while (cond_->wants_input() && inbox_.take(&entry)) {
    if (cond_->offer(entry.byte, entry.errors, now_ns_)) {
      apply_cut();
      return;
    }
  }
}

void SerialWiring::apply_cut() {
  if (cond_->cut()) return;
  cond_->cut_now();
  held_count_ = 0;
  set_transmitter_busy(wired_, false);
  seen_modem_bits_ = 0;
  if (SerialController* c = plugged()) c->set_modem_inputs({});
  line_->set_modem_outputs({});
  line_->set_break(false);
}

void SerialWiring::status_read(Wire wire) {
  if (wire != wired_) return;
  if (cond_) cond_->status_read();
  note_taken();
  if (!main_line_ && !may_place_ && ++status_reads_ >= kStatusReadsBeforeNextByte) {
    may_place_ = true;
    granting_site_ = kNoSite;
    take_input(now_ns_ / kNsPerUs);  // the read under way sees the byte
  }
}

void SerialWiring::call_ended(bool cpu_open, bool line_unmasked) {
  if (cond_) cond_->call_ended(now_ns_, cpu_open, line_unmasked, register_full());
}

bool SerialWiring::input_waiting() const {
  const bool held_back = register_full() || !may_place_;
  if (cond_) {
    return cond_->input_waiting(now_ns_, inbox_.modem_bits(), inbox_.empty(), held_back);
  }
  if (presented(inbox_.modem_bits()) != seen_modem_bits_) return true;
  if (inbox_.empty()) return false;
  const SerialController* c = plugged();
  return c == nullptr || !c->receiving() || !held_back;
}

uint64_t SerialWiring::next_event_us() const {
  uint64_t next_ns = cond_ ? cond_->next_event_ns(now_ns_, register_full()) : UINT64_MAX;
  if (cts_held_ && !cts_was_on_ && !held_noticed_) {
    next_ns = std::min(next_ns, cts_held_since_ns_ + kHeldNoticeUs * kNsPerUs);
  }
  if (next_ns == UINT64_MAX) return kNever;
  return (next_ns + kNsPerUs - 1) / kNsPerUs;
}

const char* SerialWiring::lost_and_drained() const {
  if (!inbox_.lost() || !inbox_.empty() || held_count_ > 0) return nullptr;
  if (cond_ && cond_->holds_input()) return nullptr;  // still on the conditioned wire
  if (const SerialController* c = plugged(); c != nullptr && c->holds_byte()) return nullptr;
  return inbox_.lost_reason();
}

void SerialWiring::transmit(Wire from, uint8_t byte) {
  if (from != wired_) return;
  if (!cond_) {
    // A byte written while the last one still waits replaces it, as a holding register does.
    if (held_count_ > 0 || !line_->send(byte)) {
      held_[0] = byte;
      held_count_ = 1;
      held_from_ = from;
      set_transmitter_busy(from, true);
    }
    return;
  }
  if (cond_->cut()) return;
  const ConditionedWire::TxOutcome sent = cond_->transmit(byte, now_ns_, held_count_ == 0);
  if (!sent.pending) {
    hold_out(sent.byte, sent.count);
    held_from_ = wired_;
    if (!send_out()) set_transmitter_busy(wired_, true);
  } else {
    set_transmitter_busy(wired_, true);
  }
  if (sent.cut) {
    // The byte before the cut still goes through.
    if (cond_->tx_pending()) {
      uint8_t held = 0;
      const uint8_t copies = cond_->take_held(&held);
      for (uint8_t i = 0; i < copies; ++i) line_->send(held);
    }
    apply_cut();
  }
}

void SerialWiring::set_transmitter_busy(Wire wire, bool busy) {
  if (SerialController* c = controller(wire)) c->set_transmitter_busy(busy);
}

void SerialWiring::plug(Wire wire, const LineSetup& setup) {
  if (wire == wired_) {
    push_setup(setup, false);
    return;
  }
  if (SerialController* c = plugged()) c->set_modem_inputs({});
  if (held_count_ > 0 || (cond_ && cond_->tx_pending())) {
    set_transmitter_busy(wired_, false);
    held_count_ = 0;  // the bytes of a controller that is unplugged go nowhere
    if (cond_) cond_->drop_held();
  }
  wired_ = wire;
  placed_ = false;
  may_place_ = true;
  loop_site_ = kNoSite;
  if (SerialController* c = plugged()) {
    c->set_modem_inputs(line::unpack_modem_inputs(seen_modem_bits_));
  }
  push_setup(setup, true);
}

void SerialWiring::sync(Wire wire, const LineSetup& setup) {
  if (wire == wired_) push_setup(setup, false);
}

void SerialWiring::push_setup(const LineSetup& setup, bool force) {
  if (setup.format && (force || setup.format != pushed_format_)) {
    line_->set_format(*setup.format);
    pushed_format_ = setup.format;
    if (cond_) cond_->set_format(pushed_format_);
  }
  if (cond_ && cond_->cut()) return;  // a cut wire carries no modem outputs
  if (force || setup.outputs != pushed_outputs_) {
    line_->set_modem_outputs(setup.outputs);
    pushed_outputs_ = setup.outputs;
  }
  if (force || setup.break_on != pushed_break_) {
    line_->set_break(setup.break_on);
    pushed_break_ = setup.break_on;
  }
}

}  // namespace pc
