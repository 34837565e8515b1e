// Machine time: the monotonic microsecond count that drives the timer tick and the timer BIOS,
// the calendar seconds read by clock_seconds(), and "sleep until" for the idle CPU. The host
// clock (host_clock.h) by default; tests use FakeTime (platform/testing/fake_time.h), on
// which a sleep moves virtual time to the event instead of waiting.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/line/inbox.h"
#include "platform/line/line.h"

namespace pc {

// No deadline: sleep until woken.
inline constexpr uint64_t kNever = UINT64_MAX;

// What ends a sleep besides its deadline: the machine's own wake signal (line inbox, keys)
// moved on from `ticket`, or a thread-less line's word moved on from what it saw.
struct WakeSources {
  const line::WakeSignal* machine = nullptr;
  uint32_t ticket = 0;
  line::WakeWord line_word;
  // A host line read by the CPU thread: its descriptor, waited on in ppoll together with
  // `machine_fd` (the machine's signal as an eventfd) instead of the futex words.
  line::WakeFd line_fd;
  int machine_fd = -1;
  // Until when (host machine time) a wait may look for a wake in memory before it asks the
  // kernel to sleep: the machine expects the next byte sooner than a thread is woken. 0: it
  // sleeps at once.
  uint64_t look_until_us = 0;

  bool already_woken() const {
    return machine->ticket() != ticket ||
           (line_word.word != nullptr && line_word.word->load() != line_word.seen);
  }
};

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual uint64_t now_us() = 0;
  // A cheap reading for what needs machine time only roughly: never ahead of now_us(), behind
  // it by at most rough_lag_us() (kNever: by any amount; exact readings are then always
  // taken where exact time may matter).
  virtual uint64_t rough_now_us() = 0;
  virtual uint64_t rough_lag_us() const = 0;
  virtual uint32_t calendar_seconds() = 0;
  // Microseconds from now until the calendar seconds next change.
  virtual uint64_t us_to_next_second() = 0;
  // The idle CPU: returns at `deadline_us` (machine time; kNever: none) or as soon as a
  // source wakes it, whichever comes first. The caller has set the machine's signal to
  // sleeping before taking the ticket.
  virtual void sleep_until(uint64_t deadline_us, const WakeSources& wake) = 0;
};

// Waits on the host until a source wakes or the monotonic clock reaches `deadline_us`
// (kNever: no bound). Returns false when the deadline came first.
bool wait_for_wake(const WakeSources& wake, uint64_t deadline_us);

}  // namespace pc
