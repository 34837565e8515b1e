// The hand-over of a binary trace's events to its writer thread: a bounded queue that any
// thread pushes to without a lock (a slot is claimed with one compare-and-swap, filled, then
// published) and one thread takes from, in the order the slots were claimed.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/trace/event.h"
#include "platform/trace/text.h"

namespace line {

class TraceQueue {
 public:
  static constexpr std::size_t kSlots = 4096;  // a power of two; 4 ms of a byte a microsecond
  static constexpr std::size_t kTextSize = trace::TextLine::kCapacity;

  // One event with room for its words, which `event.text` points to once taken.
  struct Item {
    trace::Event event;
    char text[kTextSize];
    std::size_t text_size = 0;
  };

  TraceQueue() {
    for (std::size_t i = 0; i < kSlots; ++i) slots_[i].sequence.store(i, std::memory_order_relaxed);
  }

  // Claims a slot and lets `fill` write its item (stamping it there keeps the queue in time
  // order); false, with nothing done, when the queue is full.
  template <typename Fill>
  bool try_push(Fill&& fill) {
    std::size_t position = claim_.load(std::memory_order_relaxed);
    for (;;) {
      Slot& slot = slots_[position & (kSlots - 1)];
      const std::size_t sequence = slot.sequence.load(std::memory_order_acquire);
      const auto lead = static_cast<std::ptrdiff_t>(sequence - position);
      if (lead == 0) {
        if (claim_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
          fill(slot.item);
          slot.sequence.store(position + 1, std::memory_order_release);
          return true;
        }
      } else if (lead < 0) {
        return false;
      } else {
        position = claim_.load(std::memory_order_relaxed);
      }
    }
  }

  // The taker's side: the oldest published item, or nullptr (empty, or the oldest claimed
  // slot not yet filled). release() hands the slot back.
  Item* front() {
    Slot& slot = slots_[taken_ & (kSlots - 1)];
    if (slot.sequence.load(std::memory_order_acquire) != taken_ + 1) return nullptr;
    slot.item.event.text = std::string_view(slot.item.text, slot.item.text_size);
    return &slot.item;
  }
  void release() {
    slots_[taken_ & (kSlots - 1)].sequence.store(taken_ + kSlots, std::memory_order_release);
    ++taken_;
  }

 private:
  struct Slot {
    std::atomic<std::size_t> sequence{0};
    Item item;
  };
  std::array<Slot, kSlots> slots_;
  alignas(64) std::atomic<std::size_t> claim_{0};
  alignas(64) std::size_t taken_ = 0;  // the taker's thread only
};

}  // namespace line
