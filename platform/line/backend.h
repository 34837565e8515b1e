// Pieces shared by the line backends: the attached inbox guarded against detaching
// mid-delivery, a lock-free byte queue, and the openers that the setting parser dispatches to.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/host/fd.h"
#include "platform/line/inbox.h"
#include "platform/line/line.h"

namespace line {

// The inbox of a line with a delivering thread. That thread delivers under the mutex, so once
// set() returns the old inbox is no longer touched; set() stores the inputs as they stand
// (`packed_inputs`, which the line's thread updates before it reports a change) under the same
// mutex, so no change slips between attaching and the first delivery.
// Only the line's thread and attach() take the mutex, never the CPU's byte path.
class InboxSlot {
 public:
  void set(LineInbox* inbox, const std::atomic<uint8_t>& packed_inputs);
  // Offers bytes in order; returns how many the inbox took (the rest stay with the caller).
  // With no inbox attached every byte counts as taken: an open wire drops them.
  std::size_t offer(const uint8_t* bytes, std::size_t count);
  // For a wire that cannot hold back: see LineInbox::push.
  void push(uint8_t byte, uint8_t errors);
  // One byte with the receive errors (RxError bits) it came with; false when the inbox has
  // no room (the byte stays with the caller). With no inbox attached it counts as taken.
  bool offer_with_errors(uint8_t byte, uint8_t errors);
  void modem_inputs_changed(ModemInputs inputs);
  void wake();
  // After offer() took less than asked: true when `listener` will be told of room, false when
  // there is room already or no inbox (offer again).
  bool ask_for_room(RoomListener* listener);
  // See LineInbox::report_lost. Kept and told to every inbox attached later as well.
  void report_lost(std::string_view reason);

 private:
  std::mutex mutex_;
  LineInbox* inbox_ = nullptr;
  std::optional<std::string> lost_;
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

// RTS to CTS, DTR to DSR and CD: the wiring of a loopback plug and of a null-modem cable.
inline ModemInputs wired_inputs(ModemOutputs outputs) {
  return {outputs.rts, outputs.dtr, outputs.dtr, false};
}

// What a line reports for inputs it has no wire for: the handshake inputs on, no ring.
inline constexpr ModemInputs kInputsOn{true, true, true, false};

// The connection of a line over TCP: `address` is HOST:PORT, `form` the setting's shape for
// messages ("tcp:HOST:PORT"). Connects within a bound; on failure an invalid descriptor and
// `error` as "line 'SETTING': REASON".
host::UniqueFd connect_line_address(std::string_view setting, std::string_view address,
                                    std::string_view form, std::string* error);

}  // namespace line
