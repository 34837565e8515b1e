// The test clock: virtual microseconds, calendar seconds from a fixed start, and sleeps that
// jump to their deadline.
#include "platform/testing/fake_time.h"

#include <time.h>

namespace pc {
namespace {
constexpr uint64_t kUsPerSecond = 1000000;

// Real host time, unlike the virtual time elsewhere here: it only sets the limit of a wait on
// another thread.
uint64_t host_now_us() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * kUsPerSecond +
         static_cast<uint64_t>(now.tv_nsec) / 1000;
}
}  // namespace

FakeTime::FakeTime(uint32_t start_seconds) : start_seconds_(start_seconds) {}

uint64_t FakeTime::now_us() {
  // The step comes before the reading: with a step of 5, the first read after a restart gives 5,
  // not 0.
  if (step_per_read_us_) advance_us(step_per_read_us_);
  return now_us_;
}

uint32_t FakeTime::calendar_seconds() {
  if (step_per_read_us_) advance_us(step_per_read_us_);
  return static_cast<uint32_t>(start_seconds_ + now_us_ / kUsPerSecond);
}

// The result lies between 1 and 1000000: exactly on a second boundary it is a whole second, never
// 0.
uint64_t FakeTime::us_to_next_second() { return kUsPerSecond - now_us_ % kUsPerSecond; }

void FakeTime::sleep_until(uint64_t deadline_us, const WakeSources& wake) {
  // Checked before any counter, so a sleep that was already woken counts as neither a jump nor a
  // wait.
  if (wake.already_woken()) return;
  if (deadline_us == kNever) {
    if (!other_threads_) {
      ++sleeps_without_event_;
      return;
    }
    ++host_waits_;
    if (!wait_for_wake(wake, host_now_us() + kStallBoundUs)) ++stalls_;
    return;
  }
  // Also keeps the unsigned subtraction below from wrapping for a deadline already passed.
  if (deadline_us <= now_us_) return;
  ++jumps_;
  slept_us_ += deadline_us - now_us_;
  advance_us(deadline_us - now_us_);
}

void FakeTime::restart(uint32_t start_seconds) {
  start_seconds_ = start_seconds;
  // Set directly rather than through advance_us(), so the listener is not told of the move back to
  // 0.
  now_us_ = 0;
}

void FakeTime::advance_us(uint64_t us) {
  now_us_ += us;
  if (listener_) listener_(now_us_);
}

void FakeTime::set_step_per_read_us(uint64_t us) { step_per_read_us_ = us; }

void FakeTime::on_advance(std::function<void(uint64_t now_us)> listener) {
  listener_ = std::move(listener);
}

}  // namespace pc
