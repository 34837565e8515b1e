// The hand-over of received bytes from a line's thread to the CPU thread: a bounded
// single-producer single-consumer ring, lock-free. Each entry carries the byte and its
// receive errors; a byte that finds the ring full is lost and flags an overrun on the next.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "platform/line/line.h"

namespace pc {

class RxQueue {
 public:
  struct Entry {
    uint8_t byte;
    uint8_t errors;
  };

  // Producer side (the line's thread). Never blocks.
  void push(uint8_t byte, uint8_t errors) {
    const uint32_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) == kCapacity) {
      overrun_ = true;
      return;
    }
    if (overrun_) errors |= line::kRxOverrun;
    overrun_ = false;
    slots_[tail % kCapacity] = Entry{byte, errors};
    tail_.store(tail + 1, std::memory_order_release);
  }

  // Consumer side (the CPU thread).
  bool empty() const {
    return head_.load(std::memory_order_relaxed) == tail_.load(std::memory_order_acquire);
  }
  bool pop(Entry* entry) {
    const uint32_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return false;
    *entry = slots_[head % kCapacity];
    head_.store(head + 1, std::memory_order_release);
    return true;
  }

 private:
  static constexpr uint32_t kCapacity = 8192;  // well over a second of 38400 baud
  std::array<Entry, kCapacity> slots_{};
  alignas(64) std::atomic<uint32_t> head_{0};
  alignas(64) std::atomic<uint32_t> tail_{0};
  bool overrun_ = false;  // producer only
};

}  // namespace pc
