// The IBM-type board: its port decode, and its chips wired to its 8259: the first 8250 at
// 0x3F8 on line 4, the second at 0x2F8 on line 3 (each gated by its OUT2), the tick on line 0.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/pc/pic8259.h"
#include "platform/pc/serial_wiring.h"
#include "platform/pc/uart8250.h"

namespace pc {

// The mask the BIOS leaves in the 8259: timer, keyboard, cascade, floppy on; 3..5, 7 off.
constexpr uint8_t kIbmPicMaskAtBoot = 0xB8;

class IbmBoard {
 public:
  // A read of one of this board's ports; nullopt for a port it does not decode.
  // A line status read tells the wiring (a chance to take a received byte).
  std::optional<uint8_t> in(uint16_t port, SerialWiring& wiring);
  // A write; false for a port it does not decode.
  bool out(uint16_t port, uint8_t value, SerialWiring& wiring);
  // The 8250s' interrupt outputs as they reach the 8259.
  void update_irq_lines();
  // The 8259 lets `wire`'s interrupt through (false for a wire not on this board).
  bool serial_unmasked(Wire wire) const;

  Pic8259& pic() { return pic_; }
  const Pic8259& pic() const { return pic_; }
  Uart8250& com(int index) { return com_[index]; }

 private:
  void uart_out(int index, uint8_t offset, uint8_t value, SerialWiring& wiring);

  Pic8259 pic_{0x08, kIbmPicMaskAtBoot};
  Uart8250 com_[2];
};

}  // namespace pc
