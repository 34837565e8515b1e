// The serial wiring: the line inbox moved into the plugged controller, the transmitter's
// bytes out to the line (held while the line cannot take them), the controller's frame,
// modem outputs and break pushed to the line when they change, and, for a line with
// conditions, the wire itself: its faults, its pace and its cut, in machine time.
#include "platform/pc/serial_wiring.h"

#include <algorithm>
#include <utility>

#include "platform/pc/machine_time.h"

namespace pc {
namespace {

constexpr uint64_t kNsPerUs = 1000;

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

SerialWiring::SerialWiring(std::unique_ptr<line::Line> line, Usart8251& usart, Uart8250& com1,
                           Uart8250& com2)
    : usart_(usart),
      com1_(com1),
      com2_(com2),
      line_(line ? std::move(line) : std::make_unique<OpenWire>()) {
  polled_ = line_->delivery() == line::Delivery::kCpuThread;
  if (const line::Conditions* conditions = line_->conditions()) {
    cond_ = std::make_unique<Conditioning>(*conditions);
  }
  line_->attach(&inbox_);
  seen_modem_bits_ = inbox_.modem_bits();
  if (cond_) cond_->raw_modem_bits = seen_modem_bits_;
  if (cond_ && cond_->model.cut()) apply_cut();
}

void SerialWiring::stop() {
  if (!line_) return;
  line_->attach(nullptr);
  line_.reset();
}

Uart8250* SerialWiring::uart(Wire wire) {
  if (wire == Wire::kCom1) return &com1_;
  if (wire == Wire::kCom2) return &com2_;
  return nullptr;
}

bool SerialWiring::send_out() {
  while (held_count_ > 0) {
    if (!line_->send(held_[0])) return false;
    std::move(held_.begin() + 1, held_.begin() + held_count_, held_.begin());
    --held_count_;
  }
  return true;
}

void SerialWiring::hold_out(uint8_t byte) {
  if (held_count_ < held_.size()) held_[held_count_++] = byte;
}

bool SerialWiring::take_input(uint64_t now_us) {
  now_ns_ = now_us * kNsPerUs;
  if (polled_) line_->poll();
  bool moved = false;
  const uint8_t bits = cond_ ? conditioned_modem_bits() : inbox_.modem_bits();
  if (bits != seen_modem_bits_) {
    seen_modem_bits_ = bits;
    if (Uart8250* com = uart(wired_)) com->set_modem_inputs(line::unpack_modem_inputs(bits));
    moved = true;
  }
  if (held_count_ > 0 && send_out()) {
    set_transmitter_busy(held_from_, cond_ && cond_->thr_pending);
    moved = true;
  }
  if (cond_) {
    Conditioning& c = *cond_;
    if (c.thr_pending && now_ns_ >= c.thr_start_ns) {
      c.thr_pending = false;
      for (uint8_t i = 0; i < c.thr_count; ++i) hold_out(c.thr[i]);
      c.thr_count = 0;
      held_from_ = wired_;
      if (send_out()) set_transmitter_busy(wired_, false);
      moved = true;
    }
    take_from_inbox();
    if (c.rx_count > 0) {
      const RxByte& next = c.rx_queue[c.rx_head];
      const bool landed = now_ns_ >= next.land_ns;
      const bool overrun = c.paced && c.chances >= 2 && now_ns_ >= due_ns();
      if (landed && (!register_full() || overrun)) {
        if (deliver_into_register(next)) moved = true;
        c.rx_head = (c.rx_head + 1) % kRxQueue;
        --c.rx_count;
      }
    }
    return moved;
  }
  line::LineInbox::Entry entry{};
  switch (wired_) {
    case Wire::kNone:
      while (inbox_.take(&entry)) {
      }
      break;
    case Wire::kUsart:
      if (!usart_.receiver_enabled()) {
        while (inbox_.take(&entry)) {
        }
      } else if (!usart_.rx_ready() && inbox_.take(&entry)) {
        usart_.receive(entry.byte, entry.errors);
        moved = true;
      }
      break;
    case Wire::kCom1:
    case Wire::kCom2: {
      Uart8250& com = *uart(wired_);
      if (com.can_receive() && inbox_.take(&entry)) {
        com.receive(entry.byte, entry.errors);
        moved = true;
      }
      break;
    }
  }
  return moved;
}

// Bytes off the line onto the wire's far half: each with its fault decision and its landing.
void SerialWiring::take_from_inbox() {
  Conditioning& c = *cond_;
  line::LineInbox::Entry entry{};
  if (c.cut) {
    while (inbox_.take(&entry)) {
    }
    return;
  }
  const uint64_t frame_ns = byte_ns();
  while (c.rx_count + 2 <= kRxQueue && inbox_.take(&entry)) {
    const line::FaultDecision decision = c.model.decide(line::Way::kRx, entry.byte, data_bits());
    report(false, decision);
    if (decision.action != line::FaultAction::kDrop &&
        decision.action != line::FaultAction::kSilent) {
      uint8_t errors = entry.errors;
      const bool parity = pushed_format_ && pushed_format_->parity != line::Parity::kNone;
      if (decision.action == line::FaultAction::kCorrupt && parity) errors |= line::kRxParity;
      const int copies = decision.action == line::FaultAction::kDuplicate ? 2 : 1;
      for (int i = 0; i < copies; ++i) {
        const uint64_t land = c.rx.schedule(now_ns_, frame_ns);
        c.rx_queue[(c.rx_head + c.rx_count) % kRxQueue] = RxByte{decision.delivered, errors, land};
        ++c.rx_count;
      }
    }
    if (decision.stall_ns != 0) {
      if (line::way_covers(decision.stall_way, line::Way::kTx)) hold(c.tx, decision.stall_ns);
      if (line::way_covers(decision.stall_way, line::Way::kRx)) hold(c.rx, decision.stall_ns);
    }
    if (decision.cut_after) {
      apply_cut();
      return;
    }
  }
}

// The modem inputs as the wire presents them: none after a cut; in a line-mode bit slot that
// the model picked, CTS (the data bit) inverted.
uint8_t SerialWiring::conditioned_modem_bits() {
  Conditioning& c = *cond_;
  if (c.cut) return seen_modem_bits_;
  const uint8_t raw = inbox_.modem_bits();
  if (raw != c.raw_modem_bits) {
    const bool new_slot = line::unpack_modem_inputs(raw).dsr !=
                          line::unpack_modem_inputs(c.raw_modem_bits).dsr;
    c.raw_modem_bits = raw;
    if (new_slot) {
      c.slot_inverted = c.model.flip_bit_slot();
      if (c.slot_inverted) line_->fault_applied(false, "fault: line bit inverted");
    }
  }
  if (!c.slot_inverted) return raw;
  line::ModemInputs inputs = line::unpack_modem_inputs(raw);
  inputs.cts = !inputs.cts;
  return line::pack_modem_inputs(inputs);
}

void SerialWiring::report(bool transmit, const line::FaultDecision& decision) {
  line::FaultText text;
  if (line::describe_byte_fault(decision, &text)) line_->fault_applied(transmit, text.text);
  if (decision.stall_ns != 0) {
    line_->fault_applied(transmit, line::describe_stall(decision.stall_ns).text);
  }
}

void SerialWiring::hold(line::Pacer& pacer, uint64_t stall_ns) {
  pacer.hold_until(std::max(now_ns_, pacer.free_at()) + stall_ns);
}

void SerialWiring::apply_cut() {
  Conditioning& c = *cond_;
  if (c.cut) return;
  c.cut = true;
  line_->fault_applied(true, line::describe_cut().text);
  c.thr_count = 0;
  c.thr_pending = false;
  c.rx_count = 0;
  held_count_ = 0;
  set_transmitter_busy(wired_, false);
  seen_modem_bits_ = 0;
  if (Uart8250* com = uart(wired_)) com->set_modem_inputs({});
  line_->set_modem_outputs({});
  line_->set_break(false);
}

uint64_t SerialWiring::byte_ns() const {
  if (!cond_->paced) return 0;
  return line::byte_time_ns(pushed_format_.value_or(line::Format{}));
}

uint8_t SerialWiring::data_bits() const {
  return pushed_format_ ? pushed_format_->data_bits : line::Format{}.data_bits;
}

bool SerialWiring::register_full() const {
  switch (wired_) {
    case Wire::kUsart:
      return usart_.receiver_enabled() && usart_.rx_ready();
    case Wire::kCom1:
      return !com1_.can_receive();
    case Wire::kCom2:
      return !com2_.can_receive();
    case Wire::kNone:
      break;
  }
  return false;
}

// Into the plugged controller's receive register (over a byte still there: an overrun, which
// the controller flags); a port with no controller, or an 8251 not receiving, loses it.
bool SerialWiring::deliver_into_register(const RxByte& byte) {
  Conditioning& c = *cond_;
  c.placed_ns = now_ns_;
  c.chances = 0;
  switch (wired_) {
    case Wire::kUsart:
      if (!usart_.receiver_enabled()) return false;
      usart_.receive(byte.byte, byte.errors);
      return true;
    case Wire::kCom1:
    case Wire::kCom2:
      uart(wired_)->receive(byte.byte, byte.errors);
      return true;
    case Wire::kNone:
      break;
  }
  return false;
}

// When the next byte off the wire is due over the one in the register: once it has landed,
// and no sooner than a frame after that one was placed.
uint64_t SerialWiring::due_ns() const {
  const Conditioning& c = *cond_;
  return std::max(c.rx_queue[c.rx_head].land_ns, c.placed_ns + byte_ns());
}

void SerialWiring::status_read(Wire wire) {
  if (cond_ && wire == wired_) cond_->status_read = true;
}

void SerialWiring::call_ended(bool cpu_open, bool line_unmasked) {
  if (!cond_ || !cond_->paced) return;
  Conditioning& c = *cond_;
  const bool looked = line_unmasked || c.status_read;
  c.status_read = false;
  if (!cpu_open || !looked || c.rx_count == 0 || !register_full()) return;
  if (now_ns_ < due_ns()) return;
  ++c.chances;
}

bool SerialWiring::input_waiting() const {
  if (cond_) return conditioned_input_waiting();
  if (inbox_.modem_bits() != seen_modem_bits_) return true;
  if (inbox_.empty()) return false;
  switch (wired_) {
    case Wire::kUsart:
      return !usart_.receiver_enabled() || !usart_.rx_ready();
    case Wire::kCom1:
      return com1_.can_receive();
    case Wire::kCom2:
      return com2_.can_receive();
    case Wire::kNone:
      break;
  }
  return true;
}

bool SerialWiring::conditioned_input_waiting() const {
  const Conditioning& c = *cond_;
  if (c.cut) return !inbox_.empty();
  if (inbox_.modem_bits() != c.raw_modem_bits) return true;
  if (!inbox_.empty() && c.rx_count + 2 <= kRxQueue) return true;
  if (c.thr_pending && now_ns_ >= c.thr_start_ns) return true;
  if (c.rx_count == 0) return false;
  return now_ns_ >= c.rx_queue[c.rx_head].land_ns && !register_full();
}

uint64_t SerialWiring::next_event_us() const {
  if (!cond_ || cond_->cut) return kNever;
  const Conditioning& c = *cond_;
  uint64_t next_ns = UINT64_MAX;
  if (c.thr_pending) next_ns = c.thr_start_ns;
  if (c.rx_count > 0) {
    // A full register waits for the program, which reading it is work: the only event then
    // is the next byte falling due over it, while that is still ahead.
    if (!register_full()) {
      next_ns = std::min(next_ns, c.rx_queue[c.rx_head].land_ns);
    } else if (c.paced && due_ns() > now_ns_) {
      next_ns = std::min(next_ns, due_ns());
    }
  }
  if (next_ns == UINT64_MAX) return kNever;
  return (next_ns + kNsPerUs - 1) / kNsPerUs;
}

const char* SerialWiring::lost_and_drained() const {
  if (!inbox_.lost() || !inbox_.empty() || held_count_ > 0) return nullptr;
  if (cond_ && cond_->rx_count > 0) return nullptr;  // still on the conditioned wire
  switch (wired_) {
    case Wire::kUsart:
      if (usart_.rx_ready()) return nullptr;
      break;
    case Wire::kCom1:
      if (!com1_.can_receive()) return nullptr;
      break;
    case Wire::kCom2:
      if (!com2_.can_receive()) return nullptr;
      break;
    case Wire::kNone:
      break;
  }
  return inbox_.lost_reason();
}

void SerialWiring::transmit(Wire from, uint8_t byte) {
  if (from != wired_) return;
  if (cond_) {
    conditioned_transmit(byte);
    return;
  }
  // A byte written while the last one still waits replaces it, as a holding register does.
  if (held_count_ > 0 || !line_->send(byte)) {
    held_[0] = byte;
    held_count_ = 1;
    held_from_ = from;
    set_transmitter_busy(from, true);
  }
}

// A byte into the transmitter of a wire under conditions: its fault decision now, in the
// order written; on the line when it starts, which paced is when the byte before has ended.
void SerialWiring::conditioned_transmit(uint8_t byte) {
  Conditioning& c = *cond_;
  if (c.cut) return;
  const line::FaultDecision decision = c.model.decide(line::Way::kTx, byte, data_bits());
  report(true, decision);
  const uint64_t start = std::max(now_ns_, c.tx.free_at());
  c.tx.schedule(now_ns_, byte_ns());
  if (decision.stall_ns != 0) {
    if (line::way_covers(decision.stall_way, line::Way::kTx)) hold(c.tx, decision.stall_ns);
    if (line::way_covers(decision.stall_way, line::Way::kRx)) hold(c.rx, decision.stall_ns);
  }
  uint8_t count = 0;
  if (decision.action == line::FaultAction::kPass ||
      decision.action == line::FaultAction::kCorrupt) {
    count = 1;
  } else if (decision.action == line::FaultAction::kDuplicate) {
    count = 2;
  }
  // A byte written while the last one still waits replaces it, as a holding register does.
  c.thr = {decision.delivered, decision.delivered};
  c.thr_count = count;
  c.thr_start_ns = start;
  if (start <= now_ns_ && held_count_ == 0) {
    for (uint8_t i = 0; i < count; ++i) hold_out(c.thr[i]);
    c.thr_count = 0;
    held_from_ = wired_;
    if (!send_out()) set_transmitter_busy(wired_, true);
  } else {
    c.thr_pending = true;
    set_transmitter_busy(wired_, true);
  }
  if (decision.cut_after) {
    if (c.thr_pending) {
      for (uint8_t i = 0; i < c.thr_count; ++i) line_->send(c.thr[i]);
    }
    apply_cut();
  }
}

void SerialWiring::set_transmitter_busy(Wire wire, bool busy) {
  if (wire == Wire::kUsart) usart_.set_transmitter_busy(busy);
  if (Uart8250* com = uart(wire)) com->set_transmitter_busy(busy);
}

line::ModemInputs SerialWiring::inputs_for(Wire wire) const {
  return wired_ == wire ? line::unpack_modem_inputs(seen_modem_bits_) : line::ModemInputs{};
}

void SerialWiring::plug(Wire wire, const LineSetup& setup) {
  if (wire == wired_) {
    push_setup(setup, false);
    return;
  }
  if (Uart8250* com = uart(wired_)) com->set_modem_inputs({});
  if (held_count_ > 0 || (cond_ && cond_->thr_pending)) {
    set_transmitter_busy(wired_, false);
    held_count_ = 0;  // the bytes of a controller that is unplugged go nowhere
    if (cond_) {
      cond_->thr_count = 0;
      cond_->thr_pending = false;
    }
  }
  wired_ = wire;
  if (Uart8250* com = uart(wire)) {
    com->set_modem_inputs(line::unpack_modem_inputs(seen_modem_bits_));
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
  }
  if (cond_ && cond_->cut) return;  // a cut wire carries no modem outputs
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
