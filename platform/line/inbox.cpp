// The line inbox: the ring of received bytes, the modem word, the room hand-shake that lets a
// line stop reading while the CPU is behind, and the wake of a parked CPU (futex or eventfd).
#include "platform/line/inbox.h"

#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace line {
namespace {
// Received bytes pass through a ring with two free-running counters: the delivering thread
// advances tail_, the CPU thread head_, and their difference is the number waiting. A modem change
// is stored with the tail of that moment, and modem_bits() shows it once take() has brought head_
// that far. When offer() finds the ring full, ask_for_room() can leave a listener, which take()
// calls when the ring is down to half.
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// Where the place of a modem change among the bytes starts in the modem word.
constexpr int kModemPlaceShift = 8;
}  // namespace

WakeSignal::~WakeSignal() {
  if (event_fd_ >= 0) close(event_fd_);
}

int WakeSignal::descriptor() {
  if (event_fd_ < 0) event_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return event_fd_;
}

void WakeSignal::signal_beside_descriptor() {
  word_.fetch_add(1, std::memory_order_seq_cst);
  if (sleeping_.load(std::memory_order_seq_cst) == kOnWord) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
  }
}

void WakeSignal::signal() {
  // The word moves before sleeping_ is read: a thread that marks itself asleep after this load
  // finds its ticket out of date, so its futex wait returns at once.
  word_.fetch_add(1, std::memory_order_seq_cst);
  switch (sleeping_.load(std::memory_order_seq_cst)) {
    case kOnWord:
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, 1, nullptr,
              nullptr, 0);
      break;
    case kOnDescriptor: {
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = write(event_fd_, &one, sizeof one);
      break;
    }
    default:
      break;
  }
}

uint32_t LineInbox::count() const {
  return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire);
}

bool LineInbox::offer(uint8_t byte, uint8_t errors, bool wake) {
  const uint32_t tail = tail_.load(std::memory_order_relaxed);
  // Unsigned subtraction survives the counters wrapping: tail 2 less head 4294967294 is 4 bytes
  // waiting.
  if (tail - head_.load(std::memory_order_acquire) == kCapacity) return false;
  if (overrun_) errors |= kRxOverrun;
  overrun_ = false;
  slots_[tail % kCapacity] = Entry{byte, errors};
  tail_.store(tail + 1, std::memory_order_release);
  if (tap_ != nullptr) tap_->taken(byte, errors);
  if (wake) wake_.signal();
  return true;
}

void LineInbox::push(uint8_t byte, uint8_t errors) {
  if (!offer(byte, errors)) overrun_ = true;
}

void LineInbox::set_modem_inputs(ModemInputs inputs) {
  const uint64_t place = tail_.load(std::memory_order_relaxed);
  // Inputs and place share one atomic word so they cannot be seen apart; CTS and CD after 5 bytes
  // give 0x505.
  modem_.store(place << kModemPlaceShift | pack_modem_inputs(inputs), std::memory_order_release);
  if (tap_ != nullptr) tap_->modem_inputs_stored(inputs);
  wake_.signal();
}

void LineInbox::report_lost(std::string_view reason) {
  if (lost_.load(std::memory_order_relaxed)) return;
  const std::size_t size = std::min(reason.size(), reason_.size() - 1);
  reason.copy(reason_.data(), size);
  reason_[size] = '\0';
  lost_.store(true, std::memory_order_release);
  if (tap_ != nullptr) tap_->line_lost(reason_.data());
  wake_.signal();
}

void LineInbox::line_reopened() {
  room_.store(nullptr, std::memory_order_seq_cst);
  reason_[0] = '\0';
  lost_.store(false, std::memory_order_release);
}

bool LineInbox::ask_for_room(RoomListener* listener) {
  room_.store(listener, std::memory_order_seq_cst);
  // With 4097 bytes waiting the listener stays and the next take() calls it; with 4096 this
  // returns false, though a take() in between may already have called it.
  if (count() > kRoomMark) return true;
  // The CPU may have passed the mark before it could see the listener: take it back.
  room_.store(nullptr, std::memory_order_seq_cst);
  return false;
}

bool LineInbox::take(Entry* entry) {
  const uint32_t head = head_.load(std::memory_order_relaxed);
  const uint32_t tail = tail_.load(std::memory_order_acquire);
  if (head == tail) return false;
  *entry = slots_[head % kCapacity];
  // Published only after the copy, since the line may overwrite the slot from here on.
  head_.store(head + 1, std::memory_order_seq_cst);
  if (tail - (head + 1) <= kRoomMark && room_.load(std::memory_order_seq_cst) != nullptr) {
    if (RoomListener* listener = room_.exchange(nullptr, std::memory_order_seq_cst)) {
      listener->inbox_has_room();
    }
  }
  return true;
}

uint8_t LineInbox::modem_bits() const {
  const uint64_t word = modem_.load(std::memory_order_acquire);
  const uint32_t place = static_cast<uint32_t>(word >> kModemPlaceShift);
  // The signed difference orders the two across a wrap: with place 5, head 3 gives -2 and the
  // earlier inputs stay, head 5 gives 0 and the new ones show.
  if (static_cast<int32_t>(head_.load(std::memory_order_relaxed) - place) >= 0) {
    shown_modem_ = static_cast<uint8_t>(word);
  }
  return shown_modem_;
}

LineInbox::Mark LineInbox::mark_after_takes(const Mark& before) const {
  const uint32_t place = static_cast<uint32_t>(before.modem_word >> kModemPlaceShift);
  // Inputs not yet shown at `before` may come into view through these takes, so the old mark is
  // kept and differs from a fresh one.
  if (static_cast<int32_t>(before.head - place) < 0) return before;
  return {before.modem_word, head_.load(std::memory_order_relaxed)};
}

}  // namespace line
