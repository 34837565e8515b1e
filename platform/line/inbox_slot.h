// The inbox as a line with a delivering thread holds it: guarded so that detaching never
// returns while a delivery is in flight, with the loss of the line kept for every inbox
// attached later.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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
  // See WakeSignal::signal_beside_descriptor.
  void wake_beside_descriptor();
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

}  // namespace line
