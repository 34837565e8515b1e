// The IBM-type board's port decode: 8259 at 0x20/0x21, 8250s at 0x3F8..0x3FF and 0x2F8..0x2FF.
#include "platform/pc/board_ibm.h"

namespace pc {
namespace {

constexpr uint16_t kPicCommand = 0x20;  // 8259: ICW1, OCW2, OCW3; IRR/ISR read
constexpr uint16_t kPicMask = 0x21;     // 8259: ICW2..4, mask
constexpr uint16_t kCom1Base = 0x3F8;   // first 8250, IRQ 4
constexpr uint16_t kCom2Base = 0x2F8;   // second 8250, IRQ 3
constexpr uint16_t kUartPorts = 8;
constexpr int kIrqCom1 = 4;
constexpr int kIrqCom2 = 3;

// The 8250 behind `port` (0 or 1) and the register offset, or -1.
int uart_at(uint16_t port, uint8_t* offset) {
  // The offset is written only on a match, so a caller must test for -1 before using it. Port
  // 0x2FD fails the first range and gives index 1, offset 5.
  if (port >= kCom1Base && port < kCom1Base + kUartPorts) {
    *offset = static_cast<uint8_t>(port - kCom1Base);
    return 0;
  }
  if (port >= kCom2Base && port < kCom2Base + kUartPorts) {
    *offset = static_cast<uint8_t>(port - kCom2Base);
    return 1;
  }
  return -1;
}

Wire wire_of(int index) { return index ? Wire::kCom2 : Wire::kCom1; }

LineSetup setup_of(const Uart8250& uart) {
  return LineSetup{uart.format(), uart.outputs(), uart.break_on()};
}

}  // namespace

// The wiring hears of a status read before the register is read, so whatever it changes in the
// 8250 shows in the value this same call returns.
std::optional<uint8_t> IbmBoard::in(uint16_t port, SerialWiring& wiring) {
  if (port == kPicCommand) return pic_.read(false);
  if (port == kPicMask) return pic_.read(true);
  uint8_t offset = 0;
  const int index = uart_at(port, &offset);
  if (index < 0) return std::nullopt;
  if ((offset & 7) == UART_LSR) wiring.status_read(wire_of(index));
  if ((offset & 7) == UART_MSR) wiring.cts_read(wire_of(index));
  return com_[index].read(offset);
}

bool IbmBoard::out(uint16_t port, uint8_t value, SerialWiring& wiring) {
  if (port == kPicCommand || port == kPicMask) {
    pic_.write(port == kPicMask, value);
    return true;
  }
  uint8_t offset = 0;
  const int index = uart_at(port, &offset);
  if (index < 0) return false;
  uart_out(index, offset, value, wiring);
  return true;
}

void IbmBoard::uart_out(int index, uint8_t offset, uint8_t value, SerialWiring& wiring) {
  uint8_t wire_byte = 0;
  bool sent = false;
  Uart8250& uart = com_[index];
  const uint8_t change = uart.write(offset, value, &wire_byte, &sent);
  if (sent) wiring.transmit(wire_of(index), wire_byte);
  // Line setup wins when both bits are set; one call is enough because setup_of carries format,
  // outputs and break together, read after the write.
  if (change & Uart8250::kLineSetup) {
    wiring.plug(wire_of(index), setup_of(uart));
  } else if (change & Uart8250::kModemControl) {
    wiring.sync(wire_of(index), setup_of(uart));
  }
}

bool IbmBoard::serial_unmasked(Wire wire) const {
  // Without this test any other wire would be answered with the second 8250's mask bit.
  if (wire != Wire::kCom1 && wire != Wire::kCom2) return false;
  const int irq = wire == Wire::kCom1 ? kIrqCom1 : kIrqCom2;
  // A set mask bit blocks its line. The boot mask 0xB8 has bits 3 and 4 set, so both ports start
  // masked; writing 0xA8 opens only the first.
  return !(pic_.read(true) & (1u << irq));
}

// Neither in() nor out() calls this, so an 8250 output changed by a register access reaches the
// 8259 only once this runs.
void IbmBoard::update_irq_lines() {
  pic_.set_line(kIrqCom1, com_[0].irq());
  pic_.set_line(kIrqCom2, com_[1].irq());
}

}  // namespace pc
