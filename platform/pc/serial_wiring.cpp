// The serial wiring: the line inbox moved into the plugged controller, the transmitter's
// bytes out to the line (held while the line cannot take them), and the controller's frame,
// modem outputs and break pushed to the line when they change.
#include "platform/pc/serial_wiring.h"

#include <utility>

namespace pc {
namespace {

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
  line_->attach(&inbox_);
  seen_modem_bits_ = inbox_.modem_bits();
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

bool SerialWiring::take_input() {
  if (polled_) line_->poll();
  bool moved = false;
  const uint8_t bits = inbox_.modem_bits();
  if (bits != seen_modem_bits_) {
    seen_modem_bits_ = bits;
    if (Uart8250* com = uart(wired_)) com->set_modem_inputs(line::unpack_modem_inputs(bits));
    moved = true;
  }
  if (held_ && line_->send(*held_)) {
    held_.reset();
    set_transmitter_busy(held_from_, false);
    moved = true;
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

bool SerialWiring::input_waiting() const {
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

const char* SerialWiring::lost_and_drained() const {
  if (!inbox_.lost() || !inbox_.empty() || held_) return nullptr;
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
  // A byte written while the last one still waits replaces it, as a holding register does.
  if (held_ || !line_->send(byte)) {
    held_ = byte;
    held_from_ = from;
    set_transmitter_busy(from, true);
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
  if (held_) {
    set_transmitter_busy(held_from_, false);
    held_.reset();  // the byte of a controller that is unplugged goes nowhere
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
