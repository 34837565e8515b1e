// The CPU: the interrupt flag, the vector table with its BIOS defaults, and the delivery of
// interrupts at platform calls, one after another and never nested.
#pragma once

#include <array>
#include <cstdint>

#include "platform/pc/pic8259.h"
#include "platform/platform.h"

namespace pc {

// What the CPU needs from the rest of the machine to deliver.
class InterruptBus {
 public:
  // Brings the requests up to date (timers when `raise_timers`, line input, IRQ lines) and
  // gives the 8259 with a request to deliver now, or nullptr.
  virtual Pic8259* refresh(bool raise_timers) = 0;
  // An interrupt of `pic`'s line `irq` is about to run.
  virtual void taking(const Pic8259& pic, int irq) = 0;
  // A default vector was reached while `pic`'s line `irq` was being delivered: the BIOS's
  // service of that interrupt, up to and with the end of interrupt.
  virtual void bios_service(Pic8259& pic, int irq) = 0;

 protected:
  ~InterruptBus() = default;
};

class Cpu {
 public:
  explicit Cpu(InterruptBus& bus);

  bool interrupt_flag() const { return interrupt_flag_; }
  void set_interrupt_flag(bool on) { interrupt_flag_ = on; }
  // A handler is running.
  bool in_service() const { return in_handler_; }

  InterruptHandler vector(uint8_t number) const { return vectors_[number]; }
  void set_vector(uint8_t number, InterruptHandler handler) { vectors_[number] = handler; }
  // The vector still holds the BIOS's own handler.
  bool holds_default(uint8_t number) const;

  // One interrupt after another while the flag is set; a handler's own platform calls never
  // deliver (an unmask inside it takes effect at its return, as STI before IRET does).
  void deliver();

  // Called by a default vector's handler.
  void bios_entry(uint8_t vector);

 private:
  void run_handler(Pic8259* pic, int irq);

  InterruptBus& bus_;
  bool interrupt_flag_ = true;
  bool in_handler_ = false;
  Pic8259* active_pic_ = nullptr;
  int active_irq_ = -1;
  int active_vector_ = -1;
  std::array<InterruptHandler, 256> vectors_;
};

}  // namespace pc
