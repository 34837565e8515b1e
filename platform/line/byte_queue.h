// A lock-free byte queue between one producing and one consuming thread, for a line that
// hands bytes between its own threads.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace line {

// Single-producer, single-consumer byte queue of fixed capacity (a power of two).
template <std::size_t N>
class ByteQueue {
  static_assert((N & (N - 1)) == 0, "capacity must be a power of two");

 public:
  // Producer side. false when full (the byte is not stored).
  bool push(uint8_t byte) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head - tail_.load(std::memory_order_acquire) == N) return false;
    buffer_[head & (N - 1)] = byte;
    head_.store(head + 1, std::memory_order_release);
    return true;
  }
  // Consumer side. false when empty.
  bool pop(uint8_t* byte) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (head_.load(std::memory_order_acquire) == tail) return false;
    *byte = buffer_[tail & (N - 1)];
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }
  bool empty() const {
    return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire);
  }

 private:
  std::array<uint8_t, N> buffer_{};
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

}  // namespace line
