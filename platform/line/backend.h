// Pieces shared by the line backends: an owned descriptor, an eventfd to wake a line's thread,
// the attached sink guarded against detaching mid-delivery, a lock-free byte queue, and the
// openers that the setting parser dispatches to.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <termios.h>

#include "platform/line/line.h"

namespace line {

// A descriptor closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

// An eventfd that one thread signals and another waits on (in poll) to be woken.
class Wakeup {
 public:
  Wakeup();
  int fd() const { return fd_.get(); }
  bool ok() const { return fd_.get() >= 0; }
  // Lock free: one write() of the counter.
  void signal();
  // Resets the counter after poll reported it readable.
  void drain();

 private:
  UniqueFd fd_;
};

// The sink of a threaded line. The line's thread delivers under the mutex, so once set()
// returns the old sink is no longer called and may go. Only the line's thread and attach()
// (not the CPU's byte path) take the mutex.
class SinkSlot {
 public:
  void set(LineSink* sink);
  void receive(const uint8_t* bytes, std::size_t count);
  void modem_inputs_changed(ModemInputs inputs);

 private:
  std::mutex mutex_;
  LineSink* sink_ = nullptr;
};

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

// Modem inputs packed into one byte, for lines that cache them atomically.
uint8_t pack_inputs(ModemInputs inputs);
ModemInputs unpack_inputs(uint8_t bits);

// What a line reports for inputs it has no wire for: the handshake inputs on, no ring.
inline constexpr ModemInputs kInputsOn{true, true, true, false};

// The termios speed nearest to `baud` among the standard ones.
speed_t nearest_speed(uint32_t baud);
// Sets the character size, parity, stop bits and speed of `settings` to `format` (1.5 stop
// bits, which termios lacks, as 2); other flags stay.
void apply_format(const Format& format, termios* settings);

// "line 'SETTING': REASON", the form of every opening error.
std::string line_error(std::string_view setting, std::string_view reason);

// Openers behind open_line. Each takes the whole setting (for messages) and its argument
// (the part after "scheme:", or the path); on failure nullptr and `error` set.
std::unique_ptr<Line> open_sim_line(std::string_view setting, std::string_view options,
                                    std::string* error);
std::unique_ptr<Line> open_device_line(std::string_view setting, std::string_view path,
                                       std::string* error);
std::unique_ptr<Line> open_tcp_line(std::string_view setting, std::string_view address,
                                    std::string* error);
std::unique_ptr<Line> open_rfc2217_line(std::string_view setting, std::string_view address,
                                        std::string* error);

// A connected, non-blocking TCP socket (no Nagle delay) to `address` ("HOST:PORT", HOST may
// be a bracketed IPv6 address), each address tried within a bound. On failure an invalid
// descriptor and `error` set, naming `setting`; `form` ("tcp:HOST:PORT") is what a malformed
// address is told to look like.
UniqueFd connect_tcp(std::string_view setting, std::string_view address, std::string_view form,
                     std::string* error);

}  // namespace line
