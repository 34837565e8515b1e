// The 8259A interrupt controller of the emulated PC: edge-triggered requests, the mask, the
// in-service register with fully nested priority, and the EOI commands. Each family's master
// controller is one instance; the machine maps its two ports onto read()/write().
#pragma once

#include <bit>
#include <cstdint>

namespace pc {

class Pic8259 {
 public:
  // `vector_base`: the vector of IRQ 0 (the ICW2 a BIOS would have written); `mask`: the
  // interrupt mask the BIOS leaves in force.
  Pic8259(uint8_t vector_base, uint8_t mask);

  // Register access by the A0 line: false = ICW1/OCW2/OCW3 port, true = ICW2..4/mask port.
  // A command-port read gives the IRR, or the ISR after OCW3 selected it; a mask-port read
  // gives the mask.
  uint8_t read(bool a0) const;
  void write(bool a0, uint8_t value);

  // A level input (a device's interrupt output): a rising edge latches the request, a fall
  // before acknowledgement withdraws it.
  void set_line(int irq, bool level) {
    const uint8_t bit = static_cast<uint8_t>(1u << irq);
    if (level && !(lines_ & bit)) regs_.irr |= bit;
    if (!level) regs_.irr &= static_cast<uint8_t>(~bit);
    lines_ = level ? (lines_ | bit) : (lines_ & static_cast<uint8_t>(~bit));
  }
  // A one-shot request (a timer's terminal count): latched until acknowledged.
  void pulse(int irq);
  // Drops a latched request without delivering it.
  void cancel_request(int irq);

  // True when a request would interrupt the CPU now: unmasked, and of higher priority than
  // every level in service.
  bool pending() const { return (regs_.irr & ~regs_.imr) != 0 && winning_request() >= 0; }
  // INTA: moves the winning request to in-service; returns its IRQ number, or -1 if none.
  int acknowledge();
  uint8_t vector_of(int irq) const { return static_cast<uint8_t>(vector_base_ + irq); }
  // Non-specific EOI: clears the highest-priority level in service.
  void end_of_interrupt();

  // Everything that decides what it requests, in one word.
  uint32_t state() const {
    return std::bit_cast<uint32_t>(regs_);
  }
  uint8_t irr() const { return regs_.irr; }
  uint8_t isr() const { return regs_.isr; }
  uint8_t imr() const { return regs_.imr; }

 private:
  enum class Init : uint8_t { kReady, kIcw2, kIcw3, kIcw4 };
  int winning_request() const;

  // What decides the requests, side by side so that state() reads them as one word.
  struct Registers {
    uint8_t irr = 0;
    uint8_t imr = 0;
    uint8_t isr = 0;
    Init init = Init::kReady;
  };
  static_assert(sizeof(Registers) == sizeof(uint32_t));

  uint8_t vector_base_;
  Registers regs_;
  uint8_t lines_ = 0;
  bool read_isr_ = false;
  bool need_icw3_ = false;
  bool need_icw4_ = false;
};

}  // namespace pc
