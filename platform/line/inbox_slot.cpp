// The attached inbox of a threaded line, behind the mutex that makes detaching wait out a
// delivery in flight.
#include "platform/line/inbox_slot.h"

namespace line {

// Passes deliveries on to the attached inbox under one mutex, which also covers attaching and
// detaching. set() stores the current modem inputs and then any kept loss before it publishes the
// pointer, so both are in the inbox ahead of the first delivery. While nothing is attached, bytes
// and modem changes are dropped, but a loss stays in lost_ for the next set().
void InboxSlot::set(LineInbox* inbox, const std::atomic<uint8_t>& packed_inputs) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (inbox != nullptr) inbox->set_modem_inputs(unpack_modem_inputs(packed_inputs.load()));
  if (inbox != nullptr && lost_) inbox->report_lost(*lost_);
  inbox_ = inbox;
}

std::size_t InboxSlot::offer(const uint8_t* bytes, std::size_t count) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (inbox_ == nullptr) return count;
  // Each byte is stored without a wake and the run is signalled once: of 10 bytes offered to 3
  // free slots, 3 are stored and 3 is returned.
  std::size_t taken = 0;
  while (taken < count && inbox_->offer(bytes[taken], 0, false)) ++taken;
  if (taken > 0) inbox_->wake();
  return taken;
}

bool InboxSlot::offer_with_errors(uint8_t byte, uint8_t errors) {
  std::lock_guard<std::mutex> hold(mutex_);
  return inbox_ == nullptr || inbox_->offer(byte, errors);
}

void InboxSlot::push(uint8_t byte, uint8_t errors) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (inbox_ != nullptr) inbox_->push(byte, errors);
}

void InboxSlot::modem_inputs_changed(ModemInputs inputs) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (inbox_ != nullptr) inbox_->set_modem_inputs(inputs);
}

void InboxSlot::wake() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (inbox_ != nullptr) inbox_->wake();
}

void InboxSlot::wake_beside_descriptor() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (inbox_ != nullptr) inbox_->wake_signal().signal_beside_descriptor();
}

bool InboxSlot::ask_for_room(RoomListener* listener) {
  std::lock_guard<std::mutex> hold(mutex_);
  // False without an inbox sends the caller back to offer(), which then drops the bytes instead of
  // waiting for a call that would not come.
  return inbox_ != nullptr && inbox_->ask_for_room(listener);
}

void InboxSlot::report_lost(std::string_view reason) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (lost_) return;
  lost_ = std::string(reason);
  if (inbox_ != nullptr) inbox_->report_lost(reason);
}

std::string line_error(std::string_view setting, std::string_view reason) {
  std::string message = "line '";
  message += setting;
  message += "': ";
  message += reason;
  return message;
}

}  // namespace line
