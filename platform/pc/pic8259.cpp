// The 8259A model: priority resolution and the command words that the driver and a BIOS use.
// Rotation, special mask and automatic EOI are not modelled; their commands are accepted.
#include "platform/pc/pic8259.h"

#include <bit>

namespace pc {
namespace {

constexpr uint8_t ICW1_IC4 = 0x01;     // ICW4 follows
constexpr uint8_t ICW1_SNGL = 0x02;    // single controller: no ICW3
constexpr uint8_t ICW1_INIT = 0x10;    // command port byte is ICW1
constexpr uint8_t OCW3_SELECT = 0x08;  // command port byte is OCW3 (else OCW2)
constexpr uint8_t OCW3_RR = 0x02;      // OCW3: change the register read
constexpr uint8_t OCW3_RIS = 0x01;     // OCW3: read ISR (else IRR)
constexpr uint8_t OCW2_EOI = 0x20;     // OCW2: end of interrupt
constexpr uint8_t OCW2_SL = 0x40;      // OCW2: specific level in bits 2..0

// Lowest-numbered (highest-priority) bit set in `bits`, 8 when none.
int highest_priority(uint8_t bits) { return std::countr_zero(bits); }

}  // namespace

Pic8259::Pic8259(uint8_t vector_base, uint8_t mask) : vector_base_(vector_base) {
  regs_.imr = mask;
}

uint8_t Pic8259::read(bool a0) const {
  if (a0) return regs_.imr;
  return read_isr_ ? regs_.isr : regs_.irr;
}

void Pic8259::write(bool a0, uint8_t value) {
  if (!a0) {
    if (value & ICW1_INIT) {
      regs_.imr = 0;
      regs_.isr = 0;
      regs_.irr = 0;
      read_isr_ = false;
      need_icw3_ = !(value & ICW1_SNGL);
      need_icw4_ = value & ICW1_IC4;
      regs_.init = Init::kIcw2;
    } else if (value & OCW3_SELECT) {
      if (value & OCW3_RR) read_isr_ = value & OCW3_RIS;
    } else if (value & OCW2_EOI) {
      if (value & OCW2_SL) {
        regs_.isr &= static_cast<uint8_t>(~(1u << (value & 7)));
      } else {
        end_of_interrupt();
      }
    }
    return;
  }
  switch (regs_.init) {
    case Init::kIcw2:
      vector_base_ = value & 0xF8;
      regs_.init = need_icw3_ ? Init::kIcw3 : need_icw4_ ? Init::kIcw4 : Init::kReady;
      break;
    case Init::kIcw3:
      regs_.init = need_icw4_ ? Init::kIcw4 : Init::kReady;
      break;
    case Init::kIcw4:
      regs_.init = Init::kReady;
      break;
    case Init::kReady:
      regs_.imr = value;
      break;
  }
}

void Pic8259::pulse(int irq) { regs_.irr |= static_cast<uint8_t>(1u << irq); }

void Pic8259::cancel_request(int irq) { regs_.irr &= static_cast<uint8_t>(~(1u << irq)); }

int Pic8259::winning_request() const {
  if (regs_.init != Init::kReady) return -1;
  const int request = highest_priority(regs_.irr & static_cast<uint8_t>(~regs_.imr));
  return request < highest_priority(regs_.isr) ? request : -1;
}

int Pic8259::acknowledge() {
  const int irq = winning_request();
  if (irq < 0) return -1;
  const uint8_t bit = static_cast<uint8_t>(1u << irq);
  regs_.irr &= static_cast<uint8_t>(~bit);
  regs_.isr |= bit;
  return irq;
}

void Pic8259::end_of_interrupt() {
  const int level = highest_priority(regs_.isr);
  if (level < 8) regs_.isr &= static_cast<uint8_t>(~(1u << level));
}

}  // namespace pc
