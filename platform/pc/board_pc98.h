// The PC-9801's board: its port decode, and its chips wired to its 8259: the 8251 USART
// (RxRDY on line 4, gated by system port C), the 8253 whose counter 2 clocks the USART and
// whose counter 0 times the timer BIOS, and the 8255 system ports carrying the modem inputs.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/pc/pic8259.h"
#include "platform/pc/pit8253.h"
#include "platform/pc/serial_wiring.h"
#include "platform/pc/timers.h"
#include "platform/pc/usart8251.h"

namespace pc {

// Machine defaults that a program may meet: the mask the BIOS leaves in the 8259 and the
// system port C latch.
constexpr uint8_t kPc98PicMaskAtBoot = 0x7D;  // timer and IRQ 2..6 masked; keyboard, cascade on
constexpr uint8_t kSysPortCAtBoot = 0xF8;     // serial interrupt enables (bits 0..2) off

class Pc98Board {
 public:
  // `clock_byte`: BIOS work byte 0000:0501, which tells which clock drives the 8253.
  explicit Pc98Board(const uint8_t& clock_byte) : clock_byte_(clock_byte) {}

  // A read of one of this board's ports; nullopt for a port it does not decode.
  // A status read tells the wiring (a chance to take a received byte).
  std::optional<uint8_t> in(uint16_t port, SerialWiring& wiring);
  // A write; false for a port it does not decode.
  bool out(uint16_t port, uint8_t value, SerialWiring& wiring, Timers& timers);
  // The USART's interrupt output as it reaches the 8259.
  void update_irq_lines();
  // The 8259 lets the USART's interrupt through.
  bool serial_unmasked() const;
  // The BIOS programs counter 0 for a timer interval.
  void program_timer_counter();

  Pic8259& pic() { return pic_; }
  const Pic8259& pic() const { return pic_; }
  Usart8251& usart() { return usart_; }

 private:
  LineSetup usart_setup() const;
  uint32_t pit_clock_hz() const;

  const uint8_t& clock_byte_;
  Pic8259 pic_{0x08, kPc98PicMaskAtBoot};
  Usart8251 usart_;
  Pit8253 pit_;
  uint8_t port_c_ = kSysPortCAtBoot;
};

}  // namespace pc
