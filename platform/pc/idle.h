// The idle policy: tells plain polling from work. The program plainly polls when reads return
// what they returned the last time with no work between, a few polls in a row (a read done
// twice in a set-up sequence is no wait); work is
// any other platform call: a changed read, a port write, console output, memory and vector
// calls, an interrupt, and a mask and unmask with no port read between them (taking a byte
// from a ring). It also remembers what a poll waits on: the clock, the keyboard, a port.
#pragma once

#include <cstdint>
#include <array>
#include <cstddef>

namespace pc {

class IdlePolicy {
 public:
  // Plain polls in a row before the CPU may sleep.
  static constexpr int kPollsBeforeSleep = 8;

  void work() {
    worked_ = true;
    clock_polled_ = false;
    keys_polled_ = false;
    ports_polled_ = false;
  }
  void masked() {
    in_mask_ = true;
    read_in_mask_ = false;
  }
  void unmasked() {
    if (in_mask_ && !read_in_mask_) work();
    in_mask_ = false;
  }

  // A port read and its value; true when it is plain polling.
  bool port_read(uint16_t port, uint8_t value) {
    LastRead& last = last_read_[port % kReadSlots];
    const bool same = last.seen && last.port == port && last.value == value;
    last = LastRead{port, value, true};
    const bool plain = poll(same);
    ports_polled_ = true;
    return plain;
  }
  bool clock_read(uint32_t seconds) {
    const bool same = seconds == last_seconds_;
    last_seconds_ = seconds;
    const bool plain = poll(same);
    clock_polled_ = true;
    return plain;
  }
  bool key_poll(bool ready) {
    const bool plain = poll(!ready);
    keys_polled_ = true;
    return plain;
  }
  // cpu_idle(): a spin loop over memory.
  bool spin() { return poll(true); }

  // Since the last work the program has read the clock, or polled the keyboard.
  bool clock_polled() const { return clock_polled_; }
  bool keys_polled() const { return keys_polled_; }
  // Since the last work the program has read a port: it waits on the hardware (the line's
  // status), not only on the clock or the keys.
  bool ports_polled() const { return ports_polled_; }

 private:
  bool poll(bool same) {
    read_in_mask_ = true;
    if (!same) {
      work();
      worked_ = false;
      plain_polls_ = 0;
      return false;
    }
    if (worked_) {
      worked_ = false;
      plain_polls_ = 0;
      return false;
    }
    return ++plain_polls_ >= kPollsBeforeSleep;
  }

  bool worked_ = true;
  int plain_polls_ = 0;
  bool in_mask_ = false;
  bool read_in_mask_ = false;
  bool clock_polled_ = false;
  bool keys_polled_ = false;
  bool ports_polled_ = false;
  // The last value read from each port, in slots by the port's low bits (the decoded ports
  // are all below 0x400); two ports that share a slot read as changed, never as polled.
  static constexpr std::size_t kReadSlots = 1024;
  struct LastRead {
    uint16_t port = 0;
    uint8_t value = 0;
    bool seen = false;
  };
  std::array<LastRead, kReadSlots> last_read_{};
  uint32_t last_seconds_ = 0;
};

}  // namespace pc
