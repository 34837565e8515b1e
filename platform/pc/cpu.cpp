// Interrupt delivery and the default vectors. Each default vector has a handler of its own,
// so a saved vector never equals a driver routine; reached by the interrupt being delivered
// it hands over to the BIOS's service, reached any other way it just returns.
#include "platform/pc/cpu.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace pc {
namespace {

// How many owed timer requests one platform call raises, so a step-per-read fake clock can
// never keep the delivery loop busy for ever.
constexpr int kTimerRaisesPerCall = 256;
constexpr uint8_t kVectorUserTick = 0x1C;  // a plain return

// The CPU of this thread, while it runs an interrupt handler.
thread_local Cpu* running_cpu = nullptr;

template <std::size_t N>
void default_vector() {
  if constexpr (N != kVectorUserTick) {
    if (running_cpu) running_cpu->bios_entry(static_cast<uint8_t>(N));
  }
}

template <std::size_t... N>
constexpr std::array<InterruptHandler, 256> make_default_vectors(std::index_sequence<N...>) {
  return {&default_vector<N>...};
}

constexpr std::array<InterruptHandler, 256> kDefaultVectors =
    make_default_vectors(std::make_index_sequence<256>{});

[[noreturn]] void null_vector(uint8_t vector) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: interrupt vector 0x%02X is null\n", program_invocation_short_name,
               vector);
  std::exit(1);
}

}  // namespace

Cpu::Cpu(InterruptBus& bus) : bus_(bus), vectors_(kDefaultVectors) {}

bool Cpu::holds_default(uint8_t number) const {
  return vectors_[number] == kDefaultVectors[number];
}

void Cpu::deliver() {
  if (!interrupt_flag_ || in_handler_) return;
  for (int pass = 0;; ++pass) {
    Pic8259* pic = bus_.refresh(pass < kTimerRaisesPerCall);
    if (!pic) return;
    run_handler(pic, pic->acknowledge());
  }
}

void Cpu::run_handler(Pic8259* pic, int irq) {
  const uint8_t vector = pic->vector_of(irq);
  const InterruptHandler handler = vectors_[vector];
  if (!handler) null_vector(vector);
  active_pic_ = pic;
  active_irq_ = irq;
  active_vector_ = vector;
  in_handler_ = true;
  interrupt_flag_ = false;
  bus_.taking(*pic, irq);
  Cpu* outer = running_cpu;
  running_cpu = this;
  handler();
  running_cpu = outer;
  in_handler_ = false;
  interrupt_flag_ = true;
  active_pic_ = nullptr;
  active_irq_ = -1;
  active_vector_ = -1;
}

void Cpu::bios_entry(uint8_t vector) {
  if (!active_pic_ || vector != active_vector_) return;
  bus_.bios_service(*active_pic_, active_irq_);
}

}  // namespace pc
