// Parks the CPU thread while the program plainly polls an idle machine, and wakes it at once
// when a line thread hands over a byte or a modem-line change. A futex word, no lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace pc {

class Parker {
 public:
  // Taken before the CPU looks for work; a later unpark() makes park() with it return at once.
  uint32_t ticket() const { return word_.load(std::memory_order_seq_cst); }
  // Sleeps until unpark() is called after `ticket` was taken, or `bound_us` has passed.
  void park(uint32_t ticket, uint64_t bound_us);
  // From any thread: wakes a parked CPU thread, or stops the next park() with an older ticket.
  void unpark();

 private:
  std::atomic<uint32_t> word_{0};
  std::atomic<bool> sleeping_{false};
};

}  // namespace pc
