// The 8253 interval timer of the PC-9801 as far as the machine uses it: control words and
// the byte order of each counter's initial count. Counter 2 clocks the USART; a write to
// counter 0 reprograms the timer that the timer BIOS runs on.
#pragma once

#include <cstdint>

namespace pc {

constexpr uint8_t PIT_SELECT = 0xC0;  // control word: counter 0..2 (3 is not a counter)
constexpr uint8_t PIT_RW = 0x30;      // control word: 00 latch, 01 LSB, 10 MSB, 11 LSB then MSB

class Pit8253 {
 public:
  // A control word. Returns the counter it programs, or -1 for a latch command or selector 3.
  int write_control(uint8_t value) {
    const int counter = (value & PIT_SELECT) >> 6;
    const uint8_t rw = (value & PIT_RW) >> 4;
    if (counter == 3 || rw == 0) return -1;
    counters_[counter].rw = rw;
    counters_[counter].high_next = false;
    return counter;
  }

  // One byte of a counter's initial count. True when the count is complete (the single byte
  // of an LSB- or MSB-only counter, the MSB of an LSB-then-MSB one).
  bool write_count(int counter, uint8_t value) {
    Counter& c = counters_[counter];
    switch (c.rw) {
      case 1:
        c.count = value;
        return true;
      case 2:
        c.count = static_cast<uint16_t>(value << 8);
        return true;
      default:
        if (!c.high_next) {
          c.count = static_cast<uint16_t>((c.count & 0xFF00) | value);
          c.high_next = true;
          return false;
        }
        c.count = static_cast<uint16_t>((c.count & 0x00FF) | (value << 8));
        c.high_next = false;
        return true;
    }
  }

  // The divisor a counter divides its clock by: an initial count of 0 counts 65536.
  uint32_t divisor(int counter) const {
    const uint16_t count = counters_[counter].count;
    return count ? count : 65536u;
  }

 private:
  struct Counter {
    uint8_t rw = 3;
    bool high_next = false;
    uint16_t count = 16;  // 9600 baud on a 2.4576 MHz machine, as the BIOS leaves counter 2
  };
  Counter counters_[3];
};

}  // namespace pc
